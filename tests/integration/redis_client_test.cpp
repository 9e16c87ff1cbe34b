// The Redis client against servers of the test's own on loopback.
#include "tests/support/support.hpp"

#include "platform/core/runtime.hpp"
#include "platform/redis/redis.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <optional>

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using platform::Err;
using platform::redis::Reply;

// Accepts one connection, reads until a whole PING came (or the client went)
// and answers it as Redis would; what was read.
std::string AnswerOnePing(int listener) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return "accept failed";
    std::string got;
    char buf[256];
    while (got.find("PING\r\n") == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    if (got.find("PING\r\n") != std::string::npos) SendAll(c, "+PONG\r\n");
    ::close(c);
    return got;
}

// Runs one command on the worker of a one-worker runtime; `hold`, if given,
// is posted to the worker right behind it.
std::pair<Reply, Err> RunOnWorker(platform::Runtime& rt, platform::redis::Client& client, std::vector<std::string> args,
                                  std::function<void()> hold = nullptr) {
    std::promise<std::pair<Reply, Err>> result;
    auto& io = rt.Context(0);
    boost::asio::post(io, [&] {
        boost::asio::co_spawn(io, client.Command(std::move(args)), [&](std::exception_ptr, std::pair<Reply, Err> r) {
            result.set_value(std::move(r));
        });
        if (hold) boost::asio::post(io, hold);
    });
    auto got = result.get_future();
    if (got.wait_for(10s) != std::future_status::ready) return {Reply{}, platform::MakeError("no result")};
    return got.get();
}

// The connect and its deadline complete in the same turn of the loop: the
// worker is let run until the server has the connection, then held past the
// deadline, so that it sees both at once. The connection that came up must
// stay usable, and the deadline's handler must touch nothing of the connect
// that has ended (the sanitizer build sees a write into a freed coroutine
// frame). Several rounds, as the worker may see the connect first.
TEST(RedisClient, AConnectAndItsDeadlineInOneTurnLeaveAWorkingConnection) {
    Listener listener;
    platform::redis::Options options;
    options.timeout = 100ms;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        platform::Runtime rt(1);
        platform::redis::Client client(rt, {"127.0.0.1", std::to_string(listener.Port())}, options);
        std::promise<void> go;
        auto server = std::async(std::launch::async, [&, ready = go.get_future()] {
            ready.wait();
            return AnswerOnePing(listener.Fd());
        });
        // Posts itself again (the worker runs what is due in between) until
        // the server has the connection, then holds the worker.
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        std::function<void()> hold = [&] {
            if (!listener.Pending() && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(50us);
                return boost::asio::post(rt.Context(0), hold);
            }
            std::this_thread::sleep_for(options.timeout + 50ms);
            go.set_value();
        };
        const auto [reply, err] = RunOnWorker(rt, client, {"PING"}, hold);
        const std::string got = server.get();
        ASSERT_FALSE(err) << err.Text() << "; the server read: " << got;
        EXPECT_EQ(reply.text, "PONG");
        rt.Stop();
        client.Close();
    }
}

// One command on a client of `url`.
std::pair<Reply, Err> RunCommand(const std::string& url, std::vector<std::string> args) {
    auto [target, err] = platform::redis::ParseUrl(url);
    if (err) return {Reply{}, err};
    platform::Runtime rt(1);
    platform::redis::Options options;
    options.timeout = 2s;
    platform::redis::Client client(rt, target, options);
    auto result = RunOnWorker(rt, client, std::move(args));
    rt.Stop();
    client.Close();
    return result;
}

// A client used elsewhere than on its runtime's workers, or closed, fails
// the command without touching the network.
TEST(RedisClient, OutsideItsWorkersOrClosedFails) {
    platform::Runtime rt(1);
    platform::redis::Client client(rt, {"127.0.0.1", "1"}, {});
    boost::asio::io_context io;
    std::optional<std::pair<Reply, Err>> outside;
    boost::asio::co_spawn(io, client.Command({"PING"}), [&](std::exception_ptr, std::pair<Reply, Err> r) { outside = r; });
    io.run();
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->second.Text(), "redis: used outside the workers of its runtime");
    client.Close();
    EXPECT_EQ(RunOnWorker(rt, client, {"PING"}).second.Text(), "redis: client closed");
}

// Passwords (the default user's, and an ACL user's) and TLS, as managed
// Redis services require: a wrong or missing password, a certificate that
// does not name the host and plain TCP to the TLS port are errors, and no
// error shows a password.
TEST(RedisClient, PasswordsAndTls) {
    if (!TestRedis::Installed()) GTEST_SKIP() << "no redis-server";
    const std::vector<std::string> auth{"--requirepass", "s3cret-pw", "--user", "alice", "on", ">wonder-pw", "~*", "&*", "+@all"};
    TestRedis plain(auth);
    const std::string certs = TempDir("portal-redis-tls-");
    MakeServerCertificate(certs, "IP:127.0.0.1");
    TestRedis tls(auth, certs);
    const std::string at = "127.0.0.1:" + std::to_string(plain.Port());
    const std::string tls_at = "127.0.0.1:" + std::to_string(tls.Port());
    struct Case {
        std::string url;
        std::string want;  // the reply, or a piece of the error
    } cases[] = {
        {"redis://:s3cret-pw@" + at + "/2", "PONG"},
        {"redis://alice:wonder-pw@" + at, "PONG"},
        {"redis://default:s3cret-pw@" + at, "PONG"},
        {"redis://:not-the-pw@" + at, "redis: WRONGPASS"},
        {"redis://alice:s3cret-pw@" + at, "redis: WRONGPASS"},
        {"redis://" + at, "redis: NOAUTH"},
        {"rediss://:s3cret-pw@" + tls_at, "PONG"},
        {"rediss://alice:wonder-pw@" + tls_at + "/1", "PONG"},
        {"rediss://:not-the-pw@" + tls_at, "redis: WRONGPASS"},
        // The certificate names 127.0.0.1, not localhost.
        {"rediss://:s3cret-pw@localhost:" + std::to_string(tls.Port()), "TLS handshake"},
        {"redis://:s3cret-pw@" + tls_at, "redis: "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.url);
        const auto [reply, err] = RunCommand(k.url, {"PING"});
        if (k.want == "PONG") {
            ASSERT_FALSE(err) << err.Text();
            EXPECT_EQ(reply.text, "PONG");
            continue;
        }
        ASSERT_TRUE(err) << reply.text;
        EXPECT_NE(err.Text().find(k.want), std::string::npos) << err.Text();
        for (const char* secret : {"s3cret-pw", "wonder-pw", "not-the-pw"})
            EXPECT_EQ(err.Text().find(secret), std::string::npos) << err.Text();
    }
}

}  // namespace

// Faults in the lifetimes of the server's parts (its stop, its deadlines),
// kept as tests that fail in a plain build or crash under AddressSanitizer.
#include "platform/http/app.hpp"
#include "tests/support/support.hpp"
#include "utils/response/response.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <poll.h>
#include <thread>

using namespace testing_support;

namespace {

platform::http::Settings Plain() {
    platform::http::Settings s;
    s.error_handler = utils::response::ErrorHandler();
    return s;
}

// Reads one answer's head (and whatever came with it) from a raw socket.
std::string ReadHead(int fd) {
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace

// Shutdown used to post the closing of the listening sockets and return at
// once when no connection was open: the port still took connections for a
// moment, and a runtime stopped and destroyed right after left the sockets
// open on contexts that were gone (a use after free when the application was
// destroyed next).
TEST(ServerShutdownOrder, NoConnectionIsAcceptedOnceShutdownReturns) {
    for (int round = 0; round < 20; ++round) {
        auto app = std::make_unique<platform::http::App>(Plain());
        auto rt = std::make_unique<platform::Runtime>(2);
        ASSERT_FALSE(app->Listen("127.0.0.1:0", *rt));
        const uint16_t port = app->Port();
        ASSERT_EQ(HttpClient(port).Get("/nope").status, 404);

        app->Shutdown();
        const int fd = ConnectTo(port);
        EXPECT_EQ(fd, -1) << "round " << round << ": a connection was accepted after Shutdown returned";
        if (fd >= 0) ::close(fd);

        rt.reset();   // the workers and their contexts go first,
        app.reset();  // then the application and its server
    }
}

// A start hook that ran out of time went on running on its own thread while
// the service around it was destroyed: the database connection it was still
// waiting for then reported into freed memory.
TEST(ServiceHooks, AStartHookThatRanOutOfTimeIsWaitedForBeforeTheServiceGoes) {
    // A database that accepts connections and never answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    const config::Config cfg =
        TestConfig("host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) + " user=x dbname=x sslmode=disable");

    auto svc = std::make_unique<assembly::Service>(cfg, config::logger::Log(), assembly::ReadCommandLine({"-migrate", "-seed"}));
    const platform::Err e = svc->RunStart(std::chrono::seconds(1));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "context deadline exceeded");
    EXPECT_TRUE(svc->HooksRunning());
    // The database fails a moment after the service began to go: the hook
    // then carries on, and must find the service still there.
    std::thread fail([silent] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(silent);
    });
    svc.reset();
    fail.join();
}

// A kept-alive connection's idle deadline and its client's next move (its
// FIN, or its next request) taken in the same turn of the loop, while a
// handler held the only worker past the deadline. The read finishes first;
// the deadline's handler, already queued, must then neither reach into the
// session that has ended (a use after free, seen by AddressSanitizer with
// Asio's frame recycling off) nor cancel the session's next read.
TEST(ServerDeadlines, AnIdleDeadlineAndTheClientsNextMoveInOneTurn) {
    using namespace std::chrono_literals;
    platform::http::Settings s = Plain();
    s.idle_timeout_seconds = 1;
    auto app = std::make_unique<platform::http::App>(s);
    app->Get("/block", [](platform::http::Ctx& c) -> boost::asio::awaitable<platform::Err> {
        std::this_thread::sleep_for(2s);  // holds the only worker past A's deadline
        c.SendString("done");
        co_return platform::Err{};
    });
    auto rt = std::make_unique<platform::Runtime>(1);
    ASSERT_FALSE(app->Listen("127.0.0.1:0", *rt));
    const uint16_t port = app->Port();
    const std::string ping = "GET /ping-nope HTTP/1.1\r\nHost: x\r\n\r\n";

    for (const bool closes : {true, false}) {
        SCOPED_TRACE(closes ? "A closes" : "A sends its next request");
        // A: one request, then idle on its kept-alive connection.
        const int a = ConnectTo(port);
        ASSERT_GE(a, 0);
        ASSERT_TRUE(SendAll(a, ping));
        ASSERT_NE(ReadHead(a).find("404"), std::string::npos);
        // B holds the worker; A moves 1.3 s later, past its idle deadline.
        auto b = std::async(std::launch::async, [port] { return HttpClient(port).Get("/block"); });
        std::this_thread::sleep_for(1300ms);
        if (closes) {
            ::close(a);
        } else {
            ASSERT_TRUE(SendAll(a, ping));
        }
        EXPECT_EQ(b.get().status, 200);
        if (!closes) {
            // A request that arrived before the worker saw the deadline is
            // answered, and the connection goes on serving.
            EXPECT_NE(ReadHead(a).find("404"), std::string::npos);
            ASSERT_TRUE(SendAll(a, ping));
            EXPECT_NE(ReadHead(a).find("404"), std::string::npos);
            ::close(a);
        }
        // Other sessions, started on the memory the ended one left, are not touched.
        for (int i = 0; i < 20; ++i) EXPECT_EQ(HttpClient(port).Get("/ping-nope").status, 404);
    }
    app->Shutdown();
    rt.reset();
    app.reset();
}

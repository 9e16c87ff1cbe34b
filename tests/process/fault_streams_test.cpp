// Clients of whole lists (limit=-1) that read slowly, against the real
// binary: they hold connections of their own, never those the rest of their
// worker's requests need, and one that takes its answer slower than the
// minimum rate is dropped.
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string_view>
#include <thread>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kWholeList = "GET /cities?limit=-1 HTTP/1.1\r\nHost: x\r\n\r\n";

// The service on a database of `cities` cities (a whole list of about 60
// bytes a city), with further keys of [app] and [db.postgres].
struct Service {
    Service(int cities, const std::string& app, const std::string& db = {}) : dsn(CreateDatabase()) {
        ServerOptions o;
        o.app = "name = \"portal\"\nproduction = true\n" + app;
        o.rest = "[logger]\nlevel = \"info\"\n[db.postgres]\ndsn = \"" + dsn + "\"\nmigrate = true\n" + db;
        srv = std::make_unique<ServerProcess>(kServerBinary, o);
        if (!srv->WaitStarted()) throw std::runtime_error("not started: " + srv->Proc().Stderr());
        PgExec(dsn, "INSERT INTO cities (city_name, prov_id) SELECT 'city ' || i, i % 34 FROM generate_series(1, " +
                        std::to_string(cities) + ") i");
    }
    std::string dsn;
    std::unique_ptr<ServerProcess> srv;
};

// A client that asks for the whole list and takes nothing of it: its socket
// takes 4 KiB at most.
int SlowReader(uint16_t port) {
    const int fd = ConnectTo(port);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SendAll(fd, kWholeList);
    return fd;
}

// The status of the answer a slow reader has begun to receive (0: none yet).
int StatusOf(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return 0;
    char head[16];
    const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK);
    return n >= 12 ? std::atoi(std::string(head + 9, 3).c_str()) : 0;
}

}  // namespace

// Three slow readers per worker of whole lists of 100,000 cities (6 MB, far
// more than the socket buffers and the rows waiting to be written hold),
// with one connection for whole lists per worker: each is answered 200, or
// 503 (in the envelope) when its worker's is taken, and meanwhile a read by
// id is answered on every worker as before.
TEST(FaultStreams, SlowReadersOfWholeListsHoldNoConnectionOthersNeed) {
    REQUIRE_PG();
    // Neither the minimum rate nor the write deadline drops them here.
    Service s(200000, "write-timeout = 600\nwrite-min-rate = 0\n", "stream-connections = 1\n");
    const uint16_t port = s.srv->Port();
    ASSERT_EQ(HttpClient(port).Get("/cities/1").status, 200);
    const size_t workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<int> readers;
    for (size_t i = 0; i < 3 * workers; ++i) readers.push_back(SlowReader(port));
    size_t ok = 0;
    int refused = -1;
    for (int fd : readers) {
        const int status = StatusOf(fd, 10s);
        EXPECT_TRUE(status == 200 || status == 503) << status;
        ok += status == 200;
        if (status == 503) refused = fd;
    }
    EXPECT_LE(ok, workers);
    ASSERT_GE(refused, 0);
    const HttpResponse r = ReadAnswer(refused);
    EXPECT_EQ(r.body, R"({"success":false,"code":503,"messages":["every database connection for streamed lists is in use"]})");

    std::vector<std::future<int>> reads;
    for (int i = 0; i < 40; ++i) {
        reads.push_back(std::async(std::launch::async, [&] {
            const std::string raw = RawExchange(port, "GET /cities/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
            return ParseResponse(raw).status;
        }));
    }
    size_t answered = 0;
    for (auto& f : reads) answered += f.get() == 200;
    EXPECT_EQ(answered, reads.size()) << "reads by id waited behind the whole lists";
    for (int fd : readers) ::close(fd);
    std::printf("[ figures ] %zu slow readers of whole lists on %zu workers: %zu answered 200, the others 503; %zu of %zu "
                "reads by id answered meanwhile\n",
                readers.size(), workers, ok, answered, reads.size());
    EXPECT_TRUE(s.srv->Alive());
}

// A client that takes a whole list of 200,000 cities (12 MB, more than the
// kernel's buffers hold) at 2 KB/s, against a minimum of 8 KB/s judged over
// each second its answer waits for it, is dropped (the service lets go of
// its socket; the client may still read what its own buffer holds); a client
// that reads it at once gets all of it; with no minimum the slow client is
// still served.
TEST(FaultStreams, AClientTakingAnAnswerSlowerThanTheMinimumRateIsDropped) {
    REQUIRE_PG();
    struct Case {
        int64_t rate;
        bool dropped;
    } cases[] = {{8192, true}, {0, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.rate);
        Service s(200000, "write-min-rate = " + std::to_string(k.rate) + "\nwrite-rate-window = 1\n");
        const uint16_t port = s.srv->Port();
        const HttpResponse whole = HttpClient(port).Get("/cities?limit=-1");
        EXPECT_EQ(whole.status, 200);
        EXPECT_NE(whole.body.find(R"("count":200000,)"), std::string::npos) << whole.body.substr(whole.body.size() - 200);

        // 2 KB/s for four seconds, then as fast as it can for a while: the
        // connection ends before the answer does only if the service let go.
        const int fd = SlowReader(port);
        std::string got;
        for (const auto until = Clock::now() + 4s; Clock::now() < until;) {
            std::this_thread::sleep_for(250ms);
            char tmp[512];
            const ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
            if (n > 0) got.append(tmp, static_cast<size_t>(n));
        }
        const size_t slowly = got.size();
        const auto rest = UntilClosed(fd, 2s, "\r\n0\r\n\r\n");
        got += rest.value_or("");
        const bool dropped = rest && !got.ends_with("\r\n0\r\n\r\n");
        ::close(fd);
        EXPECT_EQ(dropped, k.dropped) << slowly << " bytes taken slowly, " << got.size() << " in all";
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 100);
        EXPECT_LT(got.size(), whole.body.size());
    }
}

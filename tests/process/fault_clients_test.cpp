// Clients that misbehave or come in crowds, against the real binary: a head
// sent one byte per second, a client that never reads its answers, and
// 10,000 connections held open. Everyone else must go on being served.
#include "tests/support/support.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string kConfig = std::string(PORTAL_TESTROOT) + "/config/toml/config.toml";

// Reads until one whole answer with a Content-Length has arrived.
HttpResponse ReadAnswer(int fd, std::chrono::milliseconds limit = 30s) {
    std::string buf;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const size_t end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            HttpResponse r = ParseResponse(buf);
            if (buf.size() >= end + 4 + static_cast<size_t>(std::atoll(r.Header("content-length").c_str()))) return r;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) < 0) break;
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char tmp[16384];
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
    }
    return {};
}

// Closes with a reset, so that thousands of closes leave no TIME_WAIT behind.
void CloseNow(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

ServerOptions Plain() {
    ServerOptions o;
    o.app = "name = \"portal\"\nproduction = true\n";
    o.rest = "[logger]\nlevel = \"warn\"\n";
    return o;
}

}  // namespace

TEST(FaultClients, AHeadSentOneBytePerSecondHoldsUpNobody) {
    ServerProcess srv(PORTAL_SERVER, kConfig, Plain());
    ASSERT_TRUE(srv.WaitServing()) << srv.Proc().Stderr();

    // Enough slow clients that every worker of the server has some.
    constexpr int kSlow = 16;
    const std::string head = "GET /ping HTTP/1.1\r\n\r\n";
    std::atomic<int> slow_done{0};
    std::vector<std::future<HttpResponse>> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(std::async(std::launch::async, [&] {
            const int fd = ConnectTo(srv.Port());
            HttpResponse r;
            if (fd < 0) return r;
            for (char ch : head) {
                if (!SendAll(fd, std::string_view(&ch, 1))) break;
                std::this_thread::sleep_for(1s);
            }
            r = ReadAnswer(fd);
            ::close(fd);
            ++slow_done;
            return r;
        }));
    }
    std::this_thread::sleep_for(2s);

    // Meanwhile others are served, over fresh connections (spread over the
    // workers) and kept-alive ones, long before the slow heads are complete.
    int served = 0;
    HttpClient kept(srv.Port());
    for (int i = 0; i < 300; ++i) {
        if (HttpClient(srv.Port()).Get("/ping").status == 200) ++served;
        if (kept.Get("/swagger/doc.json").status == 200) ++served;
    }
    EXPECT_EQ(served, 600);
    EXPECT_EQ(slow_done.load(), 0) << "the slow heads finished before the others were served";

    // Without a read time-out the slow clients are answered in the end.
    for (auto& f : slow) {
        const HttpResponse r = f.get();
        EXPECT_EQ(r.status, 200);
    }
    EXPECT_TRUE(srv.Alive());
    std::printf("[ figures ] %d heads sent one byte per second; %d other requests served meanwhile\n", kSlow, served);
}

TEST(FaultClients, AClientThatNeverReadsHarmsNobody) {
    ServerProcess srv(PORTAL_SERVER, kConfig, Plain());
    ASSERT_TRUE(srv.WaitServing()) << srv.Proc().Stderr();
    const std::string large = HttpClient(srv.Port()).Get("/swagger/swagger-ui-bundle.js").body;
    ASSERT_GT(large.size(), 1000000u);
    const size_t rss_before = srv.Rss();

    // Pipelined requests for a large answer, never read: the answers pile up
    // in the socket buffers until the server cannot write any more.
    std::vector<int> stuck;
    std::string many;
    for (int i = 0; i < 50; ++i) many += "GET /swagger/swagger-ui-bundle.js HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 8; ++i) {
        const int fd = ConnectTo(srv.Port());
        ASSERT_GE(fd, 0);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(SendAll(fd, many));
        stuck.push_back(fd);
    }
    std::this_thread::sleep_for(1s);

    HttpClient c(srv.Port());
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(HttpClient(srv.Port()).Get("/ping").status, 200);
        const HttpResponse r = c.Get("/swagger/swagger-ui-bundle.js");
        ASSERT_EQ(r.status, 200);
        ASSERT_EQ(r.body.size(), large.size());
    }
    // Held answers do not grow without bound: about one per stuck connection.
    // AddressSanitizer keeps freed memory in quarantine (256 MB), so the
    // resident size says nothing there.
    const size_t rss_after = srv.Rss();
    if (!kAddressSanitizer) {
        EXPECT_LT(rss_after, rss_before + (64u << 20)) << rss_before << " -> " << rss_after;
    }

    // Nor do they hold up the stop.
    const auto t0 = std::chrono::steady_clock::now();
    srv.Proc().Signal(SIGTERM);
    const auto status = srv.Proc().Wait(20s);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(status, 0) << srv.Proc().Stderr();
    for (int fd : stuck) CloseNow(fd);
    std::printf("[ figures ] 8 clients never reading 50 answers of %zu bytes: resident memory %zu -> %zu KiB; "
                "stopped in %lld ms\n",
                large.size(), rss_before / 1024, rss_after / 1024,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST(FaultClients, TenThousandConnectionsHeldWhileOthersAreServed) {
    REQUIRE_PG();
    constexpr size_t kConnections = 10000;
    if (RaiseFileLimit(kConnections + 2000) < kConnections + 1000) GTEST_SKIP() << "the file limit is too low";

    ServerOptions o = Plain();
    o.rest += "[db.postgres]\ndsn = \"" + CreateDatabase() + "\"\nmigrate = true\n";
    o.rest += "[middleware.monitor]\nEnable = true\nPath = \"/monitor\"\n";
    ServerProcess srv(PORTAL_SERVER, kConfig, o);
    ASSERT_TRUE(srv.WaitServing()) << srv.Proc().Stderr();
    ASSERT_TRUE(WaitFor([&] { return HttpClient(srv.Port()).Get("/cities").status == 200; }, 15s));
    const size_t rss_before = srv.Rss();

    std::vector<int> held;
    held.reserve(kConnections);
    for (size_t i = 0; i < kConnections; ++i) {
        const int fd = ConnectTo(srv.Port());
        if (fd < 0) break;
        held.push_back(fd);
    }
    ASSERT_EQ(held.size(), kConnections);
    // Counted from outside (the sockets the process holds) and by the service itself.
    EXPECT_TRUE(WaitFor([&] { return srv.OpenSockets() >= kConnections; }, 30s)) << srv.OpenSockets();
    int64_t service_count = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
            const HttpResponse m = HttpClient(srv.Port()).Send("GET", "/monitor", {}, {{"Accept", "application/json"}});
            if (m.status != 200) return false;
            service_count = m.Json().at("pid").at("conns").to_number<int64_t>();
            return service_count >= static_cast<int64_t>(kConnections);
        },
        15s))
        << service_count;
    const size_t sockets = srv.OpenSockets();
    const size_t rss_held = srv.Rss();

    // Others are served meanwhile, the database too.
    HttpClient c(srv.Port());
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(HttpClient(srv.Port()).Get("/ping").status, 200);
        ASSERT_EQ(c.Get("/cities").status, 200);
        ASSERT_EQ(c.Json("POST", "/cities", R"({"city_name":"x","prov_id":1})").status, 200);
    }

    // Every held connection is still served: one request on each.
    const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
    size_t written = 0;
    for (int fd : held) written += SendAll(fd, ping) ? 1 : 0;
    size_t answered = 0;
    for (int fd : held) answered += ReadAnswer(fd, 10s).status == 200 ? 1 : 0;
    EXPECT_EQ(written, kConnections);
    EXPECT_EQ(answered, kConnections);

    for (int fd : held) CloseNow(fd);
    EXPECT_TRUE(WaitFor([&] { return srv.OpenSockets() < 100; }, 30s)) << srv.OpenSockets();
    EXPECT_EQ(HttpClient(srv.Port()).Get("/ping").status, 200);
    EXPECT_TRUE(srv.Alive());
    std::printf("[ figures ] %zu connections held: %zu sockets open in the service, %lld counted by it; all %zu answered; "
                "resident memory %zu -> %zu KiB\n",
                held.size(), sockets, static_cast<long long>(service_count), answered, rss_before / 1024, rss_held / 1024);
}

// Clients that misbehave or come in crowds, against the real binary: a head
// sent one byte per second, heads and bodies that stop coming, a client that
// never reads its answers, floods the parser would have to hold, and 10,000
// connections held open. Everyone else must go on being served, and what
// the process holds stays bounded.
#include "tests/support/support.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <optional>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {


// Closes with a reset, so that thousands of closes leave no TIME_WAIT behind.
void CloseNow(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

ServerOptions Plain(const std::string& app = "") {
    ServerOptions o;
    o.app = "name = \"portal\"\nproduction = true\n" + app;
    o.rest = "[logger]\nlevel = \"warn\"\n";
    return o;
}

const std::string kJsonHead = "POST /cities HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
const std::string kChunkedHead = kJsonHead + "Transfer-Encoding: chunked\r\n\r\n";

}  // namespace

TEST(FaultClients, AHeadSentOneBytePerSecondHoldsUpNobody) {
    ServerProcess srv(kServerBinary, Plain());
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
    ServerProcess srv(kServerBinary, Plain());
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
    const auto status = srv.Stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(status, 0) << srv.Proc().Stderr();
    for (int fd : stuck) CloseNow(fd);
    std::printf("[ figures ] 8 clients never reading 50 answers of %zu bytes: resident memory %zu -> %zu KiB; "
                "stopped in %lld ms\n",
                large.size(), rss_before / 1024, rss_after / 1024,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// A client that asks for a large answer and then takes none of it is dropped
// once it has taken no bytes for app.write-timeout (here 1 s), in normal
// running: the process lets go of its socket (reset, so that the kernel keeps
// nothing for it either), and for a view of the store's object of the store's
// connection too. With 0 it is held as long as it likes.
TEST(FaultClients, AnAnswerNobodyTakesIsDroppedAfterTheWriteTimeout) {
    const std::string bundle = "GET /swagger/swagger-ui-bundle.js HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string s3 = std::getenv("PORTAL_TEST_S3_ENDPOINT") ? std::getenv("PORTAL_TEST_S3_ENDPOINT") : "";
    const std::string bucket = "write-timeout-" + std::to_string(::getpid());
    constexpr size_t kObject = 16u << 20;
    std::string store_keys;
    if (!s3.empty()) {
        const std::string key = std::getenv("PORTAL_TEST_S3_ACCESS_KEY"), secret = std::getenv("PORTAL_TEST_S3_SECRET_KEY"),
                          region = std::getenv("PORTAL_TEST_S3_REGION");
        ASSERT_EQ(PutObjectDirectly(s3, key, secret, region, bucket, "big.bin", std::string(kObject, 'x')), "");
        store_keys = "[objectstorage.miniostorage]\nendpoint = \"" + s3 + "\"\naccess-key-id = \"" + key +
                     "\"\nsecret-access-key = \"" + secret + "\"\nbucket-name = \"" + bucket + "\"\nlocation = \"" +
                     region + "\"\n";
    }
    struct Case {
        std::string name, request;
        size_t whole;  // the least the whole answer holds
    } cases[] = {
        // Pipelined, so that the answers cannot all wait in the kernel's buffers.
        {"an answer written whole", [&] {
             std::string many;
             for (int i = 0; i < 8; ++i) many += bundle;
             return many;
         }(), 8 * 1000000},
        {"a view streamed from the store", "GET /article-files/viewer/big.bin HTTP/1.1\r\nHost: x\r\n\r\n", kObject},
    };
    for (const int timeout : {1, 0}) {
        ServerOptions o = Plain("write-timeout = " + std::to_string(timeout) + "\n");
        o.rest += store_keys;
        ServerProcess srv(kServerBinary, o);
        ASSERT_TRUE(srv.WaitServing()) << srv.Proc().Stderr();
        for (const Case& k : cases) {
            if (k.name.starts_with("a view") && s3.empty()) continue;
            SCOPED_TRACE(k.name + ", write-timeout = " + std::to_string(timeout));
            // Once the connections of the previous requests are closed.
            size_t idle = 0;
            WaitFor([&] {
                idle = srv.OpenSockets();
                std::this_thread::sleep_for(300ms);
                return srv.OpenSockets() == idle;
            }, 10s);
            const int fd = ConnectTo(srv.Port());
            ASSERT_GE(fd, 0);
            int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            ASSERT_TRUE(SendAll(fd, k.request));
            ASSERT_TRUE(WaitFor([&] { return srv.OpenSockets() > idle; }, 10s)) << "never served";
            if (timeout > 0) {
                EXPECT_TRUE(WaitFor([&] { return srv.OpenSockets() <= idle; }, 15s))
                    << "still held: " << srv.OpenSockets() << " sockets, " << idle << " when idle";
                const std::optional<std::string> got = UntilClosed(fd, 10s);
                ASSERT_TRUE(got) << "the connection is still open";
                EXPECT_LT(got->size(), k.whole);
            } else {
                std::this_thread::sleep_for(3s);
                EXPECT_GT(srv.OpenSockets(), idle) << "dropped without a write deadline";
                EXPECT_FALSE(UntilClosed(fd, 2s)) << "closed without a write deadline";
            }
            ::close(fd);
        }
        EXPECT_EQ(HttpClient(srv.Port()).Get("/ping").status, 200);
        EXPECT_TRUE(srv.Alive());
    }
    // The answers written whole were tried; the views were not.
    if (s3.empty()) GTEST_SKIP() << "no test object store: the views streamed from the store were not tried";
}

TEST(FaultClients, TenThousandConnectionsHeldWhileOthersAreServed) {
    REQUIRE_PG();
    constexpr size_t kConnections = 10000;
    if (RaiseFileLimit(kConnections + 2000) < kConnections + 1000) GTEST_SKIP() << "the file limit is too low";

    ServerOptions o = Plain();
    o.rest += "[db.postgres]\ndsn = \"" + CreateDatabase() + "\"\nmigrate = true\n";
    o.rest += "[middleware.monitor]\nEnable = true\nPath = \"/monitor\"\n";
    ServerProcess srv(kServerBinary, o);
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

// With a read deadline (here 1 s) a request whose head or body stops coming
// is answered 408 and closed, and a connection that sends nothing is closed;
// with 0 the connection waits as long as the client likes.
TEST(FaultClients, HeadsAndBodiesThatStopComingAreAnswered408) {
    ServerProcess srv(kServerBinary, Plain("read-timeout = 1\n"));
    ASSERT_TRUE(srv.WaitServing()) << srv.Proc().Stderr();
    struct Case {
        std::string name, bytes;
        bool trickle;  // sends one more byte every 300 ms, for ever
        int status;    // 0: closed without an answer
    } cases[] = {
        {"nothing at all", "", false, 0},
        {"a head that stops", "GET /ping HTTP/1.1\r\nHost: x\r\n", false, 408},
        {"a head sent one byte at a time", "GET /ping HTTP/1.1\r\nX-Slow: ", true, 408},
        {"a body shorter than its length", kJsonHead + "Content-Length: 1000\r\n\r\n{\"city_na", false, 408},
        {"a chunked body that stops", kChunkedHead + "5\r\n{\"cit", false, 408},
        {"a chunked body sent one byte at a time", kChunkedHead + "ffff\r\n", true, 408},
    };
    std::vector<std::future<std::optional<std::string>>> answers;
    for (const auto& k : cases) {
        answers.push_back(std::async(std::launch::async, [&] () -> std::optional<std::string> {
            const int fd = ConnectTo(srv.Port());
            if (fd < 0 || !SendAll(fd, k.bytes)) return std::nullopt;
            std::optional<std::string> got;
            if (k.trickle) {
                auto closed = std::async(std::launch::async, [fd] { return UntilClosed(fd, 15s); });
                while (closed.wait_for(300ms) != std::future_status::ready) SendAll(fd, "a");
                got = closed.get();
            } else {
                got = UntilClosed(fd, 15s);
            }
            ::close(fd);
            return got;
        }));
    }
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::optional<std::string> got = answers[i].get();
        ASSERT_TRUE(got) << "still open after 15 s";
        const HttpResponse r = ParseResponse(*got);
        EXPECT_EQ(r.status, cases[i].status) << *got;
        if (cases[i].status) {
            EXPECT_EQ(r.Header("connection"), "close");
            EXPECT_EQ(r.Json().at("messages").at(0).as_string(), "Request Timeout");
        }
    }
    EXPECT_EQ(HttpClient(srv.Port()).Get("/ping").status, 200);

    // 0: no deadline at all.
    ServerProcess patient(kServerBinary, Plain("read-timeout = 0\n"));
    ASSERT_TRUE(patient.WaitServing()) << patient.Proc().Stderr();
    const int fd = ConnectTo(patient.Port());
    ASSERT_TRUE(SendAll(fd, kJsonHead + "Content-Length: 1000\r\n\r\n{"));
    EXPECT_FALSE(UntilClosed(fd, 3s)) << "closed without a read deadline";
    ::close(fd);
}

// What one connection can make the process hold: no more than the body
// limit plus 4 MiB whatever it sends, and no more than 1 MiB when it sends
// no valid body (floods of what the parser keeps whole, a head that never
// ends). Each case runs against a server of its own; resident memory is
// read from /proc (AddressSanitizer's quarantine makes it meaningless there).
TEST(FaultClients, OneHostileConnectionHoldsBoundedMemory) {
    if (kAddressSanitizer) GTEST_SKIP() << "resident sizes mean nothing under AddressSanitizer";
    constexpr size_t MiB = 1 << 20;
    const std::string multipart_head = "POST /cities HTTP/1.1\r\nHost: x\r\nContent-Type: " + FormType() + "\r\nContent-Length: ";
    const std::string flood_part = FormBody(
        {FormPart::Raw("Content-Disposition: form-data; name=\"city_name\"\r\nX-Pad: " + std::string(2 * MiB, 'p'), "x")});
    std::string array(4 * MiB - 2, '0');
    for (size_t i = 1; i < array.size(); i += 2) array[i] = ',';
    array = "[" + array + "]";
    const std::string body(4 * MiB - 1, ' ');
    struct Case {
        std::string name, bytes;
        size_t bound;
    } cases[] = {
        {"a chunk extension of 16 MiB", kChunkedHead + "1;" + std::string(16 * MiB, 'a'), MiB},
        {"a trailer of 16 MiB", kChunkedHead + "2\r\n{}\r\n0\r\nX-T: " + std::string(16 * MiB, 'a'), MiB},
        {"a head that never ends", "GET /ping HTTP/1.1\r\nX-Slow: " + std::string(4000, 'a'), MiB},
        {"a multipart part header of 2 MiB", multipart_head + std::to_string(flood_part.size()) + "\r\n\r\n" + flood_part,
         2 * MiB + MiB},
        {"a body of 4 MiB withholding its last byte",
         kJsonHead + "Content-Length: " + std::to_string(4 * MiB) + "\r\n\r\n" + body, 8 * MiB},
        {"a JSON array of two million zeros",
         kJsonHead + "Content-Length: " + std::to_string(array.size()) + "\r\n\r\n" + array, 8 * MiB},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // One worker: the connection lands on the worker the warm-up request
        // woke, so what grows is what the connection holds, not another
        // worker's first allocations.
        ServerProcess srv(kServerBinary, Plain("workers = 1\n"));
        ASSERT_TRUE(srv.WaitServing()) << srv.Proc().Stderr();
        HttpClient(srv.Port()).Get("/ping");
        const size_t idle = srv.Rss();
        const int fd = ConnectTo(srv.Port());
        ASSERT_GE(fd, 0);
        SendAll(fd, k.bytes);  // the server may refuse and close before the end
        std::this_thread::sleep_for(500ms);
        const size_t held = srv.Rss();
        EXPECT_LT(held, idle + k.bound) << "idle " << idle / 1024 << " KiB, held " << held / 1024 << " KiB";
        std::printf("[ figures ] %s: resident %zu -> %zu KiB\n", k.name.c_str(), idle / 1024, held / 1024);
        CloseNow(fd);
        EXPECT_EQ(HttpClient(srv.Port()).Get("/ping").status, 200);
    }
}

// A thousand such connections at once hold no more than 64 MiB together.
TEST(FaultClients, AThousandHostileConnectionsHoldBoundedMemory) {
    if (kAddressSanitizer) GTEST_SKIP() << "resident sizes mean nothing under AddressSanitizer";
    if (RaiseFileLimit(4000) < 3000) GTEST_SKIP() << "the file limit is too low";
    ServerProcess srv(kServerBinary, Plain());
    ASSERT_TRUE(srv.WaitServing()) << srv.Proc().Stderr();
    HttpClient(srv.Port()).Get("/ping");
    const size_t idle = srv.Rss();
    const std::string floods[] = {
        "GET /ping HTTP/1.1\r\nX-Slow: " + std::string(4000, 'a'),
        kChunkedHead + "1;" + std::string(64 * 1024, 'a'),
        kChunkedHead + "2\r\n{}\r\n0\r\nX-T: " + std::string(64 * 1024, 'a'),
        kJsonHead + "Content-Length: 100\r\n\r\n{",
    };
    std::vector<int> held;
    for (int i = 0; i < 1000; ++i) {
        const int fd = ConnectTo(srv.Port());
        ASSERT_GE(fd, 0);
        SendAll(fd, floods[i % 4]);
        held.push_back(fd);
    }
    std::this_thread::sleep_for(1s);
    const size_t rss = srv.Rss();
    EXPECT_LT(rss, idle + (64u << 20)) << "idle " << idle / 1024 << " KiB, held " << rss / 1024 << " KiB";
    EXPECT_EQ(HttpClient(srv.Port()).Get("/ping").status, 200);
    for (int fd : held) CloseNow(fd);
    std::printf("[ figures ] 1,000 hostile connections: resident %zu -> %zu KiB\n", idle / 1024, rss / 1024);
}

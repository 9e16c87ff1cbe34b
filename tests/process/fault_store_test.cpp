// The object store going away under the real binary: uploads and views
// fail with 500, every other route goes on as before. The service reaches
// the store through the test's own relay, and the relay is what stops: the
// store the other tests use goes on.
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

LoadRequest Upload(const std::string& name, const std::string& content) {
    LoadRequest q;
    q.method = "POST";
    q.target = "/article-files/uploader";
    q.content_type = FormType();
    q.body = FormBody({{"files", name, content, "text/plain"}});
    return q;
}

bool StoreRoute(const LoadResult& r) { return r.request.target.rfind("/article-files/", 0) == 0; }

}  // namespace

TEST(FaultStore, StoppedStoreFailsUploadsAndViewsOnly) {
    REQUIRE_PG();
    if (!std::getenv("PORTAL_TEST_S3_ENDPOINT")) GTEST_SKIP() << "no test object store";
    ObjectStore store;

    ServerOptions o;
    o.app = "name = \"portal\"\nproduction = true\n";
    o.rest = "[logger]\nlevel = \"warn\"\n[db.postgres]\ndsn = \"" + CreateDatabase() + "\"\nmigrate = true\n" +
             "[objectstorage.miniostorage]\nendpoint = \"" + store.endpoint + "\"\naccess-key-id = \"" + store.access_key +
             "\"\nsecret-access-key = \"" + store.secret_key + "\"\nbucket-name = \"" + FreshBucket() + "\"\nlocation = \"" +
             store.region + "\"\n";
    ServerProcess srv(kServerBinary, o);
    ASSERT_TRUE(srv.WaitServing()) << srv.Proc().Stderr();
    ASSERT_TRUE(WaitFor([&] { return HttpClient(srv.Port()).Get("/cities").status == 200; }, 15s));
    HttpClient c(srv.Port());
    const LoadRequest seed = Upload("kept.txt", "kept");
    ASSERT_EQ(c.Send(seed.method, seed.target, seed.body, {{"Content-Type", seed.content_type}}).status, 200);
    ASSERT_EQ(c.Get("/article-files/viewer/kept.txt").body, "kept");

    // A store that hangs holds up its own requests only.
    {
        store.relay->Freeze();
        std::vector<std::future<int>> hung;
        for (int i = 0; i < 4; ++i) {
            hung.push_back(std::async(std::launch::async, [&, i] {
                HttpClient h(srv.Port());
                if (i % 2) return h.Get("/article-files/viewer/kept.txt").status;
                const LoadRequest q = Upload("hung" + std::to_string(i) + ".txt", "h");
                return h.Send(q.method, q.target, q.body, {{"Content-Type", q.content_type}}).status;
            }));
        }
        std::this_thread::sleep_for(300ms);
        HttpClient other(srv.Port());
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(other.Get("/ping").status, 200);
            ASSERT_EQ(other.Get("/cities").status, 200);
        }
        for (auto& f : hung) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "the frozen store answered";
        store.relay->Thaw();
        for (auto& f : hung) EXPECT_EQ(f.get(), 200);
    }

    Load load(srv.Port(), 6, [](int t, int64_t n) {
        LoadRequest q;
        switch (n % 6) {
            case 0: q = Upload("f" + std::to_string(t) + "-" + std::to_string(n) + ".txt", "content"); break;
            case 1: q.target = "/article-files/viewer/kept.txt"; break;
            case 2: q.target = "/ping"; break;
            case 3: q.target = "/cities?limit=3"; break;
            case 4:
                q.method = "POST";
                q.target = "/cities";
                q.content_type = "application/json";
                q.body = R"({"city_name":"s","prov_id":2})";
                break;
            case 5: q.target = "/article-files?limit=1"; break;
        }
        return q;
    });
    ASSERT_TRUE(WaitFor([&] { return load.Count() > 200; }, 20s));
    const auto stopping = Clock::now();
    store.Stop();
    const auto stopped = Clock::now();
    const size_t before_stop = load.Count();
    ASSERT_TRUE(WaitFor([&] { return load.Count() > before_stop + 600; }, 30s));
    load.Stop();
    EXPECT_TRUE(srv.Alive());

    size_t store_failed = 0, others_after = 0, lost = 0;
    for (const auto& r : load.Results()) {
        if (r.status == 0) ++lost;
        // The record routes of article files (/article-files?...) do not touch the store.
        if (!StoreRoute(r)) {
            EXPECT_EQ(r.status, 200) << r.request.method << " " << r.request.target << ": " << r.body;
            if (r.sent > stopped) ++others_after;
            continue;
        }
        if (r.sent > stopped) {
            ++store_failed;
            EXPECT_EQ(r.status, 500) << r.request.target << " answered with the store stopped";
            EXPECT_NE(r.body.find("\"code\":500"), std::string::npos) << r.body;
        } else if (r.answered < stopping) {
            EXPECT_EQ(r.status, 200) << r.request.target << ": " << r.body;
        }
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_GT(store_failed, 50u);
    EXPECT_GT(others_after, 200u);
    std::printf("[ figures ] object store stopped: %zu requests, %zu uploads and views failed with 500 after the stop, "
                "%zu other requests served after it, lost %zu\n",
                load.Count(), store_failed, others_after, lost);
}

// A view sends the object as it comes from the store: three views of a
// 64 MiB object at once hold a few pieces, not the object; a store that
// dies in the middle of a view ends that answer short (its head, status
// 200, has gone out) and nothing else.
TEST(FaultStore, AViewHoldsPiecesNotTheObject) {
    if (!std::getenv("PORTAL_TEST_S3_ENDPOINT")) GTEST_SKIP() << "no test object store";
    ObjectStore store;
    const std::string big(64 << 20, 'x');
    const std::string bucket = FreshBucket();
    ASSERT_EQ(PutObjectDirectly(store.endpoint, store.access_key, store.secret_key, store.region, bucket, "big.txt", big), "");
    ServerOptions o;
    o.app = "name = \"portal\"\nproduction = true\n";
    o.rest = "[logger]\nlevel = \"warn\"\n[objectstorage.miniostorage]\nendpoint = \"" + store.endpoint +
             "\"\naccess-key-id = \"" + store.access_key + "\"\nsecret-access-key = \"" + store.secret_key +
             "\"\nbucket-name = \"" + bucket + "\"\nlocation = \"" + store.region + "\"\n";
    ServerProcess srv(kServerBinary, o);
    ASSERT_TRUE(srv.WaitServing()) << srv.Proc().Stderr();
    ASSERT_EQ(HttpClient(srv.Port()).Get("/article-files/viewer/missing").status, 500);  // the first store client made
    const size_t idle = srv.Rss();

    std::vector<std::future<size_t>> views;
    for (int i = 0; i < 3; ++i)
        views.push_back(std::async(std::launch::async, [&] { return HttpClient(srv.Port()).Get("/article-files/viewer/big.txt").body.size(); }));
    for (auto& v : views) EXPECT_EQ(v.get(), big.size());
    const size_t after = srv.Rss();
    if (!kAddressSanitizer) {
        EXPECT_LT(after, idle + (16u << 20)) << "idle " << idle / 1024 << " KiB, after " << after / 1024;
    }

    // The store dies while a slow client is being sent the object.
    const int fd = ConnectTo(srv.Port());
    ASSERT_GE(fd, 0);
    int small = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // An answer that is not cut short ends in a failure, not a wait for a
    // connection the service keeps open.
    const timeval patience{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ASSERT_TRUE(SendAll(fd, "GET /article-files/viewer/big.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    char buf[16384];
    while (got.size() < (1u << 20)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    store.Stop();
    while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const HttpResponse head = ParseResponse(got);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("content-length"), std::to_string(big.size()));
    EXPECT_LT(got.size() - got.find("\r\n\r\n") - 4, big.size()) << "the whole object arrived from a dead store";
    EXPECT_EQ(HttpClient(srv.Port()).Get("/ping").status, 200);
    EXPECT_TRUE(srv.Alive());
    std::printf("[ figures ] three views of a %zu MiB object: resident %zu -> %zu KiB; a view cut short by the store "
                "after %zu bytes\n",
                big.size() >> 20, idle / 1024, after / 1024, got.size());
}

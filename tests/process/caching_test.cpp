// The real binary with [caching] on: behind nginx configured as
// deploy/nginx.conf ships (a hit, then a revalidation the service answers 304
// and nginx 200 from its copy), and a seek in a large object that reads from
// the store only the bytes asked for.
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("deploy/nginx.conf has no \"" + from + "\"");
    return text.replace(at, from.size(), to);
}

// deploy/nginx.conf for one instance on loopback: its http-level lines (the
// cache, the upstream) and the inside of its server block, as TestNginx
// takes them, with the cache in `cache_dir`.
std::pair<std::string, std::string> DeployedNginx(uint16_t service, const std::string& cache_dir) {
    std::string conf = ReadFile(SourceDir() + "/deploy/nginx.conf");
    conf = Replaced(conf, "server portal-1:8080 max_fails=3 fail_timeout=10s;", "server 127.0.0.1:" + std::to_string(service) + ";");
    conf = Replaced(conf, "server portal-2:8080 max_fails=3 fail_timeout=10s;", "");
    conf = Replaced(conf, "/var/cache/nginx/portal", cache_dir);
    conf = Replaced(conf, "listen 80;", "");
    const size_t server = conf.find("\nserver {");
    const size_t end = conf.rfind('}');
    if (server == std::string::npos || end == std::string::npos) throw std::runtime_error("deploy/nginx.conf has no server block");
    const size_t open = conf.find('{', server) + 1;
    // What the service answered nginx, for the test to see.
    return {conf.substr(0, server), conf.substr(open, end - open) + "\n    add_header X-Upstream-Status $upstream_status always;\n"};
}

// Whether the changes of all 17 routed tables are counted (the migration's
// last step).
bool Counted(const std::string& dsn) {
    try {
        return PgValue(dsn, "SELECT count(*) FROM portal_counts.kept WHERE changes") == "17";
    } catch (const std::exception&) {
        return false;  // not made yet
    }
}

std::string Put(const std::string& bucket, const std::string& name, std::string_view data) {
    return PutObjectDirectly(Env("PORTAL_TEST_S3_ENDPOINT"), Env("PORTAL_TEST_S3_ACCESS_KEY"), Env("PORTAL_TEST_S3_SECRET_KEY"),
                             Env("PORTAL_TEST_S3_REGION"), bucket, name, data);
}

}  // namespace

// nginx keeps an answer the service marks cacheable, answers from it while
// it is fresh, and once it is stale asks again with its validators: the
// service answers 304 (from the change count) and nginx sends its copy with
// 200. A changed table is fetched anew. A file's slices are kept the same way.
TEST(CachingNginx, AHitThenARevalidationAnsweredFromTheCopy) {
    REQUIRE_PG();
    if (!TestNginx::Installed()) GTEST_SKIP() << "no nginx";
    const bool store = !Env("PORTAL_TEST_S3_ENDPOINT").empty();
    const std::string bucket = "caching-nginx-" + std::to_string(::getpid());
    const std::string movie(3 << 20, 'm');
    if (store) {
        ASSERT_EQ(Put(bucket, "movie.webm", movie), "");
    }

    ServerOptions o;
    o.app = "name = \"portal\"\nproduction = true\n";
    const std::string dsn = CreateDatabase();
    o.rest = "[logger]\nlevel = \"warn\"\n[db.postgres]\ndsn = \"" + dsn + "\"\nmigrate = true\n" +
             "[caching]\nenable = true\napi-cache-control = \"max-age=1\"\nviewer-cache-control = \"max-age=60\"\n" +
             (store ? TestStoreToml(bucket) : std::string());
    ServerProcess srv(kServerBinary, o);
    ASSERT_TRUE(srv.WaitServing(30s)) << srv.Proc().Stderr();
    // The migration ends with the change counts: until then a count taken
    // over anew changes the tags once more.
    ASSERT_TRUE(WaitFor([&] { return Counted(dsn); }, 60s));
    HttpClient direct(srv.Port());
    ASSERT_EQ(direct.Json("POST", "/cities", R"({"city_name":"Bandung","prov_id":1})").status, 200);

    const std::string cache = TempDir("portal-nginx-cache-");
    ::chmod(cache.c_str(), 0777);  // nginx's worker runs as nobody
    const auto [http, server] = DeployedNginx(srv.Port(), cache);
    TestNginx nginx(http, server);
    ASSERT_TRUE(nginx.WaitServing()) << nginx.Errors();
    HttpClient front(nginx.Port());

    const HttpResponse miss = front.Get("/cities");
    ASSERT_EQ(miss.status, 200) << nginx.Errors();
    EXPECT_EQ(miss.Header("x-cache-status"), "MISS");
    EXPECT_EQ(miss.Header("x-upstream-status"), "200");
    // Fresh for a second: answered from the copy; then stale: revalidated.
    std::vector<std::string> seen;
    HttpResponse last;
    ASSERT_TRUE(WaitFor([&] {
        last = front.Get("/cities");
        if (seen.empty() || seen.back() != last.Header("x-cache-status")) seen.push_back(last.Header("x-cache-status"));
        return last.Header("x-cache-status") == "REVALIDATED";
    }, 20s)) << testing::PrintToString(seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"HIT", "REVALIDATED"}));
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.Header("x-upstream-status"), "304");  // the service's answer
    EXPECT_EQ(last.body, miss.body);                    // nginx's copy
    EXPECT_EQ(last.Header("etag"), miss.Header("etag"));

    // A read that asks for its client's writes goes by the copy.
    EXPECT_EQ(front.Send("GET", "/cities", {}, {{"X-Read-After", "1.0"}}).Header("x-cache-status"), "BYPASS");
    EXPECT_EQ(front.Send("GET", "/cities", {}, {{"Cookie", "read_after=1.0"}}).Header("x-cache-status"), "BYPASS");

    // A write: the next revalidation gets the new list.
    ASSERT_EQ(front.Json("POST", "/cities", R"({"city_name":"Bogor","prov_id":1})").status, 200);
    ASSERT_TRUE(WaitFor([&] {
        last = front.Get("/cities");
        return last.Header("x-cache-status") != "HIT";
    }, 20s));
    EXPECT_EQ(last.Header("x-cache-status"), "EXPIRED");
    EXPECT_EQ(last.Header("x-upstream-status"), "200");
    EXPECT_NE(last.body.find("Bogor"), std::string::npos) << last.body;
    EXPECT_NE(last.Header("etag"), miss.Header("etag"));

    if (!store) GTEST_SKIP() << "no test object store: the viewer's slices are not tried";
    // A range of a file through nginx: the slices it touches, fetched by ranges.
    const HttpResponse part = front.Send("GET", "/article-files/viewer/movie.webm", {}, {{"Range", "bytes=1500000-1500099"}});
    EXPECT_EQ(part.status, 206) << nginx.Errors();
    EXPECT_EQ(part.Header("content-range"), "bytes 1500000-1500099/3145728");
    EXPECT_EQ(part.body, movie.substr(1500000, 100));
    EXPECT_EQ(part.Header("x-upstream-status"), "206");
    const HttpResponse again = front.Send("GET", "/article-files/viewer/movie.webm", {}, {{"Range", "bytes=1500100-1500199"}});
    EXPECT_EQ(again.status, 206);
    EXPECT_EQ(again.Header("x-cache-status"), "HIT");
    EXPECT_EQ(again.body, movie.substr(1500100, 100));
}

// A seek: a range in the middle of a 100 MB object reads that range from the
// store (counted by a proxy in front of it), not the object; views at once
// hold pieces, not their ranges.
TEST(CachingSeek, ARangeReadsOnlyItsBytesFromTheStore) {
    if (Env("PORTAL_TEST_S3_ENDPOINT").empty()) GTEST_SKIP() << "no test object store";
    const std::string endpoint = Env("PORTAL_TEST_S3_ENDPOINT");
    const std::string bucket = "caching-seek-" + std::to_string(::getpid());
    constexpr size_t kSize = 100u << 20;
    {
        std::string big(kSize, '\0');
        for (size_t i = 0; i < kSize; i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
        ASSERT_EQ(Put(bucket, "big.webm", big), "");
    }
    Relay proxy(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    ServerOptions o;
    o.app = "name = \"portal\"\nproduction = true\n";
    o.rest = "[logger]\nlevel = \"warn\"\n[caching]\nenable = true\n" +
             TestStoreToml(bucket, "127.0.0.1:" + std::to_string(proxy.Port()));
    ServerProcess srv(kServerBinary, o);
    ASSERT_TRUE(srv.WaitServing(30s)) << srv.Proc().Stderr();
    HttpClient c(srv.Port());
    ASSERT_EQ(c.Send("GET", "/article-files/viewer/big.webm", {}, {{"Range", "bytes=0-0"}}).status, 206);  // warmed up
    const size_t idle = srv.Rss();

    struct Seek {
        std::string range;
        uint64_t first, length;
    };
    const Seek seeks[] = {
        {"bytes=52428800-53477375", 52428800, 1u << 20},  // 1 MiB from the middle
        {"bytes=-65536", kSize - 65536, 65536},           // the end (where a player looks for the index)
        {"bytes=104857000-", 104857000, kSize - 104857000},
    };
    constexpr uint64_t kPiece = 256 * 1024;
    for (const Seek& s : seeks) {
        SCOPED_TRACE(s.range);
        const uint64_t before = proxy.ServerBytes();
        const HttpResponse r = c.Send("GET", "/article-files/viewer/big.webm", {}, {{"Range", s.range}});
        ASSERT_EQ(r.status, 206);
        EXPECT_EQ(r.body.size(), s.length);
        EXPECT_EQ(r.Header("content-range"), "bytes " + std::to_string(s.first) + "-" +
                                                 std::to_string(s.first + s.length - 1) + "/" + std::to_string(kSize));
        const uint64_t read = proxy.ServerBytes() - before;
        EXPECT_LE(read, s.length + kPiece) << "the store sent " << read << " bytes";
        std::printf("[ figures ] %s of a 100 MB object: the store sent %llu bytes for %llu\n", s.range.c_str(),
                    static_cast<unsigned long long>(read), static_cast<unsigned long long>(s.length));
    }

    // Four views of 40 MB ranges at once hold a few pieces, not the ranges.
    std::vector<std::future<size_t>> views;
    for (int i = 0; i < 4; ++i) {
        views.push_back(std::async(std::launch::async, [&, i] {
            const uint64_t first = static_cast<uint64_t>(i) * (10u << 20);
            return HttpClient(srv.Port())
                .Send("GET", "/article-files/viewer/big.webm", {},
                      {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(first + (40u << 20) - 1)}})
                .body.size();
        }));
    }
    for (auto& v : views) EXPECT_EQ(v.get(), 40u << 20);
    const size_t after = srv.Rss();
    if (!kAddressSanitizer) {
        EXPECT_LT(after, idle + (4u << 20)) << "idle " << idle / 1024 << " KiB, after " << after / 1024;
    }
    std::printf("[ figures ] four 40 MB ranges at once: resident %zu -> %zu KiB\n", idle / 1024, after / 1024);
}

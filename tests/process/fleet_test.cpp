// A fleet on one machine: two instances of the real binary on one
// PostgreSQL, one object store and one Redis, behind nginx on loopback.
// What one instance writes the other reads at once, the rate limit counts
// across both, and an instance killed under load costs the clients no read.
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;


// A limit no test reaches: the instances count in Redis as in production and
// let every request pass.
constexpr int kNoLimit = 1000000;

// nginx's one location: every request to the instances in turn over kept-alive
// connections, the client's address appended to X-Forwarded-For, which
// instance answered (the ones tried, "a, b") in X-Upstream. A request that
// fails on one instance, or gets 502 or 503 from it, goes to the other, unless
// it is one nginx must not repeat (POST, PATCH).
const char kProxy[] = R"(
    client_max_body_size 8m;
    location / {
      proxy_pass http://fleet;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_next_upstream error timeout http_502 http_503;
      add_header X-Upstream $upstream_addr always;
    })";

// A failed instance is left out for 2 s, then tried again.
std::string Upstream(const std::vector<std::string>& servers) {
    std::string u = "  upstream fleet {\n";
    for (const auto& s : servers) u += "    server " + s + " max_fails=1 fail_timeout=2s;\n";
    return u + "    keepalive 8;\n  }\n";
}

std::string Tables(const std::string& dsn, const std::string& redis, int max, const ObjectStore* store) {
    std::string t = "[logger]\nlevel = \"warn\"\n[db.postgres]\ndsn = \"" + dsn + "\"\nmigrate = true\n" +
                    "[middleware.limiter]\nEnable = true\nMax = " + std::to_string(max) +
                    "\nexpiration_seconds = 60\nstorage = \"" + redis + "\"\n";
    if (store)
        t += "[objectstorage.miniostorage]\nendpoint = \"" + store->endpoint + "\"\naccess-key-id = \"" +
             store->access_key + "\"\nsecret-access-key = \"" + store->secret_key +
             "\"\nbucket-name = \"" + FreshBucket() + "\"\nlocation = \"" + store->region + "\"\n";
    return t;
}

// Where a request enters the fleet.
struct Front {
    std::string name;
    uint16_t port;
};

// The instances nginx tried for one line of its access log, in order.
std::vector<std::string> Tried(const std::string& line) {
    std::vector<std::string> out;
    const size_t open = line.find('"'), close = line.find('"', open + 1);
    if (open == std::string::npos || close == std::string::npos) return out;
    std::istringstream in(line.substr(open + 1, close - open - 1));
    std::string one;
    while (std::getline(in, one, ',')) out.push_back(one.substr(one.find_first_not_of(' ')));
    return out;
}

// Of nginx's access log: the requests `instance` answered at the first try,
// and those passed on from one instance to another.
std::pair<size_t, size_t> Served(const std::string& log, const std::string& instance) {
    size_t first_try = 0, passed_on = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> tried = Tried(line);
        if (tried.size() > 1) ++passed_on;
        else if (tried.size() == 1 && tried[0] == instance) ++first_try;
    }
    return {first_try, passed_on};
}

std::string CityName(const Front& f, const std::string& id) {
    const HttpResponse r = HttpClient(f.port).Get("/cities/" + id);
    if (r.status != 200) return std::to_string(r.status) + " " + r.body;
    return std::string(r.Json().at("data").at("city_name").as_string());
}

class Fleet : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG();
        if (!TestRedis::Installed()) GTEST_SKIP() << "no redis-server";
        if (!TestNginx::Installed()) GTEST_SKIP() << "no nginx";
    }

    // The database, Redis, the two instances and nginx in front of them.
    void Start(int max, const ObjectStore* store = nullptr) {
        dsn_ = CreateDatabase();
        redis_ = std::make_unique<TestRedis>();
        ServerOptions o;
        o.app = "name = \"portal\"\nproduction = true\ntrusted-proxies = [\"127.0.0.1\"]\n";
        o.rest = Tables(dsn_, redis_->Url(), max, store);
        // One after the other: each reads the one configuration file as it starts.
        for (int i = 0; i < 2; ++i) {
            instances_.push_back(std::make_unique<ServerProcess>(kServerBinary, o));
            ASSERT_TRUE(instances_.back()->WaitServing(30s)) << instances_.back()->Proc().Stderr();
        }
        // The first instance's migration has made all 19 tables (the second's
        // finds them made). The database is asked, not a route: every try of a
        // route would count against the limit test's 5.
        ASSERT_TRUE(WaitFor([&] { return PgValue(dsn_, kTables) == "19"; }, 60s));
        nginx_ = std::make_unique<TestNginx>(Upstream({Address(0), Address(1)}), kProxy);
        ASSERT_TRUE(nginx_->WaitServing()) << nginx_->Errors();
    }

    std::string Address(size_t i) const { return "127.0.0.1:" + std::to_string(instances_[i]->Port()); }

    std::vector<Front> Fronts() const {
        return {{"instance-a", instances_[0]->Port()}, {"instance-b", instances_[1]->Port()}, {"nginx", nginx_->Port()}};
    }

    static constexpr char kTables[] = "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'";

    std::string dsn_;
    std::unique_ptr<TestRedis> redis_;
    std::vector<std::unique_ptr<ServerProcess>> instances_;
    std::unique_ptr<TestNginx> nginx_;
};

}  // namespace

// Whichever front a city is written through, every front reads it at once
// by its id; a change through one instance and a delete through the other
// are seen everywhere too: no instance answers from a copy of its own.
TEST_F(Fleet, RecordsWrittenThroughOneAreReadThroughEvery) {
    ASSERT_NO_FATAL_FAILURE(Start(kNoLimit));
    const std::vector<Front> fronts = Fronts();
    const auto id_of = [&](const std::string& name) {
        return PgValue(dsn_, "SELECT id FROM cities WHERE city_name = '" + name + "'");
    };
    for (const auto& writer : fronts) {
        SCOPED_TRACE("created through " + writer.name);
        const std::string name = "made through " + writer.name;
        const std::string body = R"({"city_name":")" + name + R"(","prov_id":7})";
        ASSERT_EQ(HttpClient(writer.port).Json("POST", "/cities", body).status, 200);
        const std::string id = id_of(name);
        ASSERT_FALSE(id.empty());
        for (const auto& reader : fronts) EXPECT_EQ(CityName(reader, id), name) << "read through " << reader.name;
    }

    const std::string id = id_of("made through instance-a");
    const std::string renamed = R"({"id":)" + id + R"(,"city_name":"renamed","prov_id":7})";
    ASSERT_EQ(HttpClient(fronts[1].port).Json("PUT", "/cities/" + id, renamed).status, 200);
    for (const auto& reader : fronts) EXPECT_EQ(CityName(reader, id), "renamed") << "read through " << reader.name;
    ASSERT_EQ(HttpClient(fronts[0].port).Send("DELETE", "/cities/" + id).status, 200);
    for (const auto& reader : fronts) {
        const HttpResponse r = HttpClient(reader.port).Get("/cities/" + id);
        EXPECT_EQ(r.status, 500) << "read through " << reader.name;
        EXPECT_NE(r.body.find("record not found"), std::string::npos) << r.body;
    }
}

// A file uploaded through any front is viewed, byte for byte, through every
// front: the instances share the bucket. The files are larger than nginx's
// default body limit and its buffers, so the way through nginx includes its
// temporary files, both ways.
TEST_F(Fleet, FilesUploadedThroughOneAreViewedThroughEvery) {
    if (!std::getenv("PORTAL_TEST_S3_ENDPOINT")) GTEST_SKIP() << "no test object store";
    ObjectStore store;
    ASSERT_NO_FATAL_FAILURE(Start(kNoLimit, &store));
    std::mt19937 random(7);
    for (const auto& writer : Fronts()) {
        SCOPED_TRACE("uploaded through " + writer.name);
        const std::string name = writer.name + ".bin";
        std::string content(2 << 20, '\0');
        for (char& c : content) c = static_cast<char>(random());
        const HttpResponse up = HttpClient(writer.port).Form("/article-files/uploader", {{"files", name, content}});
        ASSERT_EQ(up.status, 200) << up.body;
        for (const auto& reader : Fronts()) {
            const HttpResponse r = HttpClient(reader.port).Get("/article-files/viewer/" + name);
            EXPECT_EQ(r.status, 200) << "viewed through " << reader.name;
            EXPECT_TRUE(r.body == content) << "viewed through " << reader.name << ": " << r.body.size() << " bytes";
        }
    }
}

// Through nginx, which gives the instances requests in turn, a client has
// Max requests per window between both: the sixth and seventh are refused,
// one by each instance, and another client's count is its own.
TEST_F(Fleet, TheRateLimitHoldsAcrossTheInstances) {
    ASSERT_NO_FATAL_FAILURE(Start(5));
    // The test's client is on loopback, itself a trusted proxy, so the address
    // it writes in X-Forwarded-For (nginx appends 127.0.0.1) stands for a
    // client of its own.
    HttpClient c(nginx_->Port());
    const auto get = [&](const std::string& client) { return c.Send("GET", "/ping", {}, {{"X-Forwarded-For", client}}); };
    std::set<std::string> served, refused;
    for (int i = 1; i <= 7; ++i) {
        SCOPED_TRACE(i);
        const HttpResponse r = get("203.0.113.7");
        if (i <= 5) {
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.Header("x-ratelimit-limit"), "5");
            EXPECT_EQ(r.Header("x-ratelimit-remaining"), std::to_string(5 - i));
            const int reset = std::atoi(r.Header("x-ratelimit-reset").c_str());
            EXPECT_TRUE(reset >= 1 && reset <= 60) << r.Header("x-ratelimit-reset");
            served.insert(r.Header("x-upstream"));
        } else {
            EXPECT_EQ(r.status, 429);
            EXPECT_EQ(r.body, "Too Many Requests");
            const int retry = std::atoi(r.Header("retry-after").c_str());
            EXPECT_TRUE(retry >= 1 && retry <= 60) << r.Header("retry-after");
            refused.insert(r.Header("x-upstream"));
        }
    }
    const std::set<std::string> both{Address(0), Address(1)};
    EXPECT_EQ(served, both);
    EXPECT_EQ(refused, both);

    const HttpResponse other = get("198.51.100.9");
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.Header("x-ratelimit-remaining"), "4");
}

// One instance killed under a steady load of reads through nginx: nginx
// passes the reads the dead instance failed to the survivor, so every read
// is answered 200, before the kill, at it and long after it, while nginx
// tries the dead instance again every 2 s.
TEST_F(Fleet, AnInstanceKilledUnderLoadCostsNoRead) {
    ASSERT_NO_FATAL_FAILURE(Start(kNoLimit));
    HttpClient c(nginx_->Port());
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(c.Json("POST", "/cities", R"({"city_name":"c)" + std::to_string(i) + R"(","prov_id":3})").status, 200);
    std::vector<std::string> ids;
    for (const auto& row : PgQuery(dsn_, "SELECT id FROM cities")) ids.push_back(row[0].value_or(""));

    Load load(nginx_->Port(), 6, [ids](int t, int64_t n) {
        LoadRequest q;
        q.target = n % 2 ? "/cities?limit=5&page=" + std::to_string(n % 4 + 1) : "/cities/" + ids[(t + n) % ids.size()];
        return q;
    });
    ASSERT_TRUE(WaitFor([&] { return load.Count() > 1000; }, 60s));
    const size_t at_kill = load.Count();
    const auto killed = Clock::now();
    instances_[1]->Proc().Signal(SIGKILL);
    ASSERT_EQ(instances_[1]->Proc().Wait(10s), 128 + SIGKILL);
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(WaitFor([&] { return load.Count() > at_kill + 1000; }, 60s));
    load.Stop();

    size_t failed = 0, after = 0;
    std::string example;
    for (const auto& r : load.Results()) {
        if (r.sent > killed) ++after;
        if (r.status == 200) continue;
        if (failed++ == 0) example = r.request.target + ": " + std::to_string(r.status) + " " + r.body;
    }
    EXPECT_EQ(failed, 0u) << "first: " << example;

    // Both instances had served the load, and the kill met it.
    const auto [by_b, passed_on] = Served(nginx_->AccessLog(), Address(1));
    EXPECT_GT(by_b, 0u);
    EXPECT_GT(passed_on, 0u) << "no read was passed on from the dead instance";
    std::printf("[ figures ] instance killed under load: %zu reads, %zu after the kill, %zu served by the killed one "
                "before, %zu passed on to the survivor, %zu failed\n",
                load.Count(), after, by_b, passed_on, failed);
}

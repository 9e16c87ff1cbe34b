// Reads spread over streaming standbys: a primary with two standbys of
// clusters of the test's own, services reading from them, a client reading
// what it wrote through another instance with its token, and a standby
// gone and back under a load of reads.
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace testing_support;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// A sample of the service's metrics page: the value of the series that
// begins with `series` ("portal_db_reads_total{server=\"primary\"}").
int64_t Metric(uint16_t port, const std::string& series) {
    const std::string page = HttpClient(port).Get("/metrics").body;
    const size_t at = page.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::atoll(page.c_str() + at + series.size() + 2);
}

// The standbys that take reads without a token.
int InRotation(uint16_t port, const PgStandby* const (&standbys)[2]) {
    int n = 0;
    for (const PgStandby* s : standbys)
        n += Metric(port, "portal_db_standby_in_rotation{standby=\"127.0.0.1:" + std::to_string(s->Port()) + "\"}") == 1;
    return n;
}

class Standbys : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PG();
        primary_ = std::make_unique<PgCluster>();
        ASSERT_TRUE(primary_->Start());
        // Migrated before the standbys copy it.
        InProcess(Config({}), {"-migrate"});
        for (auto& s : standbys_) s = std::make_unique<PgStandby>(*primary_);
    }

    // A service on the primary with the standbys, once both take reads;
    // with `cookie`, a write's token is in a cookie too.
    std::unique_ptr<InProcess> Service(bool cookie = false) const {
        config::Config cfg = WithStandbys();
        cfg.DB.Postgres.ReadAfterCookie = cookie;
        auto svc = std::make_unique<InProcess>(cfg);
        const PgStandby* const both[2] = {standbys_[0].get(), standbys_[1].get()};
        EXPECT_TRUE(WaitFor([&] { return InRotation(svc->Port(), both) == 2; }, 10s));
        return svc;
    }

    std::string Name(int standby) const { return "127.0.0.1:" + std::to_string(standbys_[standby]->Port()); }

    config::Config Config(std::vector<std::string> standbys) const {
        config::Config cfg = TestConfig(primary_->Dsn());
        cfg.Metrics.Enable = true;
        cfg.DB.Postgres.Standbys = std::move(standbys);
        cfg.DB.Postgres.StandbyPollMs = 20;
        cfg.DB.Postgres.ReconnectBackoffMaxMs = 200;
        return cfg;
    }
    config::Config WithStandbys() const { return Config({standbys_[0]->Dsn(), standbys_[1]->Dsn()}); }

    std::unique_ptr<PgCluster> primary_;
    std::unique_ptr<PgStandby> standbys_[2];
};

}  // namespace

// Without a token, reads go to the standbys; writes go to the primary, and
// answer the token of their commit.
TEST_F(Standbys, ReadsGoToTheStandbysAndWritesToThePrimary) {
    const auto svc = Service();
    HttpClient c(svc->Port());
    const HttpResponse created = c.Json("POST", "/cities", R"({"city_name":"Bandung","prov_id":1})");
    ASSERT_EQ(created.status, 200);
    EXPECT_EQ(created.body, R"({"success":false,"code":200,"messages":["Cities successfully created"]})");
    EXPECT_TRUE(created.Header("x-read-after").starts_with("1.")) << created.Header("x-read-after");
    EXPECT_EQ(PgValue(primary_->Dsn(), "SELECT city_name FROM cities"), "Bandung");

    const auto reads = [&](const std::string& server) { return Metric(svc->Port(), "portal_db_reads_total{server=\"" + server + "\"}"); };
    const int64_t before[3] = {reads("primary"), reads(Name(0)), reads(Name(1))};
    for (int i = 0; i < 200; ++i) {
        const HttpResponse r = c.Get(i % 2 ? "/cities/1" : "/cities?limit=5");
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // Shared out between the standbys; the primary took none of them. Each
    // server's own counters say so too (PostgreSQL writes them out within
    // seconds of a backend's last statement).
    EXPECT_EQ(reads("primary"), before[0]);
    const auto scans = [](const std::string& dsn) {
        return std::atoll(PgValue(dsn, "SELECT coalesce(seq_scan, 0) + coalesce(idx_scan, 0) FROM pg_stat_user_tables "
                                       "WHERE relname = 'cities'").c_str());
    };
    EXPECT_TRUE(WaitFor([&] { return scans(standbys_[0]->Dsn()) >= 50 && scans(standbys_[1]->Dsn()) >= 50; }, 20s))
        << scans(standbys_[0]->Dsn()) << " and " << scans(standbys_[1]->Dsn()) << " scans of cities on the standbys";
    EXPECT_LT(scans(primary_->Dsn()), 10) << "scans of cities on the primary";
    EXPECT_EQ(reads(Name(0)) - before[1] + reads(Name(1)) - before[2], 200);
    EXPECT_GT(reads(Name(0)) - before[1], 50);
    EXPECT_GT(reads(Name(1)) - before[2], 50);
    // What the standbys answer is what the primary holds.
    EXPECT_EQ(c.Get("/cities/1").Json().at("data").at("city_name"), "Bandung");
}

// With primary-reads, the primary takes its turn beside the standbys: a
// third of the reads each.
TEST_F(Standbys, ThePrimaryTakesItsTurnWhenAsked) {
    config::Config cfg = WithStandbys();
    cfg.DB.Postgres.PrimaryReads = true;
    InProcess svc(cfg);
    const PgStandby* const both[2] = {standbys_[0].get(), standbys_[1].get()};
    ASSERT_TRUE(WaitFor([&] { return InRotation(svc.Port(), both) == 2; }, 10s));
    HttpClient c(svc.Port());
    const auto reads = [&](const std::string& server) { return Metric(svc.Port(), "portal_db_reads_total{server=\"" + server + "\"}"); };
    const int64_t before[3] = {reads("primary"), reads(Name(0)), reads(Name(1))};
    for (int i = 0; i < 300; ++i) ASSERT_EQ(c.Get("/cities?limit=5").status, 200);
    const int64_t took[3] = {reads("primary") - before[0], reads(Name(0)) - before[1], reads(Name(1)) - before[2]};
    EXPECT_EQ(took[0] + took[1] + took[2], 300);
    for (int64_t n : took) EXPECT_GT(n, 70) << took[0] << " / " << took[1] << " / " << took[2];
}

// A client reads what it wrote, through another instance behind nginx
// (which passes each request to the instance X-Instance names), with the
// token of its write: every time, though the standbys apply what they
// receive a while later. A browser's cookie does the same. Without the
// token, the same reads go to the standbys.
TEST_F(Standbys, ATokenReadsItsWriteThroughAnotherInstance) {
    if (!TestNginx::Installed()) GTEST_SKIP() << "no nginx";
    for (auto& s : standbys_) {
        PgExec(s->Dsn(), "ALTER SYSTEM SET recovery_min_apply_delay = '300ms'");
        PgExec(s->Dsn(), "SELECT pg_reload_conf()");
    }
    const auto a = Service(true), b = Service(true);
    const auto upstream = [](const char* name, uint16_t port) {
        return "  upstream " + std::string(name) + " {\n    server 127.0.0.1:" + std::to_string(port) + ";\n    keepalive 8;\n  }\n";
    };
    TestNginx nginx("  map $http_x_instance $instance {\n    default a;\n    b b;\n  }\n" + upstream("a", a->Port()) +
                        upstream("b", b->Port()),
                    R"(
    location / {
      proxy_pass http://$instance;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      add_header X-Upstream $upstream_addr always;
    })");
    ASSERT_TRUE(nginx.WaitServing()) << nginx.Errors();
    const std::string at_b = "127.0.0.1:" + std::to_string(b->Port());
    constexpr int kThreads = 4, kRounds = 2500;
    std::atomic<int> found{0}, missed{0}, stale{0}, elsewhere{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            HttpClient writer(nginx.Port()), reader(nginx.Port());
            for (int i = 0; i < kRounds; ++i) {
                const std::string name = "c" + std::to_string(t) + "-" + std::to_string(i);
                const HttpResponse w = writer.Send("POST", "/cities", R"({"city_name":")" + name + R"(","prov_id":1})",
                                                   {{"Content-Type", "application/json"}, {"Prefer", "return=representation"}});
                if (w.status != 200) {
                    ++missed;
                    continue;
                }
                const std::string path = "/cities/" + std::to_string(w.Json().at("data").at("id").to_number<int64_t>());
                // Every tenth by the cookie the write set, as a browser sends it back.
                const std::string cookie = w.Header("set-cookie");
                const HttpResponse r =
                    i % 10 ? reader.Send("GET", path, {}, {{"X-Instance", "b"}, {"X-Read-After", w.Header("x-read-after")}})
                           : reader.Send("GET", path, {}, {{"X-Instance", "b"}, {"Cookie", cookie.substr(0, cookie.find(';'))}});
                (r.status == 200 && r.Json().at("data").at("city_name").as_string() == name ? found : missed)++;
                elsewhere += r.Header("x-upstream") != at_b;
                // Every hundredth also without its token: a standby that has not applied it yet answers.
                if (i % 100 == 0 && reader.Send("GET", path, {}, {{"X-Instance", "b"}}).status != 200) ++stale;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(found, kThreads * kRounds);
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(elsewhere, 0) << "reads nginx passed to the writes' instance";
    EXPECT_GT(stale, 0) << "the reads without a token did not go to the standbys";
}

// A standby that goes away under a load of reads fails none of them; it
// leaves the rotation with one entry, comes back with one, and leaves again
// once promoted.
TEST_F(Standbys, AStandbyGoneUnderLoadFailsNoRead) {
    OutputCapture capture;
    InfoEntries info;
    const auto svc = Service();
    Load load(svc->Port(), 4, [](int, int64_t n) {
        LoadRequest q;
        q.target = n % 2 ? "/cities?limit=5" : "/provinces";
        return q;
    });
    ASSERT_TRUE(WaitFor([&] { return load.Count() > 200; }, 20s));
    ASSERT_TRUE(standbys_[1]->Crash());
    const size_t at_crash = load.Count();
    ASSERT_TRUE(WaitFor([&] { return load.Count() > at_crash + 500; }, 20s));
    ASSERT_TRUE(standbys_[1]->Start());
    const PgStandby* const both[2] = {standbys_[0].get(), standbys_[1].get()};
    EXPECT_TRUE(WaitFor([&] { return InRotation(svc->Port(), both) == 2; }, 10s));
    ASSERT_TRUE(standbys_[1]->Promote());
    EXPECT_TRUE(WaitFor([&] { return InRotation(svc->Port(), both) == 1; }, 10s));
    load.Stop();
    size_t failed = 0;
    for (const auto& r : load.Results()) failed += r.status != 200;
    EXPECT_EQ(failed, 0u) << "of " << load.Count();

    const std::string gone = ":" + std::to_string(standbys_[1]->Port());
    int out = 0, in = 0;
    for (const auto& e : JsonLines(capture.Text())) {
        const auto standby = e.find("standby");
        if (standby == e.end() || !std::string_view(standby->value().as_string()).ends_with(gone)) continue;
        const std::string_view message = e.at("message").as_string();
        out += message == "a standby takes no reads";
        in += message == "a standby takes reads";
    }
    EXPECT_EQ(in, 2) << "taken in at the start and when it came back";
    EXPECT_EQ(out, 2) << "gone, then promoted";
}

// PostgreSQL going away under the real binary: stopped and started again
// under load, and killed while creates are in flight. Each test runs a
// cluster of its own, never the shared one.
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <set>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;


// After a failed connect a worker connects again only after its back-off's
// wait, which grows up to this: the service may take that much longer to
// be whole again once the database is back.
constexpr auto kBackoffMax = 1000ms;

// The database's faults are played against the default number of
// connections.
ServerOptions WithDatabase(const std::string& dsn) {
    ServerOptions o;
    o.app = "name = \"portal\"\nproduction = true\n";
    o.rest = "[logger]\nlevel = \"warn\"\n[db.postgres]\ndsn = \"" + dsn +
             "\"\nmigrate = true\nmax-connections = 16\nreconnect-backoff-max-ms = " + std::to_string(kBackoffMax.count()) +
             "\n";
    return o;
}

LoadRequest CreateCity(const std::string& name) {
    LoadRequest q;
    q.method = "POST";
    q.target = "/cities";
    q.content_type = "application/json";
    // The name goes into the JSON unescaped, so it must hold no quote or backslash.
    q.body = R"({"city_name":")" + name + R"(","prov_id":1})";
    return q;
}

// Unique for each pair of thread and sequence number, the dash keeping pairs apart: 1 and 23 give
// "c-1-23", 12 and 3 give "c-12-3". The kill test rebuilds the name from a result to find its row.
std::string CityName(int thread, int64_t seq) { return "c-" + std::to_string(thread) + "-" + std::to_string(seq); }

bool UsesDatabase(const LoadResult& r) { return r.request.target != "/ping"; }

// A failure of a statement that was on its way when its connection went
// (lost, cut, or silent past the time-out): the database may have committed
// it before it died, the answer lost with the connection, so a stored row for
// it is no fault. Any other failure (not connected, refused, an error the
// database answered) stored nothing.
bool InDoubt(const LoadResult& r) {
    // Matched against the error text in the answer's body. A lost-connection message missing from
    // this list would put its create among the plain failures, where a row that was committed
    // after all fails the test.
    for (const char* cut : {"connection to the database lost", "server closed the connection", "could not send data",
                            "could not receive data", "no connection to the server", "did not answer within"})
        if (r.body.find(cut) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(FaultDatabase, StoppedUnderLoadAnswers500AndRecoversWithoutRestart) {
    PgCluster pg;
    ServerProcess srv(kServerBinary, WithDatabase(pg.Dsn()));
    ASSERT_TRUE(srv.WaitServing()) << srv.Proc().Stderr();
    ASSERT_TRUE(WaitFor([&] { return HttpClient(srv.Port()).Get("/cities").status == 200; }, 15s));

    Load load(srv.Port(), 6, [](int t, int64_t n) {
        LoadRequest q;
        if (n % 3 == 1) q.target = "/ping";
        if (n % 3 == 0) q.target = "/cities?limit=5";
        if (n % 3 == 2) q = CreateCity(CityName(t, n));
        if (n % 7 == 0) q.fresh_connection = true;
        return q;
    });
    ASSERT_TRUE(WaitFor([&] { return load.Count() > 300; }, 20s));

    ASSERT_TRUE(pg.Stop());
    const auto stopped = Clock::now();
    std::this_thread::sleep_for(1500ms);
    const auto restarting = Clock::now();
    ASSERT_TRUE(pg.Start());
    const auto up = Clock::now();
    // How soon it recovers is a figure (printed below), not a bound: each
    // worker connects again after its back-off (at most kBackoffMax). So the
    // load goes on until a second's worth of requests has followed the first
    // success after the return and the longest wait, or the wait below gives up.
    auto recovered = [&] {
        std::optional<Clock::time_point> first_ok;
        for (const auto& r : load.Results()) {
            if (UsesDatabase(r) && r.sent > up && r.status == 200) first_ok = std::min(first_ok.value_or(r.answered), r.answered);
        }
        return first_ok && Clock::now() > *first_ok + kBackoffMax + 1s;
    };
    WaitFor(recovered, 60s);
    load.Stop();
    EXPECT_TRUE(srv.Alive());

    size_t down = 0, after = 0, lost = 0;
    Clock::time_point first_ok_after_return = Clock::time_point::max();
    for (const auto& r : load.Results()) {
        if (r.status == 0) ++lost;
        EXPECT_TRUE(r.status == 200 || r.status == 500) << r.request.target << " " << r.status << " " << r.body;
        if (!UsesDatabase(r)) {
            EXPECT_EQ(r.status, 200) << "ping failed while the database was away";
            continue;
        }
        if (r.sent > stopped && r.answered < restarting) {
            ++down;
            EXPECT_EQ(r.status, 500) << r.request.target << " answered while the database was down: " << r.body;
        }
        if (r.sent > up && r.status == 200) first_ok_after_return = std::min(first_ok_after_return, r.answered);
    }
    ASSERT_NE(first_ok_after_return, Clock::time_point::max()) << "no request succeeded after the database's return";
    // Once one request has reconnected, every one sent after the longest
    // wait of the back-off (each worker keeps its own) works again.
    for (const auto& r : load.Results()) {
        if (!UsesDatabase(r) || r.sent <= first_ok_after_return + kBackoffMax) continue;
        ++after;
        EXPECT_EQ(r.status, 200) << r.request.target << " still failing after a success following the return: " << r.body;
    }
    EXPECT_EQ(lost, 0u) << "requests without an answer";
    EXPECT_GT(down, 10u);
    EXPECT_GT(after, 10u);
    std::printf("[ figures ] database stopped under load: %zu requests, %zu failed while down, %zu after the return, "
                "first success %lld ms after the return, lost %zu\n",
                load.Count(), down, after,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(first_ok_after_return - up).count()),
                lost);
}

TEST(FaultDatabase, KilledMidTransactionKeepsExactlyTheCreatesAnswered200) {
    PgCluster pg;
    ServerProcess srv(kServerBinary, WithDatabase(pg.Dsn()));
    ASSERT_TRUE(srv.WaitServing()) << srv.Proc().Stderr();
    ASSERT_TRUE(WaitFor([&] { return HttpClient(srv.Port()).Get("/cities").status == 200; }, 15s));

    Load load(srv.Port(), 8, [](int t, int64_t n) { return CreateCity(CityName(t, n)); });
    ASSERT_TRUE(WaitFor([&] { return load.Count() > 400; }, 30s));
    const int postmaster = pg.PostmasterPid();
    // Must hold before the kill: a pid of 0 would signal the test's own process group, and -1
    // every process it may signal.
    ASSERT_GT(postmaster, 0);
    ASSERT_EQ(::kill(postmaster, SIGKILL), 0);
    std::this_thread::sleep_for(1s);
    // The load ends before the cluster is started again, so no create of its own can reach the new
    // server and the rows read below stem from before the kill.
    load.Stop();
    EXPECT_TRUE(srv.Alive());

    ASSERT_TRUE(pg.Start());
    // A multiset, so that a create stored twice shows as a count of 2.
    std::multiset<std::string> stored;
    for (const auto& row : PgQuery(pg.Dsn(), "SELECT city_name FROM cities")) stored.insert(row[0].value_or(""));

    std::set<std::string> ok, failed, doubt;
    size_t lost = 0;
    for (const auto& r : load.Results()) {
        const std::string name = CityName(r.thread, r.seq);
        // Any status besides 200 and 500 counts as lost, not just a missing answer.
        if (r.status == 200) ok.insert(name);
        else if (r.status == 500) (InDoubt(r) ? doubt : failed).insert(name);
        else ++lost;
    }
    EXPECT_EQ(lost, 0u) << "creates without an answer";
    EXPECT_GT(failed.size() + doubt.size(), 0u) << "the kill met no create in flight";
    for (const auto& name : ok) EXPECT_EQ(stored.count(name), 1u) << name << " was answered 200";
    for (const auto& name : failed) EXPECT_EQ(stored.count(name), 0u) << name << " was answered 500 before it was sent";
    size_t doubt_stored = 0;
    for (const auto& name : doubt) {
        EXPECT_LE(stored.count(name), 1u) << name << " stored twice";
        doubt_stored += stored.count(name);
    }
    // Catches rows under names the checks above never look up: with 400 answered 200 and 2 of 5
    // doubtful ones stored, the table must hold exactly 402.
    EXPECT_EQ(stored.size(), ok.size() + doubt_stored) << "rows that no answer accounts for";

    // The service goes on with the restarted cluster.
    HttpClient c(srv.Port());
    // Each try may add another "after" row, so this has to come after the stored names are read.
    EXPECT_TRUE(WaitFor([&] { return c.Json("POST", "/cities", R"({"city_name":"after","prov_id":1})").status == 200; }, 5s));
    EXPECT_TRUE(srv.Alive());
    std::printf("[ figures ] database killed mid-transaction: %zu creates answered 200 (all stored), %zu answered 500 "
                "before they were sent (none stored), %zu on their way when the connection went (%zu of them stored), "
                "lost %zu\n",
                ok.size(), failed.size(), doubt.size(), doubt_stored, lost);
}

// An idle service whose database stops and comes back writes one entry to
// the statement log when it goes (naming where it was) and one when it is
// back: neither its workers' connects nor its background statements (the
// counts folded every 50 ms) write one each.
TEST(FaultDatabase, AnOutageIsOneEntryWhenItBeginsAndOneWhenItEnds) {
    PgCluster pg;
    ServerOptions o = WithDatabase(pg.Dsn());
    o.rest.replace(o.rest.find("\"warn\""), 6, "\"info\"");
    ServerProcess srv(kServerBinary, o);
    ASSERT_TRUE(srv.WaitStarted()) << srv.Proc().Stderr();
    const auto entries = [&](const std::string& what) {
        const std::string out = srv.Proc().Stdout();
        size_t n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
        return n;
    };
    const std::string failed = "[error] failed to connect to the database";

    ASSERT_TRUE(pg.Stop());
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(HttpClient(srv.Port()).Get("/cities/1").status, 500);
    EXPECT_EQ(entries(failed), 1u) << srv.Proc().Stdout();
    EXPECT_EQ(entries("the database at 127.0.0.1:" + std::to_string(pg.Port()) + " cannot be reached"), 1u);

    ASSERT_TRUE(pg.Start());
    EXPECT_TRUE(WaitFor([&] { return HttpClient(srv.Port()).Get("/cities").status == 200; }, 2s + kBackoffMax));
    EXPECT_TRUE(WaitFor([&] { return entries("answers again") == 1; }, 2s)) << srv.Proc().Stdout();
    EXPECT_EQ(entries(failed), 1u) << srv.Proc().Stdout();
    EXPECT_TRUE(srv.Alive());
}

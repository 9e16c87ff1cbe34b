// SIGTERM to the real binary under load: requests in progress complete, new
// connections are refused, and the process ends with 0 within the stop limit.
#include "tests/support/support.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <set>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;


// Holds a lock on a table from a connection of its own until released.
class TableLock {
public:
    TableLock(const std::string& dsn, const std::string& table) : conn_(PQconnectdb(dsn.c_str())) {
        Run("BEGIN");
        Run("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
    }
    ~TableLock() {
        Release();
        PQfinish(conn_);
    }
    void Release() {
        if (held_) Run("COMMIT");
        held_ = false;
    }

private:
    void Run(const std::string& sql) { PQclear(PQexec(conn_, sql.c_str())); }
    PGconn* conn_;
    bool held_ = true;
};

}  // namespace

TEST(FaultShutdown, SigtermDuringLoadFinishesWhatIsInProgressAndExitsZero) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    ServerOptions o;
    o.app = "name = \"portal\"\nproduction = true\n";
    o.rest = "[logger]\nlevel = \"info\"\ntime-format = \"UNIXMS\"\n[db.postgres]\ndsn = \"" + dsn +
             "\"\nmigrate = true\n[metrics]\nenable = true\n";
    ServerProcess srv(kServerBinary, o);
    ASSERT_TRUE(srv.WaitStarted()) << srv.Proc().Stderr();

    // Steady load of reads, creates and pings over kept-alive and fresh connections.
    Load load(srv.Port(), 6, [](int t, int64_t n) {
        LoadRequest q;
        switch (n % 3) {
            case 0: q.target = "/ping"; break;
            case 1: q.target = "/districts?limit=2"; break;
            case 2:
                q.method = "POST";
                q.target = "/districts";
                q.content_type = "application/json";
                q.body = R"({"dis_nam":"d-)" + std::to_string(t) + "-" + std::to_string(n) + R"(","city_id":1})";
                break;
        }
        q.fresh_connection = n % 5 == 0;
        return q;
    });
    ASSERT_TRUE(WaitFor([&] { return load.Count() > 300; }, 20s));

    // Requests certainly in progress: reads of a table someone else has locked.
    TableLock lock(dsn, "cities");
    constexpr int kInProgress = 8;
    std::vector<std::future<HttpResponse>> in_progress;
    for (int i = 0; i < kInProgress; ++i)
        in_progress.push_back(std::async(std::launch::async, [&] { return HttpClient(srv.Port()).Get("/cities"); }));
    ASSERT_TRUE(WaitFor([&] { return PgValue(dsn, "SELECT count(*) FROM pg_locks WHERE NOT granted") != "0"; }, 10s));
    // Every one of them has reached the service: the requests in flight stay
    // above them and the scrape (the load's own come and go beside them).
    const auto in_flight = [&] {
        const std::string page = HttpClient(srv.Port()).Get("/metrics").body;
        const size_t at = page.find("\nportal_http_requests_in_flight ");
        return at == std::string::npos ? 0 : std::atoi(page.c_str() + at + 32);
    };
    ASSERT_TRUE(WaitFor(
        [&] {
            int least = in_flight();
            for (int i = 0; i < 4; ++i) {
                std::this_thread::sleep_for(50ms);
                least = std::min(least, in_flight());
            }
            return least > kInProgress;
        },
        10s));

    const auto term = Clock::now();
    srv.Proc().Signal(SIGTERM);
    // New connections are refused while the requests in progress still run.
    EXPECT_TRUE(WaitFor(
        [&] {
            const int fd = ConnectTo(srv.Port());
            if (fd >= 0) ::close(fd);
            return fd < 0;
        },
        5s))
        << srv.Proc().Stderr();
    const auto refused = Clock::now();
    // The stop waits for them as long as they take.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(srv.Alive()) << "ended before the requests in progress were answered";
    for (auto& f : in_progress) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);

    lock.Release();
    for (auto& f : in_progress) {
        const HttpResponse r = f.get();
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_NE(r.body.find("Cities list successfully retrieved"), std::string::npos);
    }
    const auto status = srv.Proc().Wait(20s);
    const auto ended = Clock::now();
    load.Stop();
    EXPECT_EQ(status, 0) << srv.Proc().Stderr();
    EXPECT_LT(ended - term, 15s) << "the stop ran over its limit";

    // Nothing the service did went unanswered: every create it stored was
    // answered 200, and none answered otherwise was stored.
    std::set<std::string> ok;
    size_t answered = 0, unanswered_after_term = 0, unanswered_before_term = 0;
    for (const auto& r : load.Results()) {
        if (r.status != 0) {
            ++answered;
            EXPECT_EQ(r.status, 200) << r.request.method << " " << r.request.target << ": " << r.body;
        } else if (r.sent < term) {
            ++unanswered_before_term;
        } else {
            ++unanswered_after_term;
        }
        if (r.request.method == "POST" && r.status == 200) ok.insert(r.request.body);
    }
    EXPECT_EQ(unanswered_before_term, 0u);
    std::set<std::string> stored;
    for (const auto& row : PgQuery(dsn, "SELECT dis_nam, city_id FROM districts"))
        stored.insert(R"({"dis_nam":")" + row[0].value_or("") + R"(","city_id":)" + row[1].value_or("") + "}");
    EXPECT_EQ(stored, ok);

    const std::string err = srv.Proc().Stderr();
    EXPECT_NE(err.find("Shutting down the app..."), std::string::npos);
    EXPECT_NE(err.find("portal was successful shutdown."), std::string::npos);
    std::printf("[ figures ] SIGTERM under load: %zu answered, %d in progress completed with 200, %zu refused after the "
                "signal, lost 0 of %zu stored creates; refused new connections after %lld ms, exited after %lld ms\n",
                answered, kInProgress, unanswered_after_term, stored.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(refused - term).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ended - term).count()));
}

// Clients still sending their requests (a body shorter than its length, a
// head that never ends) get a short grace when the stop comes and are then
// closed: the process ends with 0 well within the stop limit, the database
// shut down and the farewell written.
TEST(FaultShutdown, SigtermWithClientsStillSendingEndsCleanly) {
    REQUIRE_PG();
    ServerOptions o;
    o.app = "name = \"portal\"\nproduction = true\n";
    o.rest = "[logger]\nlevel = \"info\"\n[db.postgres]\ndsn = \"" + CreateDatabase() + "\"\n";
    ServerProcess srv(kServerBinary, o);
    ASSERT_TRUE(srv.WaitStarted()) << srv.Proc().Stderr();

    const std::string sends[] = {
        "POST /cities HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"city_na",
        "GET /ping HTTP/1.1\r\nX-Slow: aaaa",
        "",  // idle, never sent anything
    };
    std::vector<int> fds;
    for (const auto& bytes : sends) {
        const int fd = ConnectTo(srv.Port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, bytes));
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);

    const auto term = Clock::now();
    srv.Proc().Signal(SIGTERM);
    const auto status = srv.Proc().Wait(10s);
    const auto took = Clock::now() - term;
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(status, 0) << srv.Proc().Stderr();
    EXPECT_LT(took, 5s);
    const std::string err = srv.Proc().Stderr();
    for (const char* line : {"Shutdown the database succesfully!", "portal was successful shutdown.", "see you again"})
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    EXPECT_EQ(err.find("stop failed"), std::string::npos) << err;
    std::printf("[ figures ] SIGTERM with three clients still sending: exited %d after %lld ms\n", status.value_or(-1),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

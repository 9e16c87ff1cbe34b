// PostgreSQL failing over under the real binary: a primary with a
// synchronous streaming standby, both in the connection string; the primary
// goes away in the middle of a load of creates and reads and the standby is
// promoted. The service must follow without a restart, fail only what was
// in flight when the primary went, and lose no create it acknowledged.
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <set>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;


bool IsCreate(const LoadResult& r) { return r.request.method == "POST"; }

std::string NameOf(const LoadResult& r) {
    const std::string& b = r.request.body;
    const size_t start = b.find(":\"") + 2;
    return b.substr(start, b.find('"', start) - start);
}

LoadRequest Next(int thread, int64_t seq) {
    LoadRequest q;
    if (seq % 2 == 0) {
        q.target = "/cities?limit=5";
        return q;
    }
    q.method = "POST";
    q.target = "/cities";
    q.content_type = "application/json";
    q.body = R"({"city_name":"f-)" + std::to_string(thread) + "-" + std::to_string(seq) + R"(","prov_id":1})";
    return q;
}

}  // namespace

TEST(Failover, ThePoolFollowsThePromotedStandbyLosingNoAcknowledgedCreate) {
    PgCluster primary;
    PgStandby standby(primary);
    ServerOptions o;
    o.app = "name = \"portal\"\nproduction = true\n";
    o.rest = "[logger]\nlevel = \"warn\"\n[db.postgres]\ndsn = \"host=127.0.0.1,127.0.0.1 port=" +
             std::to_string(primary.Port()) + "," + std::to_string(standby.Port()) +
             " user=postgres dbname=portal sslmode=disable target_session_attrs=read-write\"\n"
             "migrate = true\nreconnect-wait = 30\n";
    ServerProcess srv(kServerBinary, o);
    ASSERT_TRUE(srv.WaitServing()) << srv.Proc().Stderr();
    ASSERT_TRUE(WaitFor([&] { return HttpClient(srv.Port()).Get("/cities").status == 200; }, 15s));

    Load load(srv.Port(), 6, Next);
    ASSERT_TRUE(WaitFor([&] { return load.Count() > 300; }, 30s));
    const auto going = Clock::now();
    ASSERT_TRUE(primary.Crash());  // returns once its processes are gone
    const auto crashed = Clock::now();
    ASSERT_TRUE(standby.Promote());
    Clock::time_point first_after = Clock::time_point::max();
    const auto created_after = [&] {
        for (const auto& r : load.Results())
            if (IsCreate(r) && r.sent > crashed && r.status == 200) first_after = std::min(first_after, r.sent);
        return first_after != Clock::time_point::max();
    };
    EXPECT_TRUE(WaitFor(created_after, 30s)) << "no create served by the new primary";
    std::this_thread::sleep_for(1s);
    load.Stop();
    EXPECT_TRUE(srv.Alive());

    std::set<std::string> acknowledged;
    size_t failed = 0;
    for (const auto& r : load.Results()) {
        if (r.status == 200) {
            if (IsCreate(r)) acknowledged.insert(NameOf(r));
            continue;
        }
        ++failed;
        EXPECT_EQ(r.status, 500) << r.request.target << " " << r.body;
        // Only what was in flight while the primary went may fail.
        EXPECT_LT(r.sent, crashed) << r.request.method << " " << r.request.target
                                   << " failed though it was sent after the primary had gone: " << r.body;
        EXPECT_GT(r.answered, going) << r.request.method << " " << r.request.target << " failed before the primary went";
    }
    std::set<std::string> stored;
    for (const auto& row : PgQuery(standby.Dsn(), "SELECT city_name FROM cities")) stored.insert(*row[0]);
    for (const auto& name : acknowledged) EXPECT_TRUE(stored.count(name)) << name << " was acknowledged and is lost";
    EXPECT_EQ(PgValue(standby.Dsn(), "SELECT count(*) FROM (SELECT city_name FROM cities GROUP BY 1 HAVING count(*) > 1) d"),
              "0");
    EXPECT_GT(acknowledged.size(), 100u);
    std::cout << "failover: " << acknowledged.size() << " creates acknowledged, " << failed
              << " requests failed while the primary went ("
              << std::chrono::duration_cast<std::chrono::milliseconds>(crashed - going).count()
              << " ms), the first create on the new primary sent "
              << std::chrono::duration_cast<std::chrono::milliseconds>(first_after - crashed).count()
              << " ms after the primary went\n";
}

// The pool against a database that goes away (its connects back off, and
// the outage is two entries of the statement log), and streamed statements
// on connections of their own.
#include "platform/core/runtime.hpp"
#include "platform/pg/pg.hpp"
#include "tests/support/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <optional>
#include <regex>

using namespace testing_support;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using platform::pg::Pool;
using platform::pg::Statement;

namespace {

constexpr const char* kConnectFailed = "failed to connect to the database";

std::string WithPort(const std::string& dsn, int port) { return dsn + " port=" + std::to_string(port); }

// The port of a key/value connection string.
int PortOf(const std::string& dsn) {
    const size_t at = dsn.rfind("port=");
    return std::stoi(dsn.substr(at + 5));
}

// Runs `work` on worker `w` and waits for its result.
template <class T>
T On(platform::Runtime& rt, size_t w, asio::awaitable<T> work) {
    return asio::co_spawn(rt.Context(w), std::move(work), asio::use_future).get();
}

asio::awaitable<std::string> One(Pool& pool, const Statement& s) {
    auto [rows, err] = co_await pool.Exec(s, {});
    co_return err ? "error: " + err.Text() : std::string(rows.Text(0, 0));
}

// Statements one after the other on a worker until `until`.
struct Tally {
    size_t ok = 0, refused = 0;
    std::vector<std::string> other;
};
asio::awaitable<Tally> OneAfterAnother(Pool& pool, const Statement& s, Clock::time_point until) {
    Tally t;
    while (Clock::now() < until) {
        auto [rows, err] = co_await pool.Exec(s, {});
        if (!err) {
            ++t.ok;
        } else if (err.Text() == kConnectFailed) {
            ++t.refused;
        } else {
            t.other.push_back(err.Text());
        }
        // A statement refused at once does not wait: let the worker's other work run.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_return t;
}

// The most connects a worker's back-off lets it begin within `span` of its
// first failure.
size_t MostConnects(const platform::pg::Options& o, Clock::duration span) {
    size_t n = 1;
    Clock::duration step = o.reconnect_backoff, waited = step;
    while (waited <= span) {
        ++n;
        step = std::min<Clock::duration>(step * 2, o.reconnect_backoff_max);
        waited += step;
    }
    return n;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// While the database takes no connections, a worker connects again only at
// the back-off's pace (50 ms doubling up to 5 s), and every statement
// meanwhile fails at once with the answer of a failed connect. The statement
// log has one entry when the database goes, naming where (never the
// password), and one when it is back, with the statements refused between.
TEST(DatabaseOutage, ConnectsBackOffAndTheOutageIsOneEntryEachWay) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    Relay relay(PortOf(dsn));
    constexpr size_t kWorkers = 2;
    platform::Runtime rt(kWorkers);
    const platform::pg::Options options;
    auto [opened, err] = Pool::Open(WithPort(dsn, relay.Port()) + " password=pool-test-secret", &rt, options);
    const auto pool = opened;  // a lambda may not name a structured binding (clang 14)
    ASSERT_FALSE(err) << err.Text();
    const Statement one{"one", "SELECT 1::text", {}};
    for (size_t w = 0; w < kWorkers; ++w) ASSERT_EQ(On(rt, w, One(*pool, one)), "1");

    OutputCapture log(STDOUT_FILENO);
    relay.Refuse();
    const auto down = Clock::now();
    std::vector<std::future<Tally>> loops;
    for (size_t w = 0; w < kWorkers; ++w)
        loops.push_back(asio::co_spawn(rt.Context(w), OneAfterAnother(*pool, one, down + std::chrono::seconds(2)),
                                       asio::use_future));
    Tally all;
    for (auto& f : loops) {
        Tally t = f.get();
        all.ok += t.ok;
        all.refused += t.refused;
        all.other.insert(all.other.end(), t.other.begin(), t.other.end());
    }
    const auto span = Clock::now() - down;
    const uint64_t connects = relay.Refused();
    EXPECT_EQ(all.ok, 0u);
    EXPECT_GT(all.refused, 1000u);
    // Only a statement sent on a connection as the database went fails otherwise.
    EXPECT_LE(all.other.size(), kWorkers * options.connections_per_worker);
    // libpq may make two of its own for one connect.
    EXPECT_LE(connects, 2 * kWorkers * MostConnects(options, span)) << all.refused << " statements";

    relay.Release();
    for (size_t w = 0; w < kWorkers; ++w) {
        EXPECT_TRUE(WaitFor([&] { return On(rt, w, One(*pool, one)) == "1"; }, 2 * options.reconnect_backoff_max));
    }
    const std::string text = log.Text();
    log.Restore();
    EXPECT_EQ(Count(text, "cannot be reached"), 1u) << text;
    EXPECT_EQ(Count(text, "answers again"), 1u) << text;
    EXPECT_NE(text.find("the database at 127.0.0.1:" + std::to_string(relay.Port()) + " cannot be reached"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("pool-test-secret"), std::string::npos) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("answers again after [0-9.]+s; ([0-9]+) statements were refused")))
        << text;
    EXPECT_GE(std::stoull(m[1]), all.refused);
    std::printf("[ figures ] database taking no connections for %lld ms: %zu statements refused, %llu connects\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()), all.refused,
                static_cast<unsigned long long>(connects));
    pool->Close();
    rt.Stop();
}

// A streamed statement runs on a connection of its own: while its reader
// takes nothing (the rows wait up to their bound, the connection reads no
// more), the worker's other statements go on, on its one connection for
// statements. A second stream finds the one connection for streams taken
// and fails at once; once the first is let go, the next has it. The
// statements that go with a stream (a list's count) run beside it, on the
// connections for statements: one that fails and is sent again waits
// behind no row of the stream.
TEST(DatabaseStreams, AStreamHoldsOnlyAConnectionOfItsOwn) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    platform::Runtime rt(1);
    platform::pg::Options options;
    options.connections_per_worker = 1;
    options.stream_connections = 1;
    auto [opened, err] = Pool::Open(dsn, &rt, options);
    const auto pool = opened;  // a lambda may not name a structured binding (clang 14)
    ASSERT_FALSE(err) << err.Text();
    constexpr int kRows = 200000;
    const Statement many{"many", "SELECT repeat('x', 100) FROM generate_series(1, " + std::to_string(kRows) + ")", {}};
    const Statement one{"one", "SELECT 1::text", {}};

    // The stream is held here, on the worker, between the steps.
    std::optional<platform::pg::RowStream> held;
    const auto begin = [&]() -> asio::awaitable<std::string> {
        auto [before, rows] = co_await pool->Stream({}, many, {});
        auto [batch, e] = co_await rows.Next();
        if (e) co_return "error: " + e.Text();
        held.emplace(std::move(rows));
        co_return "rows";
    };
    ASSERT_EQ(On(rt, 0, begin()), "rows");

    auto other = asio::co_spawn(rt.Context(0), One(*pool, one), asio::use_future);
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waits behind the stream";
    EXPECT_EQ(other.get(), "1");

    auto second = asio::co_spawn(rt.Context(0), begin(), asio::use_future);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waits behind the stream";
    EXPECT_EQ(second.get(), "error: every database connection for streamed lists is in use");

    On(rt, 0, [&]() -> asio::awaitable<int> {
        held.reset();
        co_return 0;
    }());
    const auto whole = [&]() -> asio::awaitable<std::string> {
        auto [before, rows] = co_await pool->Stream({}, many, {});
        int64_t n = 0;
        for (;;) {
            auto [batch, e] = co_await rows.Next();
            if (e) co_return "error: " + e.Text();
            if (batch.empty()) co_return std::to_string(n);
            for (const auto& r : batch) n += r.Count();
        }
    };
    std::string got;
    EXPECT_TRUE(WaitFor([&] { return (got = On(rt, 0, whole())) == std::to_string(kRows); }, std::chrono::seconds(10)))
        << got;

    // A statement that goes with the stream and fails (a read whose prepare
    // fails is sent again alone) waits behind none of its rows, which nobody
    // takes before it is done.
    const Statement missing{"missing", "SELECT count(*)::text FROM no_such_table", {}};
    const auto after_failure = [&]() -> asio::awaitable<std::string> {
        std::vector<std::pair<const Statement*, platform::pg::Params>> before;
        before.emplace_back(&missing, platform::pg::Params());
        auto [results, rows] = co_await pool->Stream(std::move(before), many, {});
        std::string out = results[0].second ? "failed" : "counted";
        int64_t n = 0;
        for (;;) {
            auto [batch, e] = co_await rows.Next();
            if (e) co_return out + ", error: " + e.Text();
            if (batch.empty()) co_return out + ", " + std::to_string(n);
            for (const auto& r : batch) n += r.Count();
        }
    };
    auto failed = asio::co_spawn(rt.Context(0), after_failure(), asio::use_future);
    ASSERT_EQ(failed.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the stream waits for itself";
    EXPECT_EQ(failed.get(), "failed, " + std::to_string(kRows));
    pool->Close();
    rt.Stop();
}

// With a reconnect wait, a stream that finds no connection it can open
// waits for the database like any statement (a fail-over, a restart), at
// the back-off's pace, rather than failing at once.
TEST(DatabaseStreams, AStreamWaitsForTheDatabaseWithinTheReconnectWait) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    Relay relay(PortOf(dsn));
    platform::Runtime rt(1);
    platform::pg::Options options;
    options.reconnect_wait = std::chrono::seconds(10);
    auto [opened, err] = Pool::Open(WithPort(dsn, relay.Port()), &rt, options);
    const auto pool = opened;  // a lambda may not name a structured binding (clang 14)
    ASSERT_FALSE(err) << err.Text();
    const Statement few{"few", "SELECT g::text FROM generate_series(1, 3) g", {}};
    relay.Refuse();
    // Named: the coroutine reads its captures through the lambda, which must outlive it.
    const auto read = [&]() -> asio::awaitable<std::string> {
        auto [before, stream] = co_await pool->Stream({}, few, {});
        std::string out;
        for (;;) {
            auto [batch, e] = co_await stream.Next();
            if (e) co_return "error: " + e.Text();
            if (batch.empty()) co_return out;
            for (const auto& r : batch) out += std::string(r.Text(0, 0));
        }
    };
    auto rows = asio::co_spawn(rt.Context(0), read(), asio::use_future);
    ASSERT_TRUE(WaitFor([&] { return relay.Refused() >= 2; }, std::chrono::seconds(5)));
    relay.Release();
    ASSERT_EQ(rows.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(rows.get(), "123");
    pool->Close();
    rt.Stop();
}

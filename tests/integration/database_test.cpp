// Migration, seeding, a database that comes and goes, and connections to
// servers that answer late, never, or with columns of another type.
#include "app/database/database.hpp"
#include "app/database/seeds/master_statuses.hpp"
#include "platform/core/runtime.hpp"
#include "platform/pg/pg.hpp"
#include "tests/support/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

using namespace testing_support;

namespace {

std::string Schema(const std::string& dsn) {
    std::string out;
    for (const auto& row : PgQuery(dsn,
                                   "SELECT table_name, column_name, udt_name, coalesce(column_default, ''), is_nullable "
                                   "FROM information_schema.columns WHERE table_schema = 'public' "
                                   "ORDER BY table_name, ordinal_position")) {
        for (const auto& v : row) out += (v ? *v : "NULL") + "|";
        out += "\n";
    }
    return out;
}

std::unique_ptr<InProcess> Start(const std::string& dsn, std::vector<std::string> args) {
    return std::make_unique<InProcess>(TestConfig(dsn), std::move(args));
}

// The value of `key` in a key/value connection string (the last one given).
std::string Setting(const std::string& dsn, const std::string& key) {
    const size_t at = dsn.rfind(key + "=");
    if (at == std::string::npos) return {};
    const size_t from = at + key.size() + 1;
    return dsn.substr(from, dsn.find(' ', from) - from);
}

// Runs one statement through the pool on its worker: the first value read,
// or "error: <text>".
std::string RunOne(platform::Runtime& rt, platform::pg::Pool& pool, const platform::pg::Statement& stmt) {
    auto [rows, err] = boost::asio::co_spawn(rt.Context(0), pool.Exec(stmt, {}), boost::asio::use_future).get();
    if (err) return "error: " + err.Text();
    return rows.Count() ? std::string(rows.Text(0, 0)) : std::string();
}

// The backends serving a database, stopped with SIGSTOP until Resume (or
// the end of the scope): a peer that keeps its connections open and never
// answers.
class StoppedBackends {
public:
    explicit StoppedBackends(const std::string& dsn) {
        for (const auto& row : PgQuery(dsn, "SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                                            "AND backend_type = 'client backend' AND pid <> pg_backend_pid()")) {
            pids_.push_back(std::stoi(*row[0]));
            ::kill(pids_.back(), SIGSTOP);
        }
    }
    ~StoppedBackends() { Resume(); }
    void Resume() {
        for (int pid : pids_) ::kill(pid, SIGCONT);
        pids_.clear();
    }
    size_t Count() const { return pids_.size(); }

private:
    std::vector<int> pids_;
};

}  // namespace

TEST(Migration, CreatesTheNineteenTablesAndIsAdditive) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    Start(dsn, {"-migrate"});

    const auto tables = PgQuery(dsn, "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' ORDER BY 1");
    std::vector<std::string> names;
    for (const auto& t : tables) names.push_back(*t[0]);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "article_categories", "article_category_details", "article_files", "articles", "cities",
                         "districts", "magazine_files", "magazines", "master_menus", "master_modules", "master_statuses",
                         "ppid_data_categories", "ppid_data_files", "ppid_datas", "provinces", "user_levels",
                         "user_role_accesses", "user_roles", "users"}));

    // Column types, keys and defaults, on two tables that show every kind.
    EXPECT_EQ(PgQuery(dsn, "SELECT string_agg(column_name || ':' || udt_name || ':' || coalesce(column_default, '-'), ' ' "
                           "ORDER BY ordinal_position) FROM information_schema.columns WHERE table_name = 'magazines' "
                           "AND table_schema = 'public'")[0][0],
              "id:int8:nextval('magazines_id_seq'::regclass) title:varchar:- description:varchar:- thumbnail_path:varchar:- "
              "thumbnail_url:varchar:- page_url:varchar:- created_by_id:int4:- status_id:int4:- is_publish:bool:- "
              "published_at:timestamp:- is_active:bool:- created_at:timestamptz:now() updated_at:timestamptz:now()");
    EXPECT_EQ(PgQuery(dsn, "SELECT string_agg(column_name || ':' || udt_name, ' ' ORDER BY ordinal_position) "
                           "FROM information_schema.columns WHERE table_name = 'cities' AND table_schema = 'public'")[0][0],
              "id:int8 city_name:varchar prov_id:int4");
    EXPECT_EQ(PgValue(dsn, "SELECT count(*) FROM information_schema.table_constraints WHERE constraint_type = 'PRIMARY KEY' "
                           "AND table_schema = 'public'"),
              "19");
    // The keys' indexes, those lists filter and order by, and those the
    // relations are read through.
    const auto indexes = [&] {
        return PgValue(dsn, "SELECT count(*) || ': ' || string_agg(indexdef, '; ' ORDER BY indexname) FILTER "
                            "(WHERE indexname NOT LIKE '%pkey') FROM pg_indexes WHERE schemaname = 'public'");
    };
    const std::string want_indexes =
        "35: CREATE INDEX article_categories_parent_id_idx ON public.article_categories USING btree (parent_id); "
        "CREATE INDEX article_category_details_article_id_category_id_idx ON public.article_category_details USING btree (article_id, category_id); "
        "CREATE INDEX article_category_details_category_id_article_id_idx ON public.article_category_details USING btree (category_id, article_id); "
        "CREATE INDEX article_files_article_id_idx ON public.article_files USING btree (article_id); "
        "CREATE INDEX articles_is_publish_published_at_idx ON public.articles USING btree (is_publish, published_at); "
        "CREATE INDEX cities_prov_id_idx ON public.cities USING btree (prov_id); "
        "CREATE INDEX districts_city_id_idx ON public.districts USING btree (city_id); "
        "CREATE INDEX magazine_files_magazine_id_idx ON public.magazine_files USING btree (magazine_id); "
        "CREATE INDEX master_menus_module_id_idx ON public.master_menus USING btree (module_id); "
        "CREATE INDEX master_menus_parent_menu_id_idx ON public.master_menus USING btree (parent_menu_id); "
        "CREATE INDEX ppid_data_files_ppid_data_id_idx ON public.ppid_data_files USING btree (ppid_data_id); "
        "CREATE INDEX user_levels_parent_level_id_idx ON public.user_levels USING btree (parent_level_id); "
        "CREATE INDEX user_role_accesses_menu_id_user_role_id_idx ON public.user_role_accesses USING btree (menu_id, user_role_id); "
        "CREATE INDEX user_role_accesses_user_role_id_menu_id_idx ON public.user_role_accesses USING btree (user_role_id, menu_id); "
        "CREATE INDEX users_user_levels_id_idx ON public.users USING btree (user_levels_id); "
        "CREATE INDEX users_user_role_id_idx ON public.users USING btree (user_role_id)";
    EXPECT_EQ(indexes(), want_indexes);

    // A second run changes nothing and keeps the rows.
    PgExec(dsn, "INSERT INTO cities (city_name, prov_id) VALUES ('Bandung', 32)");
    const std::string before = Schema(dsn);
    Start(dsn, {"-migrate"});
    EXPECT_EQ(Schema(dsn), before);
    EXPECT_EQ(PgValue(dsn, "SELECT city_name FROM cities"), "Bandung");

    // A missing column comes back, a column of another type is changed, rows stay.
    PgExec(dsn, "ALTER TABLE cities DROP COLUMN prov_id");
    PgExec(dsn, "ALTER TABLE districts ALTER COLUMN city_id TYPE bigint");
    PgExec(dsn, "ALTER TABLE provinces ALTER COLUMN prov_name TYPE varchar(10)");
    PgExec(dsn, "INSERT INTO districts (dis_nam, city_id) VALUES ('Coblong', 5)");
    Start(dsn, {"-migrate"});
    EXPECT_EQ(Schema(dsn), before);
    EXPECT_EQ(indexes(), want_indexes);  // the index of the dropped column too
    EXPECT_EQ(PgValue(dsn, "SELECT city_name FROM cities"), "Bandung");
    EXPECT_EQ(PgValue(dsn, "SELECT city_id FROM districts"), "5");
}

TEST(Migration, StopsAtTheFirstFailureAndStartGoesOn) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    // A view named like the fifth table: creating it fails, later tables are not made.
    PgExec(dsn, "CREATE VIEW cities AS SELECT 1 AS x");
    auto svc = Start(dsn, {"-migrate", "-seed"});
    EXPECT_EQ(PgValue(dsn, "SELECT count(*) FROM information_schema.tables WHERE table_name = 'article_files'"), "1");
    EXPECT_EQ(PgValue(dsn, "SELECT count(*) FROM information_schema.tables WHERE table_name = 'districts'"), "0");
    EXPECT_EQ(HttpClient(svc->Port()).Get("/ping").status, 200);
}

TEST(Seeding, InsertsTheStatusesOnceWithTheirIds) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    Start(dsn, {"-migrate", "-seed"});
    EXPECT_EQ(PgQuery(dsn, "SELECT string_agg(id || ':' || name || ':' || is_active, ' ' ORDER BY id) FROM master_statuses")[0][0],
              "1:Waiting:true 2:Active:true 3:Inactive:true");
    // The sequence was not advanced by the explicit ids.
    EXPECT_EQ(PgValue(dsn, "SELECT last_value || ':' || is_called FROM master_statuses_id_seq"), "1:false");

    Start(dsn, {"-seed"});
    EXPECT_EQ(PgValue(dsn, "SELECT count(*) FROM master_statuses"), "3");

    // Any row at all counts as seeded.
    PgExec(dsn, "DELETE FROM master_statuses");
    PgExec(dsn, "INSERT INTO master_statuses (id, name, is_active) VALUES (40, 'x', false)");
    Start(dsn, {"-seed=true", "-migrate=false"});
    EXPECT_EQ(PgValue(dsn, "SELECT count(*) FROM master_statuses"), "1");
}

// A cluster of its own, so that it can be stopped and started.
TEST(DatabaseOutage, RequestsFailUntilTheDatabaseAnswersWithoutRestart) {
    REQUIRE_PG();
    const std::string scripts = ScriptsDir();
    const std::string dir = TempDir("pgout");
    const int port = FreePort();
    const std::string dsn = "host=127.0.0.1 port=" + std::to_string(port) + " user=postgres dbname=portal sslmode=disable";

    auto svc = Start(dsn, {"-migrate", "-seed"});
    HttpClient c(svc->Port());
    auto down = c.Get("/cities");
    EXPECT_EQ(down.status, 500);
    EXPECT_NE(down.body.find("failed to connect to the database"), std::string::npos) << down.body;
    EXPECT_EQ(c.Get("/ping").status, 200);

    ASSERT_EQ(std::system((scripts + "/pg-start " + dir + " " + std::to_string(port) + " portal").c_str()), 0);
    PgExec(dsn, "CREATE TABLE cities (id bigserial PRIMARY KEY, city_name varchar, prov_id int4)");
    EXPECT_TRUE(WaitFor([&] { return c.Get("/cities").status == 200; }, std::chrono::seconds(2)));

    // Stopped under the service: answers 500 again, and recovers once more.
    ASSERT_EQ(std::system((scripts + "/pg-stop " + dir).c_str()), 0);
    EXPECT_EQ(c.Get("/cities").status, 500);
    ASSERT_EQ(std::system((scripts + "/pg-start " + dir + " " + std::to_string(port) + " portal").c_str()), 0);
    EXPECT_TRUE(WaitFor([&] { return c.Get("/cities").status == 200; }, std::chrono::seconds(2)));
    svc.reset();
    std::system((scripts + "/pg-stop " + dir + " --remove").c_str());
}

TEST(DatabaseOutage, AnUnreadableConnectionStringFailsEveryRequest) {
    auto svc = Start("host='unterminated", {"-migrate", "-seed"});
    HttpClient c(svc->Port());
    for (const char* t : {"/articles", "/articles/1"}) {
        auto r = c.Get(t);
        EXPECT_EQ(r.status, 500) << t;
        EXPECT_NE(r.body.find("sql: database is not connected"), std::string::npos) << r.body;
    }
    EXPECT_EQ(c.Json("POST", "/cities", R"({"city_name":"x","prov_id":1})").status, 500);
}

// Reads issued together share one round trip; a failure among them fails
// that statement alone, and every write still runs in its own transaction.
TEST(DatabasePipeline, StatementsSentTogetherSucceedAndFailAlone) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    PgExec(dsn, "CREATE TABLE t (id int8 PRIMARY KEY, v text)");
    PgExec(dsn, "INSERT INTO t VALUES (1, 'one'), (2, 'two')");
    platform::Runtime rt(1);
    auto [pool, err] = platform::pg::Pool::Open(dsn, &rt);
    ASSERT_FALSE(err);
    using platform::pg::Oid;
    const platform::pg::Statement read{"t_read", "SELECT v FROM t WHERE id = $1", {Oid::Int8}};
    const platform::pg::Statement divide{"t_divide", "SELECT (1 / $1)::text", {Oid::Int8}};
    const platform::pg::Statement insert{"t_insert", "INSERT INTO t (id, v) VALUES ($1, 'new')", {Oid::Int8}};
    struct Case {
        const platform::pg::Statement* stmt;
        int64_t arg;
        std::string want;  // the value read, "" for a write, or "error: <part of the message>"
    } cases[] = {
        {&read, 1, "one"},          {&divide, 0, "error: division by zero"},
        {&read, 2, "two"},          {&insert, 3, ""},
        {&insert, 1, "error: duplicate key"}, {&read, 3, "new"},
        {&divide, 1, "1"},          {&read, 1, "one"},
    };
    // Twice: the first time every statement is also prepared on the way.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) PgExec(dsn, "DELETE FROM t WHERE id = 3");
        std::vector<std::pair<const platform::pg::Statement*, platform::pg::Params>> batch;
        for (const auto& k : cases) {
            platform::pg::Params p;
            p.Int8(k.arg);
            batch.emplace_back(k.stmt, std::move(p));
        }
        auto results = boost::asio::co_spawn(rt.Context(0), pool->ExecAll(std::move(batch)), boost::asio::use_future).get();
        ASSERT_EQ(results.size(), std::size(cases));
        for (size_t i = 0; i < results.size(); ++i) {
            const auto& [rows, e] = results[i];
            const std::string& want = cases[i].want;
            if (want.starts_with("error: ")) {
                ASSERT_TRUE(e) << i;
                EXPECT_NE(e.Text().find(want.substr(7)), std::string::npos) << i << ": " << e.Text();
            } else {
                ASSERT_FALSE(e) << i << ": " << e.Text();
                if (!want.empty()) {
                    ASSERT_EQ(rows.Count(), 1) << i;
                    EXPECT_EQ(rows.Text(0, 0), want) << i;
                }
            }
        }
    }
    EXPECT_EQ(PgValue(dsn, "SELECT count(*) FROM t"), "3");
    rt.Stop();
}

// Statements issued by different requests in one turn of the loop leave
// together on one connection, even when another connection is open and idle:
// the reads among them share one implicit transaction (one now()).
TEST(DatabasePipeline, StatementsOfOneTurnShareAConnection) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    platform::Runtime rt(1);
    auto opened = platform::pg::Pool::Open(dsn, &rt);
    ASSERT_FALSE(opened.second);
    auto pool = opened.first;  // a lambda may not name a structured binding (clang 14)
    const platform::pg::Statement where{"where", "SELECT pg_backend_pid() || ' ' || now()", {}};
    auto& io = rt.Context(0);
    auto exec = [&](const platform::pg::Statement& s) {
        return boost::asio::co_spawn(io, pool->Exec(s, {}), boost::asio::use_future);
    };
    auto text = [](std::pair<platform::pg::Rows, platform::Err> r) {
        return r.second ? "error: " + r.second.Text() : std::string(r.first.Text(0, 0));
    };
    // A request made while another is in flight opens the second connection.
    const platform::pg::Statement slow{"slow", "SELECT pg_sleep(0.2)::text", {}};
    ASSERT_EQ(text(exec(where).get()).find("error"), std::string::npos);
    auto busy = exec(slow);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto second = boost::asio::post(io, boost::asio::use_future([&] { return exec(where); })).get();
    (void)busy.get(), (void)second.get();
    EXPECT_EQ(PgValue(dsn, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()"), "2");

    std::vector<std::future<std::pair<platform::pg::Rows, platform::Err>>> turn;
    boost::asio::post(io, boost::asio::use_future([&] {
        for (int i = 0; i < 4; ++i) turn.push_back(exec(where));
    })).wait();
    const std::string want = text(turn[0].get());
    EXPECT_FALSE(want.starts_with("error")) << want;
    for (size_t i = 1; i < turn.size(); ++i) EXPECT_EQ(text(turn[i].get()), want) << i;
    rt.Stop();
}

// Shaped statements are found by their text and kept prepared up to the
// cache's size per connection: the least recently used is closed for a new
// one, also between statements of one round trip, and every answer is the
// statement's own.
TEST(DatabasePipeline, ShapedStatementsStayWithinTheCache) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    platform::Runtime rt(1);
    platform::pg::Options options;
    options.connections_per_worker = 1;
    options.statement_cache = 2;
    auto [pool, err] = platform::pg::Pool::Open(dsn, &rt, options);
    ASSERT_FALSE(err);
    const auto shaped = [](const char* value) {
        return platform::pg::Statement{"shape", std::string("SELECT '") + value + "'::text", {}, true};
    };
    const platform::pg::Statement a = shaped("a"), b = shaped("b"), c = shaped("c"), b_again = shaped("b");
    const platform::pg::Statement here{"here", "SELECT coalesce(string_agg(statement, ' | ' ORDER BY prepare_time, name), '') "
                                       "FROM pg_prepared_statements WHERE name LIKE 'q\\_%'", {}};
    struct Case {
        std::vector<const platform::pg::Statement*> batch;
        std::string answers;   // each statement's value, in order
        std::string prepared;  // the shaped statements prepared afterwards, oldest first
    } cases[] = {
        {{&a, &b}, "a b", "SELECT 'a'::text | SELECT 'b'::text"},
        {{&b_again}, "b", "SELECT 'a'::text | SELECT 'b'::text"},
        {{&c}, "c", "SELECT 'b'::text | SELECT 'c'::text"},       // a was the least recently used
        {{&b, &a}, "b a", "SELECT 'b'::text | SELECT 'a'::text"},  // then c
        {{&c, &a, &b, &c}, "c a b c", "SELECT 'b'::text | SELECT 'c'::text"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.answers);
        std::vector<std::pair<const platform::pg::Statement*, platform::pg::Params>> batch;
        for (const auto* stmt : k.batch) batch.emplace_back(stmt, platform::pg::Params{});
        auto results = boost::asio::co_spawn(rt.Context(0), pool->ExecAll(std::move(batch)), boost::asio::use_future).get();
        std::string answers;
        for (const auto& [rows, e] : results) answers += (answers.empty() ? "" : " ") + (e ? "error: " + e.Text() : std::string(rows.Text(0, 0)));
        EXPECT_EQ(answers, k.answers);
        EXPECT_EQ(RunOne(rt, *pool, here), k.prepared);
    }
    rt.Stop();
}

// Filling a slice opens all its connections at once. The writes of one turn
// share a round trip on one connection; a later turn's writes go out on
// another while an earlier commit is in flight, rather than behind it (so
// the database can commit them together); and the reads of a turn share a
// connection where no commit waits.
TEST(DatabasePipeline, WritesOfLaterTurnsGoBesideEarlierCommitsAndReadsPassThem) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    PgExec(dsn, "CREATE TABLE t (id serial PRIMARY KEY, v int8)");
    platform::Runtime rt(1);
    platform::pg::Options options;
    options.connections_per_worker = 4;
    auto opened = platform::pg::Pool::Open(dsn, &rt, options);
    ASSERT_FALSE(opened.second);
    auto pool = opened.first;
    auto& io = rt.Context(0);
    // The pool's connections: client backends only (an autovacuum worker may
    // visit the new table), and counted until the count holds, since the
    // backend of the previous count may still be on its way out.
    const auto backends = [&](const char* want) {
        const std::string count = "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                  "AND backend_type = 'client backend' AND pid <> pg_backend_pid()";
        std::string got;
        WaitFor([&] { return (got = PgValue(dsn, count)) == want; }, std::chrono::seconds(5));
        return got;
    };
    EXPECT_EQ(backends("0"), "0");
    platform::Err filled = boost::asio::co_spawn(io, pool->Fill(), boost::asio::use_future).get();
    ASSERT_FALSE(filled) << filled.Text();
    EXPECT_EQ(backends("4"), "4");

    using platform::pg::Oid;
    const platform::pg::Statement slow{
        "slow", "INSERT INTO t (v) SELECT $1 FROM pg_sleep(0.3) RETURNING pg_backend_pid()::text", {Oid::Int8}};
    const platform::pg::Statement write{"w", "INSERT INTO t (v) VALUES ($1) RETURNING pg_backend_pid()::text", {Oid::Int8}};
    const platform::pg::Statement read{"r", "SELECT pg_backend_pid()::text", {}};
    using Result = std::future<std::pair<platform::pg::Rows, platform::Err>>;
    auto exec = [&](const platform::pg::Statement& s, std::optional<int64_t> v) {
        platform::pg::Params p;
        if (v) p.Int8(*v);
        return boost::asio::co_spawn(io, pool->Exec(s, std::move(p)), boost::asio::use_future);
    };
    Result first;
    std::vector<Result> writes, reads;
    boost::asio::post(io, boost::asio::use_future([&] { first = exec(slow, 0); })).wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // on its way: a later turn now
    boost::asio::post(io, boost::asio::use_future([&] {
        for (int64_t i = 1; i <= 2; ++i) writes.push_back(exec(write, i));
        for (int i = 0; i < 2; ++i) reads.push_back(exec(read, std::nullopt));
        writes.push_back(exec(write, 3));
    })).wait();
    auto pid = [](Result& f) {
        auto [rows, err] = f.get();
        return err ? "error: " + err.Text() : std::string(rows.Text(0, 0));
    };
    const std::string slow_pid = pid(first), write_pid = pid(writes[0]), read_pid = pid(reads[0]);
    EXPECT_NE(write_pid, slow_pid);
    EXPECT_EQ(pid(writes[1]), write_pid);
    EXPECT_EQ(pid(writes[2]), write_pid);
    EXPECT_EQ(pid(reads[1]), read_pid);
    EXPECT_NE(read_pid, slow_pid);
    EXPECT_NE(read_pid, write_pid);
    EXPECT_EQ(PgValue(dsn, "SELECT string_agg(v::text, ',' ORDER BY v) FROM t"), "0,1,2,3");
    EXPECT_EQ(backends("4"), "4");
    rt.Stop();
}

// The service opens its share of `max-connections` when it starts.
TEST(DatabaseConnect, TheServiceOpensItsConnectionsAtStart) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    auto cfg = TestConfig(dsn);
    cfg.DB.Postgres.MaxConnections = 4;
    InProcess svc(cfg, {"-migrate"});
    const int processors = static_cast<int>(config::Workers(cfg).count);
    EXPECT_EQ(PgValue(dsn, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                           "pid <> pg_backend_pid()"),
              std::to_string(processors * std::max(1, 4 / processors)));
}

// ---- connecting -----------------------------------------------------------------

// The server's answer to the connection request and the connect deadline
// become due in the same turn of the worker's loop (the worker is kept busy
// past the deadline while the answer arrives): the connection that has just
// come up must stay usable, and nothing may touch the state of the ended
// connect (the sanitizer build sees a write into a freed coroutine frame).
TEST(DatabaseConnect, AnAnswerArrivingWithTheDeadlineLeavesAWorkingConnection) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    Relay proxy(std::stoi(Setting(dsn, "port")));
    platform::Runtime rt(1);
    platform::pg::Options options;
    options.connect_timeout = std::chrono::milliseconds(300);
    const platform::pg::Statement one{"one", "SELECT 1::text", {}};
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto [pool, err] = platform::pg::Pool::Open(dsn + " port=" + std::to_string(proxy.Port()), &rt, options);
        ASSERT_FALSE(err);
        proxy.Hold();
        const auto started = std::chrono::steady_clock::now();
        auto result = boost::asio::co_spawn(rt.Context(0), pool->Exec(one, {}), boost::asio::use_future);
        ASSERT_TRUE(proxy.WaitHeld(std::chrono::seconds(10)));
        std::promise<void> busy;
        boost::asio::post(rt.Context(0), [&] {
            busy.set_value();
            std::this_thread::sleep_until(started + options.connect_timeout + std::chrono::milliseconds(200));
        });
        busy.get_future().wait();
        proxy.Release();
        auto [rows, e] = result.get();
        if (e) {
            // The answer was not held before the deadline (a slow machine): a plain time-out.
            EXPECT_EQ(e.Text(), "failed to connect to the database");
        } else {
            EXPECT_EQ(rows.Text(0, 0), "1");
        }
        EXPECT_EQ(RunOne(rt, *pool, one), "1");
        pool->Close();
    }
    rt.Stop();
}

// A server that accepts and never answers: the connect fails at its deadline
// with the fixed text; statements meanwhile fail at once with the same text
// until the back-off has passed, and then one connects afresh.
TEST(DatabaseConnect, AServerThatNeverAnswersFailsAtTheDeadlineAndIsTriedAgain) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    Relay proxy(std::stoi(Setting(dsn, "port")));
    platform::Runtime rt(1);
    platform::pg::Options options;
    options.connect_timeout = std::chrono::milliseconds(200);
    options.reconnect_backoff = options.reconnect_backoff_max = std::chrono::seconds(2);
    auto [opened, err] = platform::pg::Pool::Open(dsn + " port=" + std::to_string(proxy.Port()), &rt, options);
    const auto pool = opened;  // a lambda may not name a structured binding (clang 14)
    ASSERT_FALSE(err);
    const platform::pg::Statement one{"one", "SELECT 1::text", {}};
    proxy.Hold();
    auto result = boost::asio::co_spawn(rt.Context(0), pool->Exec(one, {}), boost::asio::use_future);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get().second.Text(), "failed to connect to the database");
    proxy.Release();
    EXPECT_EQ(RunOne(rt, *pool, one), "error: failed to connect to the database");
    EXPECT_TRUE(WaitFor([&] { return RunOne(rt, *pool, one) == "1"; }, 10 * options.reconnect_backoff_max));
    rt.Stop();
}

// Host names are resolved before libpq connects; lists of hosts are tried in
// order, whether written as key/value pairs or as a URL.
TEST(DatabaseConnect, HostNamesAndHostLists) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    const std::string port = Setting(dsn, "port"), db = Setting(dsn, "dbname");
    const std::string down = std::to_string(FreePort());
    const std::string want = db + ":" + port;
    struct Case {
        std::string dsn;
        std::string want;  // database and port reached, or the error
    } cases[] = {
        {dsn + " host=localhost", want},
        {dsn + " host=no-such-host.invalid", "error: failed to connect to the database"},
        {"host=127.0.0.1,localhost port=" + down + "," + port + " user=postgres dbname=" + db +
             " sslmode=disable target_session_attrs=read-write",
         want},
        {"postgresql://postgres@127.0.0.1:" + down + ",localhost:" + port + "/" + db +
             "?sslmode=disable&target_session_attrs=read-write",
         want},
        // A name that cannot be resolved is passed over like a host that is down.
        {"host=no-such-host.invalid,localhost port=" + port + " user=postgres dbname=" + db + " sslmode=disable", want},
        // A socket directory beside a name: libpq gets no address for it.
        {"host=/nonexistent-socket-dir,localhost port=" + port + " user=postgres dbname=" + db + " sslmode=disable", want},
        // An address given beside the name is used as it is.
        {"host=no-such-host.invalid hostaddr=127.0.0.1 port=" + port + " user=postgres dbname=" + db + " sslmode=disable",
         want},
    };
    platform::Runtime rt(1);
    const platform::pg::Statement where{"where", "SELECT current_database() || ':' || inet_server_port()", {}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.dsn);
        auto [pool, err] = platform::pg::Pool::Open(k.dsn, &rt);
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(RunOne(rt, *pool, where), k.want);
        pool->Close();
    }
    rt.Stop();
}

// Every connection has keep-alive probes and a limit on unacknowledged data,
// so that a peer that vanished is noticed; the connection string overrides them.
TEST(DatabaseConnect, KeepAliveDefaultsAndTheirOverrides) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    struct Case {
        std::string extra;
        int idle, interval, count, user_timeout;
    } cases[] = {
        {"", 10, 5, 4, 30000},
        {" keepalives_idle=7 tcp_user_timeout=1234", 7, 5, 4, 1234},
    };
    platform::Runtime rt(1);
    const platform::pg::Statement port{"port", "SELECT inet_client_port()::text", {}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.extra);
        auto [pool, err] = platform::pg::Pool::Open(dsn + k.extra, &rt);
        ASSERT_FALSE(err);
        const std::string client_port = RunOne(rt, *pool, port);
        ASSERT_FALSE(client_port.starts_with("error")) << client_port;
        // The socket of this process whose local port the server saw.
        int fd = -1;
        for (int candidate = 0; candidate < 4096 && fd < 0; ++candidate) {
            sockaddr_in local{};
            socklen_t len = sizeof local;
            if (::getsockname(candidate, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
                std::to_string(ntohs(local.sin_port)) == client_port) {
                fd = candidate;
            }
        }
        ASSERT_GE(fd, 0);
        auto option = [&](int level, int name) {
            int v = -1;
            socklen_t len = sizeof v;
            ::getsockopt(fd, level, name, &v, &len);
            return v;
        };
        EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), k.idle);
        EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), k.interval);
        EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), k.count);
        EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), k.user_timeout);
        pool->Close();
    }
    rt.Stop();
}

// ---- a database that stops answering ------------------------------------------------

// The backends of the service are stopped (SIGSTOP): their connections stay
// open and nothing comes back. A request fails at the statement deadline
// instead of waiting for ever, and once the backends go on the service
// serves again without a restart.
TEST(DatabaseOutage, ASilentDatabaseFailsAtTheStatementDeadline) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    config::Config cfg = TestConfig(dsn);
    cfg.DB.Postgres.StatementTimeout = 2;
    InProcess svc(cfg, {"-migrate"});
    HttpClient c(svc.Port());
    ASSERT_EQ(c.Get("/cities").status, 200);

    StoppedBackends stopped(dsn);
    ASSERT_GT(stopped.Count(), 0u);
    const auto sent = std::chrono::steady_clock::now();
    auto r = c.Get("/cities");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("database did not answer within 2s"), std::string::npos) << r.body;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(20));

    stopped.Resume();
    EXPECT_TRUE(WaitFor([&] { return c.Get("/cities").status == 200; }, std::chrono::seconds(10)));
}

// ---- columns of another type -------------------------------------------------------

// A column changed behind the service's back: each value is checked for its
// type and size before it is read, and a mismatch fails the request as a
// database error instead of reading past the value. An int4 read into a
// wider field is fine.
TEST(DatabaseColumns, AColumnOfAnotherTypeFailsTheReadInsteadOfMisreadingIt) {
    REQUIRE_PG();
    struct Case {
        const char* alter;
        const char* target;
        int status;
        const char* message;  // part of the 500 message
    } cases[] = {
        {"ALTER TABLE cities ALTER prov_id TYPE smallint", "/cities/1", 500, "converting column ProvId"},
        {"ALTER TABLE cities ALTER prov_id TYPE bigint", "/cities?limit=5", 500, "converting column ProvId"},
        {"ALTER TABLE cities ALTER prov_id TYPE text", "/cities/1", 500, "converting column ProvId"},
        {"ALTER TABLE cities ALTER city_name TYPE int4 USING 7", "/cities/1", 500, "converting column CityName"},
        {"ALTER TABLE magazines ALTER is_active TYPE int4 USING 1", "/magazines/1", 500,
         "converting column IsActive"},
        {"ALTER TABLE magazines ALTER published_at TYPE date", "/magazines/1", 500, "converting column PublishedAt"},
        {"ALTER TABLE magazines ALTER created_at DROP DEFAULT, ALTER created_at TYPE int4 USING 5", "/magazines/1", 500,
         "converting column CreatedAt"},
        {"ALTER TABLE cities ALTER id TYPE int4", "/cities/1", 200, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.alter);
        const std::string dsn = CreateDatabase();
        auto svc = Start(dsn, {"-migrate", "-seed"});
        PgExec(dsn, "INSERT INTO cities (city_name, prov_id) VALUES ('Bandung', 32)");
        PgExec(dsn, "INSERT INTO magazines (title, published_at) VALUES ('m', '2024-05-06 07:08:09')");
        HttpClient c(svc->Port());
        ASSERT_EQ(c.Get(k.target).status, 200);
        PgExec(dsn, k.alter);
        const auto r = c.Get(k.target);
        EXPECT_EQ(r.status, k.status) << r.body;
        if (k.status == 200) {
            EXPECT_NE(r.body.find("\"prov_id\":32"), std::string::npos) << r.body;
        } else {
            EXPECT_NE(r.body.find(k.message), std::string::npos) << r.body;
        }
    }
}

// ---- start-up duties run by several processes at once -------------------------------

// Several services migrate one empty database at the same moment: every one
// of them succeeds and the schema is the one a single migration makes.
TEST(Migration, SeveralServicesMigratingOneEmptyDatabaseAtOnceAllSucceed) {
    REQUIRE_PG();
    const std::string reference = CreateDatabase();
    Start(reference, {"-migrate"});
    const std::string want = Schema(reference);
    // The outcome of each migration is an info entry (the tests log warnings and up).
    const auto level = config::logger::MinimumLevel();
    config::logger::SetMinimumLevel(config::logger::Level::Info);
    struct Restore {
        config::logger::Level level;
        ~Restore() { config::logger::SetMinimumLevel(level); }
    } restore{level};
    constexpr int kServices = 4;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string dsn = CreateDatabase();
        std::latch connected(kServices);
        std::vector<std::string> logs(kServices);
        std::vector<std::thread> services;
        for (int i = 0; i < kServices; ++i) {
            services.emplace_back([&, i] {
                const std::string path = TempDir("migrate-log") + "/log";
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                const config::Config cfg = TestConfig(dsn);
                platform::Runtime rt(1);
                {
                    auto sink = std::make_shared<config::logger::Sink>(config::logger::Sink{{fd}});
                    app::database::Database db(cfg, config::logger::Logger(sink), rt);
                    db.ConnectDatabase();
                    connected.arrive_and_wait();
                    db.MigrateModels();
                    db.ShutdownDatabase();
                }
                rt.Stop();
                ::close(fd);
                logs[i] = ReadFile(path);
            });
        }
        for (auto& t : services) t.join();
        for (int i = 0; i < kServices; ++i) {
            EXPECT_NE(logs[i].find("Migrate the database entity succesfully!"), std::string::npos) << logs[i];
            EXPECT_EQ(logs[i].find("\"level\":\"error\""), std::string::npos) << logs[i];
        }
        EXPECT_EQ(Schema(dsn), want);
    }
}

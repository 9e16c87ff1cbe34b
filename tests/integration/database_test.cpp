// Migration, seeding and a database that comes and goes.
#include "app/database/seeds/master_statuses.hpp"
#include "platform/core/runtime.hpp"
#include "platform/pg/pg.hpp"
#include "tests/support/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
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
                           "ORDER BY ordinal_position) FROM information_schema.columns WHERE table_name = 'magazines'")[0][0],
              "id:int8:nextval('magazines_id_seq'::regclass) title:varchar:- description:varchar:- thumbnail_path:varchar:- "
              "thumbnail_url:varchar:- page_url:varchar:- created_by_id:int4:- status_id:int4:- is_publish:bool:- "
              "published_at:timestamp:- is_active:bool:- created_at:timestamptz:now() updated_at:timestamptz:now()");
    EXPECT_EQ(PgQuery(dsn, "SELECT string_agg(column_name || ':' || udt_name, ' ' ORDER BY ordinal_position) "
                           "FROM information_schema.columns WHERE table_name = 'cities'")[0][0],
              "id:int8 city_name:varchar prov_id:int4");
    EXPECT_EQ(PgValue(dsn, "SELECT count(*) FROM information_schema.table_constraints WHERE constraint_type = 'PRIMARY KEY' "
                           "AND table_schema = 'public'"),
              "19");
    EXPECT_EQ(PgValue(dsn, "SELECT count(*) FROM pg_indexes WHERE schemaname = 'public'"), "19");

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
    const char* src = std::getenv("PORTAL_SOURCE_DIR");
    const std::string scripts = std::string(src ? src : PORTAL_SOURCE_DIR_FALLBACK) + "/scripts";
    const std::string dir = TempDir("pgout");
    const int port = FreePort();
    const std::string dsn = "host=127.0.0.1 port=" + std::to_string(port) + " user=postgres dbname=portal sslmode=disable";

    auto svc = Start(dsn, {"-migrate", "-seed"});
    HttpClient c(svc->Port());
    auto down = c.Get("/cities");
    EXPECT_EQ(down.status, 500);
    EXPECT_NE(down.body.find("failed to connect"), std::string::npos) << down.body;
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

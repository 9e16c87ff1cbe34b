// Row counts and change counts the database keeps: exact whoever writes
// (the service, psql, a session in replica mode, a logical-replication
// subscriber), whatever the truncating transaction's isolation level; a
// count that reads no dead delta while an old snapshot is held; the tables a
// migration takes over (counted afresh when their triggers were disabled,
// their rows rewritten or the counts kept by an earlier layout).
#include "tests/support/support.hpp"

#include "app/module/registry.hpp"
#include "platform/pg/counts.hpp"
#include "platform/pg/record.hpp"

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace testing_support;


namespace {

struct Listed {
    std::string path;   // "/cities"
    std::string table;  // "cities"
};

std::vector<Listed> RoutedLists() {
    std::vector<Listed> out;
    app::module::resource::ForEach(app::module::RoutedResources{}, [&]<class E>() {
        out.push_back({std::string(E::Resource::BasePath), platform::pg::TableName<typename E::Row>()});
    });
    return out;
}

int64_t MetaCount(HttpClient& c, const std::string& target) {
    const auto r = c.Get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    if (r.status != 200) return -1;
    const auto v = r.Json();
    const auto& meta = v.at("meta").as_object();
    return meta.contains("count") ? meta.at("count").to_number<int64_t>() : 0;  // left out when 0
}

// Every list's count, and the front page's, as count(*) sees the table.
void ExpectEveryCountExact(uint16_t port, const std::string& dsn) {
    HttpClient c(port);
    for (const Listed& l : RoutedLists()) {
        EXPECT_EQ(MetaCount(c, l.path + "?limit=1"), std::stoll(PgValue(dsn, "SELECT count(*) FROM " + l.table))) << l.path;
    }
    for (const char* value : {"true", "false"}) {
        EXPECT_EQ(MetaCount(c, std::string("/articles?limit=1&filter[is_publish]=") + value),
                  std::stoll(PgValue(dsn, std::string("SELECT count(*) FROM articles WHERE is_publish = ") + value)))
            << value;
    }
}

std::string Triggers(const std::string& dsn, const std::string& table) {
    return PgValue(dsn, "SELECT string_agg(tgname, ',' ORDER BY tgname) FROM pg_trigger WHERE tgrelid = '" + table +
                            "'::regclass AND tgname LIKE 'portal_count_%'");
}

class ListCounts : public WithMigratedService<ListCounts> {};

// An article as a create or an update sends it (every field is required).
std::string ArticleBody(int n) {
    return R"({"id":)" + std::to_string(n) + R"(,"title":"a)" + std::to_string(n) + R"(","slug":"s","description":"d","html_description":"h","type_id":1,)"
           R"("tags":"t","thumbnail_path":"p","thumbnail_url":"u","page_url":"u","created_by_id":1,"share_count":1,)"
           R"("view_count":1,"download_count":1,"status_id":1,"is_publish":true,"published_at":"2024-01-01T00:00:00Z",)"
           R"("is_active":true})";
}

}  // namespace

// Rows written through the service at once from several clients, by psql in
// bulk, in transactions rolled back, updates that move articles in and out
// of the front page, a TRUNCATE: every count stays count(*).
TEST_F(ListCounts, RowsWrittenByAnyoneAreCountedExactly) {
    std::vector<std::thread> clients;
    std::atomic<int> failed{0};
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            HttpClient c(Port());
            for (int i = 0; i < 40; ++i) {
                const std::string body = R"({"city_name":"c)" + std::to_string(t * 100 + i) + R"(","prov_id":)" + std::to_string(t + 1) + "}";
                if (c.Json("POST", "/cities", body).status != 200) ++failed;
                if (c.Json("POST", "/articles", ArticleBody(i)).status != 200) ++failed;
                if (i % 4 == 0) {
                    const auto r = c.Send("DELETE", "/cities/" + std::to_string(t * 40 + i + 1));
                    if (r.status != 200) ADD_FAILURE() << r.status << " " << r.body;
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed.load(), 0);
    ExpectEveryCountExact(Port(), Dsn());

    PgExec(Dsn(), "INSERT INTO cities (city_name, prov_id) SELECT 'bulk', i % 30 FROM generate_series(1, 5000) i");
    PgExec(Dsn(), "DELETE FROM cities WHERE city_name = 'bulk' AND prov_id = 7");
    PgExec(Dsn(), "BEGIN; INSERT INTO cities (city_name, prov_id) VALUES ('gone', 1); DELETE FROM cities WHERE id < 20; ROLLBACK");
    PgExec(Dsn(), "UPDATE articles SET is_publish = NOT is_publish WHERE id % 3 = 0");
    PgExec(Dsn(), "UPDATE articles SET is_publish = NULL WHERE id = 4");
    PgExec(Dsn(), "INSERT INTO districts (dis_nam, city_id) SELECT 'd', 1 FROM generate_series(1, 100)");
    PgExec(Dsn(), "TRUNCATE districts");
    PgExec(Dsn(), "INSERT INTO districts (dis_nam, city_id) VALUES ('after', 1), ('truncate', 2)");
    HttpClient c(Port());
    ASSERT_EQ(PgValue(Dsn(), "SELECT is_publish FROM articles WHERE id = 3"), "f");
    ASSERT_EQ(c.Json("PUT", "/articles/3", ArticleBody(3)).status, 200);  // back on the front page
    ExpectEveryCountExact(Port(), Dsn());
    EXPECT_EQ(MetaCount(c, "/districts"), 2);

    // The service folds the deltas into the counts soon; the counts stay exact.
    EXPECT_TRUE(WaitFor([&] { return PgValue(Dsn(), "SELECT count(*) FROM portal_counts.deltas") == "0"; },
                        std::chrono::seconds(10)));
    ExpectEveryCountExact(Port(), Dsn());

    // The lists read the database's count, not a scan of the rows.
    PgExec(Dsn(), "UPDATE portal_counts.folds SET n = n + 1000 WHERE table_name = 'cities' AND grp = '*'");
    EXPECT_EQ(MetaCount(c, "/cities?limit=1"), std::stoll(PgValue(Dsn(), "SELECT count(*) FROM cities")) + 1000);
    PgExec(Dsn(), "UPDATE portal_counts.folds SET n = 0 WHERE table_name = 'cities' AND grp = '*'");
}

// A database that already holds rows: the migration that takes its tables
// over counts them under a lock; one back to "scan" drops the triggers (and
// the lists count their rows again); two services migrating at once install
// one set.
TEST(ListCountsMigration, TakesOverTablesThatHoldRowsAndDropsTheTriggersForScan) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    config::Config scan = TestConfig(dsn);
    scan.DB.Postgres.Counts = "scan";
    {
        InProcess svc(scan, {"-migrate"});
        EXPECT_EQ(Triggers(dsn, "cities"), "");
        PgExec(dsn, "INSERT INTO cities (city_name, prov_id) SELECT 'c', i FROM generate_series(1, 3000) i");
        PgExec(dsn, "INSERT INTO articles (title, is_publish) SELECT 't', i % 3 = 0 FROM generate_series(1, 900) i");
        ExpectEveryCountExact(svc.Port(), dsn);
    }
    {
        // Two services migrating the same database at once.
        std::unique_ptr<InProcess> a, b;
        std::thread other([&] { b = std::make_unique<InProcess>(TestConfig(dsn), std::vector<std::string>{"-migrate"}); });
        a = std::make_unique<InProcess>(TestConfig(dsn), std::vector<std::string>{"-migrate"});
        other.join();
        EXPECT_EQ(Triggers(dsn, "cities"), "portal_count_delete,portal_count_insert,portal_count_rows,portal_count_truncate");
        EXPECT_EQ(Triggers(dsn, "articles"),
                  "portal_count_delete,portal_count_insert,portal_count_rows,portal_count_truncate,portal_count_update");
        EXPECT_EQ(PgValue(dsn, "SELECT sum(n) FROM portal_counts.folds WHERE table_name = 'cities'"), "3000");
        EXPECT_EQ(PgValue(dsn, "SELECT n FROM portal_counts.folds WHERE table_name = 'articles' AND grp = 'true'"), "300");
        PgExec(dsn, "DELETE FROM cities WHERE id <= 10");
        ExpectEveryCountExact(a->Port(), dsn);
        ExpectEveryCountExact(b->Port(), dsn);
    }
    {
        InProcess svc(scan, {"-migrate"});
        EXPECT_EQ(Triggers(dsn, "cities"), "");
        EXPECT_EQ(PgValue(dsn, "SELECT count(*) FROM portal_counts.folds"), "0");
        PgExec(dsn, "INSERT INTO cities (city_name, prov_id) VALUES ('x', 1)");
        ExpectEveryCountExact(svc.Port(), dsn);
    }
}

// ---- who writes, and how -----------------------------------------------------

namespace {

// A session of its own, held open across statements (a transaction, its
// snapshot, a replication role).
class Session {
public:
    explicit Session(const std::string& dsn) : conn_(PQconnectdb(dsn.c_str())) {}
    ~Session() { PQfinish(conn_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs `sql`; the error, empty when it went through.
    std::string Exec(const std::string& sql) {
        PGresult* r = PQexec(conn_, sql.c_str());
        const ExecStatusType status = PQresultStatus(r);
        std::string err = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ? "" : PQerrorMessage(conn_);
        PQclear(r);
        return err;
    }

private:
    PGconn* conn_;
};

config::Config WithCaching(const std::string& dsn) {
    config::Config cfg = TestConfig(dsn);
    cfg.Caching.Enable = true;
    return cfg;
}

std::string City(int n) { return R"({"city_name":"c)" + std::to_string(n) + R"(","prov_id":1})"; }

// Whether the deltas of `table` this snapshot sees were all folded.
bool Folded(const std::string& dsn, const std::string& table) {
    return PgValue(dsn, "SELECT count(*) FROM portal_counts.deltas WHERE table_name = '" + table + "'") == "0";
}

void ExpectCitiesExact(HttpClient& c, const std::string& dsn) {
    EXPECT_EQ(MetaCount(c, "/cities?limit=1"), std::stoll(PgValue(dsn, "SELECT count(*) FROM cities")));
}

}  // namespace

// A truncate empties the table whatever its transaction's snapshot: rows
// committed after that snapshot, rows written before the truncate in its own
// transaction and rows written by writers waiting on its lock are counted
// as count(*) sees them, folded or not.
TEST(KeptCounts, ATruncateIsExactInEveryIsolationLevel) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    InProcess svc(TestConfig(dsn), {"-migrate"});
    HttpClient c(svc.Port());
    const char* levels[] = {"READ COMMITTED", "REPEATABLE READ", "SERIALIZABLE"};
    for (const char* level : levels) {
        SCOPED_TRACE(level);
        Session truncating(dsn);
        ASSERT_EQ(truncating.Exec(std::string("BEGIN ISOLATION LEVEL ") + level + "; SELECT count(*) FROM cities"), "");
        ASSERT_EQ(c.Json("POST", "/cities", City(1)).status, 200);  // after the snapshot
        ASSERT_EQ(truncating.Exec("INSERT INTO cities (city_name, prov_id) VALUES ('before', 1); TRUNCATE cities; "
                                  "INSERT INTO cities (city_name, prov_id) VALUES ('after', 1), ('after', 2); COMMIT"),
                  "");
        EXPECT_EQ(PgValue(dsn, "SELECT count(*) FROM cities"), "2");
        ExpectCitiesExact(c, dsn);
        ASSERT_EQ(c.Json("POST", "/cities", City(2)).status, 200);
        EXPECT_TRUE(WaitFor([&] { return Folded(dsn, "cities"); }, std::chrono::seconds(10)));
        ExpectCitiesExact(c, dsn);
    }

    // Truncates in each level among writers that insert and delete all along.
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&] {
            HttpClient wc(svc.Port());
            for (int i = 0; !stop; ++i)
                if (wc.Json("POST", "/cities", City(i)).status != 200) ++failed;
        });
    }
    writers.emplace_back([&] {
        Session deleting(dsn);
        while (!stop)
            if (!deleting.Exec("DELETE FROM cities WHERE id IN (SELECT id FROM cities ORDER BY id DESC LIMIT 2)").empty()) ++failed;
    });
    for (int round = 0; round < 3; ++round) {
        for (const char* level : levels) {
            Session truncating(dsn);
            EXPECT_EQ(truncating.Exec(std::string("BEGIN ISOLATION LEVEL ") + level + "; SELECT count(*) FROM cities"), "");
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_EQ(truncating.Exec("TRUNCATE cities; INSERT INTO cities (city_name, prov_id) VALUES ('kept', 1)"), "") << level;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the writers wait on the truncate's lock
            EXPECT_EQ(truncating.Exec("COMMIT"), "") << level;
        }
    }
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_EQ(failed.load(), 0);
    ExpectCitiesExact(c, dsn);
    EXPECT_TRUE(WaitFor([&] { return Folded(dsn, "cities"); }, std::chrono::seconds(10)));
    ExpectCitiesExact(c, dsn);
}

// While a snapshot older than every write is held, vacuum frees no delta
// and no fold: the counts still read only the latest fold and the deltas
// after it, a few pages whatever was written meanwhile.
TEST(KeptCounts, ACountReadsNoDeadDeltaWhileAnOldSnapshotIsHeld) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    InProcess svc(WithCaching(dsn), {"-migrate"});
    Session held(dsn);
    ASSERT_EQ(held.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT count(*) FROM cities"), "");
    // Hundreds of folds, and twenty thousand single-row statements.
    PgExec(dsn, "DO $$BEGIN FOR i IN 1..300 LOOP INSERT INTO cities (city_name, prov_id) VALUES ('c', i); COMMIT; "
                "PERFORM portal_counts.fold(); COMMIT; END LOOP; END$$");
    PgExec(dsn, "DO $$BEGIN FOR i IN 1..20000 LOOP INSERT INTO cities (city_name, prov_id) VALUES ('c', i); END LOOP; END$$");
    ASSERT_TRUE(WaitFor([&] { return Folded(dsn, "cities"); }, std::chrono::seconds(10)));
    PgExec(dsn, "VACUUM portal_counts.deltas");
    EXPECT_GT(std::stoll(PgValue(dsn, "SELECT pg_relation_size('portal_counts.deltas')")), 1 << 20);  // the dead deltas stay
    for (const platform::pg::Statement& s : {platform::pg::KeptCount("cities"), platform::pg::ChangeCount("cities")}) {
        const auto plan = boost::json::parse(PgValue(dsn, "EXPLAIN (ANALYZE, BUFFERS, FORMAT JSON) " + s.sql));
        const auto& top = plan.at(0).at("Plan");
        const int64_t pages = top.at("Shared Hit Blocks").to_number<int64_t>() + top.at("Shared Read Blocks").to_number<int64_t>();
        EXPECT_LT(pages, 30) << s.sql;
    }
    HttpClient c(svc.Port());
    EXPECT_EQ(MetaCount(c, "/cities?limit=1"), 20300);
    EXPECT_EQ(held.Exec("COMMIT"), "");
}

// A session in replica mode (as logical replication's apply worker runs,
// which fires row triggers only) is counted row by row: the counts stay
// exact and the tags change.
TEST(KeptCounts, WritesInReplicaModeAreCounted) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    InProcess svc(WithCaching(dsn), {"-migrate"});
    HttpClient c(svc.Port());
    Session replica(dsn);
    ASSERT_EQ(replica.Exec("SET session_replication_role = replica"), "");
    std::string tag = c.Get("/articles").Header("etag");
    for (const char* sql : {"INSERT INTO articles (title, is_publish) SELECT 't', i % 3 = 0 FROM generate_series(1, 300) i",
                            "UPDATE articles SET is_publish = NOT is_publish WHERE id % 4 = 0",
                            "UPDATE articles SET is_publish = NULL WHERE id = 5", "UPDATE articles SET title = 'u' WHERE id = 6",
                            "DELETE FROM articles WHERE id % 5 = 0", "TRUNCATE articles",
                            "INSERT INTO articles (title, is_publish) VALUES ('a', true), ('b', false)",
                            "SET session_replication_role = origin; INSERT INTO articles (title) VALUES ('c')"}) {
        SCOPED_TRACE(sql);
        ASSERT_EQ(replica.Exec(sql), "");
        ExpectEveryCountExact(svc.Port(), dsn);
        const std::string now = c.Get("/articles").Header("etag");
        EXPECT_NE(now, tag);
        tag = now;
    }
}

// A logical-replication subscriber served by its own instance counts the
// rows of the first copy and every change sent after it.
TEST(KeptCountsReplication, ASubscriberCountsTheRowsItIsSent) {
    REQUIRE_PG();
    PgCluster cluster;
    PgExec(cluster.Dsn("postgres"), "ALTER SYSTEM SET wal_level = logical");
    ASSERT_TRUE(cluster.Stop());
    ASSERT_TRUE(cluster.Start());
    PgExec(cluster.Dsn("postgres"), "CREATE DATABASE subscriber");
    const std::string source = cluster.Dsn(), copy = cluster.Dsn("subscriber");
    InProcess publishing(TestConfig(source), {"-migrate"}), subscribing(TestConfig(copy), {"-migrate"});
    PgExec(source, "INSERT INTO cities (city_name, prov_id) SELECT 'c', i FROM generate_series(1, 100) i");
    PgExec(source, "INSERT INTO articles (title, is_publish) SELECT 't', i % 3 = 0 FROM generate_series(1, 90) i");
    PgExec(source, "CREATE PUBLICATION portal FOR TABLE cities, articles");
    PgExec(source, "SELECT pg_create_logical_replication_slot('portal', 'pgoutput')");  // in the same cluster: made apart
    PgExec(copy, "CREATE SUBSCRIPTION portal CONNECTION '" + source +
                     "' PUBLICATION portal WITH (create_slot = false, slot_name = 'portal')");
    const std::string state = "SELECT (SELECT count(*) || ' ' || coalesce(sum(id), 0) FROM cities) || ' ' || "
                              "(SELECT count(*) || ' ' || count(*) FILTER (WHERE is_publish) FROM articles)";
    const auto caught_up = [&] { return WaitFor([&] { return PgValue(copy, state) == PgValue(source, state); }, std::chrono::seconds(30)); };
    ASSERT_TRUE(caught_up());
    ExpectEveryCountExact(subscribing.Port(), copy);
    PgExec(source, "INSERT INTO cities (city_name, prov_id) SELECT 'c', i FROM generate_series(1, 500) i");
    PgExec(source, "DELETE FROM cities WHERE id % 3 = 0");
    PgExec(source, "UPDATE articles SET is_publish = NOT is_publish WHERE id % 2 = 0");
    ASSERT_TRUE(caught_up());
    ExpectEveryCountExact(subscribing.Port(), copy);
    PgExec(source, "TRUNCATE cities");
    PgExec(source, "INSERT INTO cities (city_name, prov_id) VALUES ('a', 1), ('b', 2)");
    ASSERT_TRUE(caught_up());
    ExpectEveryCountExact(subscribing.Port(), copy);
}

// Writes no row trigger sees: a rewrite changes the tags at once (the event
// trigger); rows written with the triggers disabled (as a data-only restore
// with --disable-triggers writes them) and a rewrite the event trigger missed
// are counted afresh by the next migration.
TEST(KeptCounts, RewritesAndRestoresWithoutTriggers) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    auto svc = std::make_unique<InProcess>(WithCaching(dsn), std::vector<std::string>{"-migrate"});
    PgExec(dsn, "INSERT INTO cities (city_name, prov_id) SELECT 'city ' || i, i FROM generate_series(1, 50) i");
    const std::string list = "/cities?limit=100";
    std::string tag = HttpClient(svc->Port()).Get(list).Header("etag");
    PgExec(dsn, "ALTER TABLE cities ALTER COLUMN city_name TYPE varchar USING upper(city_name)");
    {
        HttpClient c(svc->Port());
        const HttpResponse r = c.Send("GET", list, {}, {{"If-None-Match", tag}});
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("CITY 7"), std::string::npos);
    }

    PgExec(dsn, "ALTER TABLE cities DISABLE TRIGGER ALL; INSERT INTO cities (city_name, prov_id) SELECT 'restored', i "
                "FROM generate_series(1, 30) i; DELETE FROM cities WHERE id <= 5; ALTER TABLE cities ENABLE TRIGGER ALL");
    {
        // Enabled the plain way, the row trigger fires in origin mode too, and counts nothing there.
        HttpClient c(svc->Port());
        const int64_t before = MetaCount(c, "/cities?limit=1");
        PgExec(dsn, "INSERT INTO cities (city_name, prov_id) VALUES ('one', 1), ('two', 2)");
        EXPECT_EQ(MetaCount(c, "/cities?limit=1"), before + 2);
    }
    PgExec(dsn, "DROP EVENT TRIGGER portal_count_ddl");  // as for a role that may not make one
    tag = HttpClient(svc->Port()).Get(list).Header("etag");
    PgExec(dsn, "ALTER TABLE cities ALTER COLUMN city_name TYPE varchar USING lower(city_name)");
    svc = std::make_unique<InProcess>(WithCaching(dsn), std::vector<std::string>{"-migrate"});
    ExpectEveryCountExact(svc->Port(), dsn);
    HttpClient c(svc->Port());
    EXPECT_EQ(c.Send("GET", list, {}, {{"If-None-Match", tag}}).status, 200);
    EXPECT_EQ(PgValue(dsn, "SELECT count(*) FROM pg_event_trigger WHERE evtname = 'portal_count_ddl'"), "1");
    // Counted again, each trigger enabled for its replication role again.
    EXPECT_EQ(PgValue(dsn, "SELECT string_agg(tgname || ' ' || tgenabled::text, ', ' ORDER BY tgname) FROM pg_trigger WHERE "
                           "tgrelid = 'cities'::regclass AND tgname LIKE 'portal\\_count\\_%'"),
              "portal_count_delete O, portal_count_insert O, portal_count_rows R, portal_count_truncate A, portal_count_update O");
}

// A database whose counts an earlier layout kept (one row of totals per
// group, deltas without transaction or order) is taken over: its totals go,
// its deltas gain what this layout needs, and every table is counted afresh.
TEST(KeptCountsMigration, TakesOverTheCountsOfTheEarlierLayout) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    config::Config scan = TestConfig(dsn);
    scan.DB.Postgres.Counts = "scan";
    { InProcess tables(scan, {"-migrate"}); }
    PgExec(dsn, R"(DROP SCHEMA portal_counts CASCADE; CREATE SCHEMA portal_counts;
        CREATE TABLE portal_counts.totals (table_name text NOT NULL, grp text NOT NULL, n int8 NOT NULL, PRIMARY KEY (table_name, grp));
        CREATE TABLE portal_counts.deltas (table_name text NOT NULL, grp text NOT NULL, n int8 NOT NULL);
        CREATE FUNCTION portal_counts.cities() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN
            INSERT INTO portal_counts.deltas (table_name, grp, n) SELECT 'cities', '', count(*) FROM portal_new; RETURN NULL; END$$;
        CREATE TRIGGER portal_count_insert AFTER INSERT ON cities REFERENCING NEW TABLE AS portal_new
            FOR EACH STATEMENT EXECUTE FUNCTION portal_counts.cities();
        INSERT INTO portal_counts.totals VALUES ('cities', '*', 0), ('cities', '', 0);
        INSERT INTO cities (city_name, prov_id) SELECT 'c', i FROM generate_series(1, 40) i)");
    InProcess svc(TestConfig(dsn), {"-migrate"});
    EXPECT_EQ(PgValue(dsn, "SELECT to_regclass('portal_counts.totals') IS NULL"), "t");
    EXPECT_EQ(Triggers(dsn, "cities"), "portal_count_delete,portal_count_insert,portal_count_rows,portal_count_truncate");
    ExpectEveryCountExact(svc.Port(), dsn);
    PgExec(dsn, "INSERT INTO cities (city_name, prov_id) VALUES ('after', 1); DELETE FROM cities WHERE id = 3");
    ExpectEveryCountExact(svc.Port(), dsn);
}

// Folds copied with a dump from a cluster further on than this one (their
// horizon past every transaction id here): the lists count their rows
// until the next fold starts the counts afresh from this cluster's deltas.
TEST(KeptCountsMigration, FoldsFromAnotherClusterCountNothingUntilFoldedAgain) {
    REQUIRE_PG();
    const std::string dsn = CreateDatabase();
    InProcess svc(TestConfig(dsn), {"-migrate"});
    PgExec(dsn, "INSERT INTO cities (city_name, prov_id) SELECT 'c', i FROM generate_series(1, 30) i");
    ASSERT_TRUE(WaitFor([&] { return Folded(dsn, "cities"); }, std::chrono::seconds(10)));
    PgExec(dsn, "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(0x706f7274616c666f) + "); UPDATE portal_counts.folds "
                "SET upto = (upto::text::int8 + 1000000)::text::xid8 WHERE table_name = 'cities'; INSERT INTO cities (city_name, prov_id) VALUES "
                "('x', 1); COMMIT");
    HttpClient c(svc.Port());
    ExpectCitiesExact(c, dsn);
    EXPECT_TRUE(WaitFor([&] { return PgValue(dsn, "SELECT max(upto) < pg_snapshot_xmax(pg_current_snapshot()) FROM "
                                                  "portal_counts.folds WHERE table_name = 'cities'") == "t"; },
                        std::chrono::seconds(10)));
    PgExec(dsn, "DELETE FROM cities WHERE id <= 4");
    ExpectCitiesExact(c, dsn);
    EXPECT_EQ(MetaCount(c, "/cities?limit=1"), 27);
}

#include "platform/pg/counts.hpp"

#include "platform/pg/record.hpp"

namespace platform::pg {

namespace {

// The group a row counts in: its `by` value as text, or one group for all.
std::string GroupOf(std::string_view by) { return by.empty() ? "''::text" : "coalesce(" + Quoted(by) + "::text, '')"; }

// The marker row of a kept table: its counts were set from count(*) and
// its triggers have counted since.
constexpr std::string_view kMarker = "*";
// The group of a table's change count: the count of statements that wrote
// to it, started from the clock's microseconds when the table was taken
// over, so that it never repeats a value, not even across a database made
// anew.
constexpr std::string_view kChanges = "#";

// The trigger function's body: one insert of what the statement changed,
// per group. Its text also tells whether a table is kept the way this
// build keeps it.
std::string TriggerBody(std::string_view table, std::string_view by, bool changes) {
    const std::string t = Literal(table), key = GroupOf(by);
    const auto add = [&](const std::string& groups) {
        return "INSERT INTO portal_counts.deltas (table_name, grp, n) " + groups + ";";
    };
    // A truncate zeroes the row counts; the change count goes on.
    const std::string counted = " AND grp <> '" + std::string(kChanges) + "'";
    std::string body =
        "BEGIN IF TG_OP = 'TRUNCATE' THEN DELETE FROM portal_counts.deltas WHERE table_name = " + t + counted +
        "; UPDATE portal_counts.totals SET n = 0 WHERE table_name = " + t + " AND grp <> '" + std::string(kMarker) +
        "'" + counted + "; ELSIF TG_OP = 'INSERT' THEN " +
        add("SELECT " + t + ", k, count(*) FROM (SELECT " + key + " AS k FROM portal_new) x GROUP BY k") +
        " ELSIF TG_OP = 'DELETE' THEN " +
        add("SELECT " + t + ", k, -count(*) FROM (SELECT " + key + " AS k FROM portal_old) x GROUP BY k");
    if (!by.empty()) {
        body += " ELSE " + add("SELECT " + t + ", k, sum(c) FROM (SELECT " + key + " AS k, 1 AS c FROM portal_new UNION ALL SELECT " +
                               key + ", -1 FROM portal_old) x GROUP BY k HAVING sum(c) <> 0");
    }
    body += " END IF; ";
    if (changes) body += add("VALUES (" + t + ", '" + std::string(kChanges) + "', 1)");
    return body + " RETURN NULL; END";
}

std::string FunctionName(std::string_view table) { return "portal_counts." + Quoted(table); }

std::string DropTriggers(std::string_view table) {
    std::string sql;
    for (const char* event : {"insert", "delete", "update", "truncate"})
        sql += "DROP TRIGGER IF EXISTS portal_count_" + std::string(event) + " ON " + Quoted(table) + "; ";
    return sql;
}

std::string CreateTriggers(std::string_view table, bool updates) {
    const std::string on = " ON " + Quoted(table), run = " FOR EACH STATEMENT EXECUTE FUNCTION " + FunctionName(table) + "(); ";
    std::string sql = "CREATE TRIGGER portal_count_insert AFTER INSERT" + on + " REFERENCING NEW TABLE AS portal_new" + run +
                      "CREATE TRIGGER portal_count_delete AFTER DELETE" + on + " REFERENCING OLD TABLE AS portal_old" + run;
    if (updates) {
        sql += "CREATE TRIGGER portal_count_update AFTER UPDATE" + on +
               " REFERENCING OLD TABLE AS portal_old NEW TABLE AS portal_new" + run;
    }
    return sql + "CREATE TRIGGER portal_count_truncate AFTER TRUNCATE" + on + run;
}

std::string MarkerOf(std::string_view table) {
    return "portal_counts.totals WHERE table_name = " + Literal(table) + " AND grp = '" + std::string(kMarker) + "'";
}

// The statement counting a kept table's rows (those of `group`, a SQL
// expression, when given); NULL while the table is not kept. The rows
// themselves are counted by another statement: a branch that could scan
// the table would cost the plan of this one as if it did (and on a large
// table buy it a just-in-time compilation on every call).
std::string CountSql(std::string_view table, const std::string& group) {
    const std::string of = " WHERE table_name = " + Literal(table) +
                           (group.empty() ? " AND grp <> '" + std::string(kChanges) + "'" : " AND grp = " + group);
    return "SELECT CASE WHEN EXISTS (SELECT 1 FROM " + MarkerOf(table) + ") THEN ((SELECT coalesce(sum(n), 0) FROM " +
           "portal_counts.totals" + of + ") + (SELECT coalesce(sum(n), 0) FROM portal_counts.deltas" + of + "))::int8 END";
}

asio::awaitable<Err> Run(Pool& pool, std::string sql) {
    auto [rows, err] = co_await pool.Query(std::move(sql));
    co_return err;
}

}  // namespace

asio::awaitable<Err> PrepareCounts(Pool& pool) {
    co_return co_await Run(pool, Serialised(
        // The schema check reads the catalogue as it was before the lock:
        // another process may have made the schema meanwhile.
        "BEGIN CREATE SCHEMA IF NOT EXISTS portal_counts; EXCEPTION WHEN unique_violation OR duplicate_schema THEN NULL; END; "
        "CREATE TABLE IF NOT EXISTS portal_counts.totals (table_name text NOT NULL, grp text NOT NULL, n int8 NOT NULL, "
        "PRIMARY KEY (table_name, grp)); "
        "CREATE TABLE IF NOT EXISTS portal_counts.deltas (table_name text NOT NULL, grp text NOT NULL, n int8 NOT NULL); "
        "CREATE OR REPLACE FUNCTION portal_counts.fold() RETURNS void LANGUAGE sql AS $fold$"
        "WITH moved AS (DELETE FROM portal_counts.deltas RETURNING table_name, grp, n) "
        "INSERT INTO portal_counts.totals AS c (table_name, grp, n) SELECT table_name, grp, sum(n) FROM moved "
        "GROUP BY table_name, grp ON CONFLICT (table_name, grp) DO UPDATE SET n = c.n + EXCLUDED.n$fold$"));
}

asio::awaitable<Err> KeepCounts(Pool& pool, std::string table, std::string by, bool changes) {
    const std::string t = Quoted(table), fn = FunctionName(table);
    const bool updates = !by.empty() || changes;
    const size_t triggers = updates ? 4 : 3;
    const std::string declare = "wanted text := $body$" + TriggerBody(table, by, changes) + "$body$;";
    const std::string body =
        "IF coalesce((SELECT prosrc FROM pg_proc WHERE oid = to_regproc(" + Literal(fn) + ")) = wanted, false) "
        "AND (SELECT count(*) FROM pg_trigger WHERE tgrelid = " + Literal(t) + "::regclass AND tgname LIKE "
        "'portal\\_count\\_%' AND tgenabled <> 'D') = " + std::to_string(triggers) + " AND EXISTS (SELECT 1 FROM " +
        MarkerOf(table) + ") THEN RETURN; END IF; "
        "LOCK TABLE " + t + " IN SHARE ROW EXCLUSIVE MODE; "
        "EXECUTE 'CREATE OR REPLACE FUNCTION " + fn + "() RETURNS trigger LANGUAGE plpgsql AS ' || quote_literal(wanted); " +
        DropTriggers(table) + CreateTriggers(table, updates) +
        "DELETE FROM portal_counts.deltas WHERE table_name = " + Literal(table) + "; "
        "DELETE FROM portal_counts.totals WHERE table_name = " + Literal(table) + "; "
        "INSERT INTO portal_counts.totals (table_name, grp, n) SELECT " + Literal(table) + ", k, count(*) FROM (SELECT " +
        GroupOf(by) + " AS k FROM " + t + ") x GROUP BY k; "
        "INSERT INTO portal_counts.totals (table_name, grp, n) VALUES (" + Literal(table) + ", '" + std::string(kMarker) + "', 0)" +
        (changes ? "; INSERT INTO portal_counts.totals (table_name, grp, n) VALUES (" + Literal(table) + ", '" +
                       std::string(kChanges) + "', (extract(epoch FROM clock_timestamp()) * 1000000)::int8)"
                 : std::string());
    co_return co_await Run(pool, Serialised(body, declare));
}

asio::awaitable<Err> StopCounts(Pool& pool, std::string table) {
    co_return co_await Run(pool, Serialised(DropTriggers(table) + "DROP FUNCTION IF EXISTS " + FunctionName(table) +
                                            "(); DELETE FROM portal_counts.deltas WHERE table_name = " + Literal(table) +
                                            "; DELETE FROM portal_counts.totals WHERE table_name = " + Literal(table)));
}

asio::awaitable<Err> FoldCounts(Pool& pool) { co_return co_await Run(pool, "SELECT portal_counts.fold()"); }

asio::awaitable<Err> VacuumCounts(Pool& pool) { co_return co_await Run(pool, "VACUUM (SKIP_LOCKED) portal_counts.deltas"); }

Statement KeptCount(std::string_view table) { return {std::string(table) + "_kept_count", CountSql(table, ""), {}}; }

Statement KeptGroupCount(std::string_view table, Oid type) {
    return {std::string(table) + "_kept_count_by", CountSql(table, "$1::text"), {type}};
}

namespace {

// The change count of `table` as an expression.
std::string ChangeCountOf(std::string_view table) {
    const std::string of = " WHERE table_name = " + Literal(table) + " AND grp = '" + std::string(kChanges) + "'";
    return "(SELECT n FROM portal_counts.totals" + of + ") + (SELECT coalesce(sum(n), 0) FROM portal_counts.deltas" + of +
           ")::int8";
}

}  // namespace

Statement ChangeCount(std::string_view table) {
    return {std::string(table) + "_change_count", "SELECT " + ChangeCountOf(table), {}};
}

Statement ChangeCount(std::span<const std::string> tables) {
    std::string sum;
    for (const std::string& t : tables) sum += (sum.empty() ? "(" : " + (") + ChangeCountOf(t) + ")";
    return {tables.empty() ? "change_count" : tables.front() + "_change_counts", "SELECT " + sum, {}, true};
}

bool CountsMissing(const Err& err) {
    const auto* db = err.As<DbError>();
    return db && db->SqlState() == "42P01";
}

}  // namespace platform::pg

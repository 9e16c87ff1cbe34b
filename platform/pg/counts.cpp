#include "platform/pg/counts.hpp"

#include "platform/pg/record.hpp"

namespace platform::pg {

namespace {

// The advisory locks of the slots: (kSlotLocks, slot), apart from the
// migration's own lock (a single 64-bit key).
constexpr int kSlotLocks = 0x706f7274;
constexpr int kSlots = 256;

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }
std::string Literal(std::string_view text) { return "'" + std::string(text) + "'"; }

// The group a row counts in: its `by` value as text, or one group for all.
std::string GroupOf(std::string_view by) { return by.empty() ? "''::text" : "coalesce(" + Quoted(by) + "::text, '')"; }

// Adds `d` rows of group `g` to the session's slot `s` of the table.
std::string AddToSlot(std::string_view table) {
    const std::string t = Literal(table);
    return "IF s IS NULL THEN s := coalesce(nullif(current_setting('portal.count_slot', true), '')::int4, "
           "portal_count_slot()); END IF; "
           "UPDATE portal_row_counts SET n = n + d WHERE table_name = " + t + " AND grp = g AND slot = s; "
           "IF NOT FOUND THEN INSERT INTO portal_row_counts AS c (table_name, grp, slot, n) VALUES (" + t +
           ", g, s, d) ON CONFLICT (table_name, grp, slot) DO UPDATE SET n = c.n + EXCLUDED.n; END IF;";
}

// The trigger function's body: what a statement changed, per group, added
// to the session's slot. Its text also tells whether a table is kept the
// way this build keeps it.
std::string TriggerBody(std::string_view table, std::string_view by) {
    const std::string key = GroupOf(by), add = AddToSlot(table);
    const auto each = [&](const std::string& query) { return "FOR g, d IN " + query + " LOOP " + add + " END LOOP;"; };
    std::string body = "DECLARE s int4; g text; d int8; BEGIN "
                       "IF TG_OP = 'TRUNCATE' THEN DELETE FROM portal_row_counts WHERE table_name = " + Literal(table) +
                       " AND slot >= 0; RETURN NULL; END IF; "
                       "IF TG_OP = 'INSERT' THEN " + each("SELECT " + key + ", count(*) FROM portal_new GROUP BY 1") +
                       " ELSIF TG_OP = 'DELETE' THEN " + each("SELECT " + key + ", -count(*) FROM portal_old GROUP BY 1");
    if (!by.empty()) {
        body += " ELSE " + each("SELECT k, sum(c)::int8 FROM (SELECT " + key + " AS k, 1 AS c FROM portal_new UNION ALL SELECT " +
                                key + ", -1 FROM portal_old) x GROUP BY k HAVING sum(c) <> 0");
    }
    return body + " END IF; RETURN NULL; END";
}

std::string FunctionName(std::string_view table) { return Quoted("portal_count_" + std::string(table)); }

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
    return "portal_row_counts WHERE table_name = " + Literal(table) + " AND grp = '' AND slot = -1";
}

asio::awaitable<Err> Run(Pool& pool, std::string sql) {
    auto [rows, err] = co_await pool.Query(std::move(sql));
    co_return err;
}

}  // namespace

asio::awaitable<Err> PrepareCounts(Pool& pool) {
    co_return co_await Run(pool, Serialised(
        "CREATE TABLE IF NOT EXISTS portal_row_counts (table_name text NOT NULL, grp text NOT NULL, slot int4 NOT NULL, "
        "n int8 NOT NULL, PRIMARY KEY (table_name, grp, slot)) WITH (fillfactor = 50); "
        "CREATE OR REPLACE FUNCTION portal_count_slot() RETURNS int4 LANGUAGE plpgsql AS $slot$BEGIN "
        "FOR i IN 0.." + std::to_string(kSlots - 1) + " LOOP IF pg_try_advisory_lock(" + std::to_string(kSlotLocks) +
        ", i) THEN PERFORM set_config('portal.count_slot', i::text, false); RETURN i; END IF; END LOOP; "
        "RETURN " + std::to_string(kSlots) + " + pg_backend_pid() % " + std::to_string(kSlots) + "; END$slot$"));
}

asio::awaitable<Err> KeepCounts(Pool& pool, std::string table, std::string by) {
    const std::string t = Quoted(table), fn = FunctionName(table);
    const size_t triggers = by.empty() ? 3 : 4;
    const std::string declare = "wanted text := $body$" + TriggerBody(table, by) + "$body$;";
    const std::string body =
        "IF coalesce((SELECT prosrc FROM pg_proc WHERE oid = to_regproc(" + Literal(fn) + ")) = wanted, false) "
        "AND (SELECT count(*) FROM pg_trigger WHERE tgrelid = " + Literal(t) + "::regclass AND tgname LIKE "
        "'portal\\_count\\_%' AND tgenabled <> 'D') = " + std::to_string(triggers) + " AND EXISTS (SELECT 1 FROM " +
        MarkerOf(table) + ") THEN RETURN; END IF; "
        "LOCK TABLE " + t + " IN SHARE ROW EXCLUSIVE MODE; "
        "EXECUTE 'CREATE OR REPLACE FUNCTION " + fn + "() RETURNS trigger LANGUAGE plpgsql AS ' || quote_literal(wanted); " +
        DropTriggers(table) + CreateTriggers(table, !by.empty()) +
        "DELETE FROM portal_row_counts WHERE table_name = " + Literal(table) + "; "
        "INSERT INTO portal_row_counts (table_name, grp, slot, n) SELECT " + Literal(table) + ", k, 0, count(*) FROM (SELECT " +
        GroupOf(by) + " AS k FROM " + t + ") x GROUP BY k; "
        "INSERT INTO portal_row_counts (table_name, grp, slot, n) VALUES (" + Literal(table) + ", '', -1, 0)";
    co_return co_await Run(pool, Serialised(body, declare));
}

asio::awaitable<Err> StopCounts(Pool& pool, std::string table) {
    co_return co_await Run(pool, Serialised(DropTriggers(table) + "DROP FUNCTION IF EXISTS " + FunctionName(table) +
                                            "(); DELETE FROM portal_row_counts WHERE table_name = " + Literal(table)));
}

Statement KeptCount(std::string_view table) {
    return {std::string(table) + "_kept_count",
            "SELECT CASE WHEN EXISTS (SELECT 1 FROM " + MarkerOf(table) + ") THEN (SELECT sum(n) FROM portal_row_counts "
            "WHERE table_name = " + Literal(table) + ")::int8 ELSE (SELECT count(*) FROM " + Quoted(table) + ") END",
            {}};
}

Statement KeptGroupCount(std::string_view table, std::string_view by, Oid type) {
    return {std::string(table) + "_kept_count_by",
            "SELECT CASE WHEN EXISTS (SELECT 1 FROM " + MarkerOf(table) + ") THEN (SELECT coalesce(sum(n), 0) FROM "
            "portal_row_counts WHERE table_name = " + Literal(table) + " AND grp = $1::text)::int8 ELSE (SELECT count(*) FROM " +
            Quoted(table) + " WHERE " + Quoted(by) + " = $1) END",
            {type}};
}

bool CountsMissing(const Err& err) {
    const auto* db = err.As<DbError>();
    return db && db->SqlState() == "42P01";
}

}  // namespace platform::pg

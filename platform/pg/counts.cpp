#include "platform/pg/counts.hpp"

#include "platform/pg/record.hpp"

#include <array>
#include <cstdlib>

namespace platform::pg {

namespace {

// The group a row counts in: its `by` value as text, or one group for all.
std::string GroupOf(std::string_view by) { return by.empty() ? "''::text" : "coalesce(" + Quoted(by) + "::text, '')"; }

// The marker row of a kept table's counts: they were set from count(*) and
// its triggers have counted since.
constexpr std::string_view kMarker = "*";
// The group of a table's change count: the count of statements that wrote
// to it, started from the clock's microseconds when the table was taken
// over, so that it never repeats a value, not even across a database made
// anew.
constexpr std::string_view kChanges = "#";
// The delta a truncate writes: the rows counted before it (in the order of
// `seq`) no longer count.
constexpr std::string_view kCut = "!";

// Folds take turns (a fold finding another one at work does nothing), and a
// take-over waits for the fold at work: any fixed number, the same in every
// process.
constexpr int64_t kFoldLock = 0x706f7274616c666f;

// Which sessions' writes each trigger counts. The statement triggers fire
// in origin mode (every ordinary session); a session in replica mode
// (logical replication's apply worker, which fires row triggers only, or a
// restore run that way) is counted row by row by a trigger enabled for
// replica mode only, so that PostgreSQL passes over the trigger that does
// not count before any check. The row trigger's condition keeps it from
// counting a second time in origin mode once enabled the plain way
// (`ENABLE TRIGGER ALL`, as a restore with --disable-triggers ends). A
// truncate is counted in both.
constexpr std::string_view kReplica = "current_setting('session_replication_role') = 'replica'";

// The trigger function's body: one insert of what the statement (or, in
// replica mode, the row) changed, per group. Its text also tells whether a
// table is kept the way this build keeps it.
std::string TriggerBody(std::string_view table, std::string_view by, bool changes) {
    const std::string t = Literal(table), key = GroupOf(by);
    const auto add = [&](const std::string& groups) {
        return "INSERT INTO portal_counts.deltas (table_name, grp, n) " + groups + ";";
    };
    // What one insert, delete or update changed, its rows read from `news`
    // and `olds`.
    const auto changed = [&](const std::string& news, const std::string& olds) {
        std::string sql =
            "IF TG_OP = 'INSERT' THEN " +
            add("SELECT " + t + ", k, count(*) FROM (SELECT " + key + " AS k FROM " + news + ") x GROUP BY k") +
            " ELSIF TG_OP = 'DELETE' THEN " +
            add("SELECT " + t + ", k, -count(*) FROM (SELECT " + key + " AS k FROM " + olds + ") x GROUP BY k");
        if (!by.empty()) {
            sql += " ELSE " + add("SELECT " + t + ", k, sum(c) FROM (SELECT " + key + " AS k, 1 AS c FROM " + news +
                                  " UNION ALL SELECT " + key + ", -1 FROM " + olds + ") x GROUP BY k HAVING sum(c) <> 0");
        }
        return sql + " END IF;";
    };
    // A truncate cuts the row counts; the change count goes on.
    std::string body = "BEGIN IF TG_OP = 'TRUNCATE' THEN " + add("VALUES (" + t + ", " + Literal(kCut) + ", 0)") +
                       " ELSIF TG_LEVEL = 'ROW' THEN " + changed("(SELECT NEW.*) portal_new", "(SELECT OLD.*) portal_old") +
                       " ELSE " + changed("portal_new", "portal_old") + " END IF; ";
    if (changes) body += add("VALUES (" + t + ", " + Literal(kChanges) + ", 1)");
    return body + " RETURN NULL; END";
}

std::string FunctionName(std::string_view table) { return "portal_counts." + Quoted(table); }

// The triggers of a kept table (the update trigger only where updates are
// counted), each with the replication role it fires in (pg_trigger's
// tgenabled: origin, always, replica).
struct Trigger {
    std::string_view event;
    char enabled;
};
constexpr std::array<Trigger, 5> kTriggers = {{{"insert", 'O'}, {"delete", 'O'}, {"truncate", 'A'}, {"rows", 'R'}, {"update", 'O'}}};

std::string TriggerName(std::string_view event) { return "portal_count_" + std::string(event); }
size_t TriggerCount(bool updates) { return kTriggers.size() - (updates ? 0 : 1); }

std::string DropTriggers(std::string_view table) {
    std::string sql;
    for (const Trigger& t : kTriggers) sql += "DROP TRIGGER IF EXISTS " + TriggerName(t.event) + " ON " + Quoted(table) + "; ";
    return sql;
}

std::string CreateTriggers(std::string_view table, bool updates) {
    const std::string on = " ON " + Quoted(table), run = " EXECUTE FUNCTION " + FunctionName(table) + "(); ";
    const std::string statement = " FOR EACH STATEMENT" + run;
    std::string sql = "CREATE TRIGGER portal_count_insert AFTER INSERT" + on + " REFERENCING NEW TABLE AS portal_new" + statement +
                      "CREATE TRIGGER portal_count_delete AFTER DELETE" + on + " REFERENCING OLD TABLE AS portal_old" + statement;
    if (updates) {
        sql += "CREATE TRIGGER portal_count_update AFTER UPDATE" + on +
               " REFERENCING OLD TABLE AS portal_old NEW TABLE AS portal_new" + statement;
    }
    sql += "CREATE TRIGGER portal_count_rows AFTER INSERT OR DELETE" + std::string(updates ? " OR UPDATE" : "") + on +
           " FOR EACH ROW WHEN (" + std::string(kReplica) + ")" + run;
    sql += "CREATE TRIGGER portal_count_truncate AFTER TRUNCATE" + on + statement;
    return sql + "ALTER TABLE " + Quoted(table) + " ENABLE REPLICA TRIGGER portal_count_rows, ENABLE ALWAYS TRIGGER "
                 "portal_count_truncate; ";
}

// What the table's rows are stored as: its file, its columns' names, types
// and collations. A rewrite (ALTER … TYPE, VACUUM FULL, a truncate), a column
// dropped, added or renamed, or the table made anew, changes it.
std::string ShapeOf(std::string_view table) {
    return "(SELECT c.oid || ' ' || c.relfilenode || ' ' || string_agg(a.attname || ' ' || format_type(a.atttypid, "
           "a.atttypmod) || ' ' || a.attcollation, ', ' ORDER BY a.attnum) FROM pg_class c JOIN pg_attribute a ON "
           "a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped WHERE c.oid = " + Literal(Quoted(table)) +
           "::regclass GROUP BY c.oid, c.relfilenode)";
}

// The latest fold of `table`'s counts this snapshot sees, `v` (its columns
// NULL while the table is not kept): a backward scan of the key, which
// meets the folds that newer snapshots see first, never the dead ones. A
// fold whose horizon is past every transaction id yet (copied from another
// cluster with a dump) counts nothing until the next fold starts it afresh.
std::string LatestFold(std::string_view table) {
    return "(SELECT 1) one LEFT JOIN LATERAL (SELECT upto, cut FROM portal_counts.folds WHERE table_name = " +
           Literal(table) + " ORDER BY upto DESC LIMIT 1) v ON v.upto <= pg_snapshot_xmax(pg_current_snapshot())";
}

// The deltas of `table` that the fold `v` did not take in: those of the
// transactions from its horizon on (an index range, which no delta a fold
// deleted is in).
std::string Unfolded(std::string_view table) {
    return "portal_counts.deltas WHERE table_name = " + Literal(table) + " AND xid >= v.upto";
}

// The statement counting a kept table's rows (those of `group`, a SQL
// expression, when given); NULL while the table is not kept. The rows
// themselves are counted by another statement: a branch that could scan
// the table would cost the plan of this one as if it did (and on a large
// table buy it a just-in-time compilation on every call). The fold's counts
// hold while no unfolded truncate follows its cut; the deltas count from
// the last cut on.
std::string CountSql(std::string_view table, const std::string& group) {
    const std::string of = group.empty() ? "grp <> " + Literal(kChanges) : "grp = " + group;
    return "SELECT CASE WHEN v.upto IS NOT NULL THEN ((SELECT coalesce(sum(n), 0) FROM portal_counts.folds WHERE "
           "table_name = " + Literal(table) + " AND upto = v.upto AND " + of + " AND v.cut >= c.cut) + (SELECT "
           "coalesce(sum(n), 0) FROM " + Unfolded(table) + " AND seq > c.cut AND " + of + "))::int8 END FROM " +
           LatestFold(table) + " LEFT JOIN LATERAL (SELECT greatest(v.cut, max(seq)) AS cut FROM " + Unfolded(table) +
           " AND grp = " + Literal(kCut) + ") c ON true";
}

// The fold: for each kept table, the deltas of the transactions that ended
// before the oldest one still running (its snapshot's xmin: no delta of
// theirs can appear later) go into a new fold of its counts, whose horizon
// is that xmin, in one statement (one snapshot), which answers how many
// deltas it moved. A fold inserts its counts and deletes the previous ones,
// so that a count reads one fold's rows and never walks an updated row's old
// versions. A truncate folded starts the row counts afresh from its place in
// `seq`; a table with a truncate that cannot be folded yet (a transaction
// before it still runs) waits: the deltas folded with it could follow it. A
// fold whose horizon is past the current one came with a dump from another
// cluster, whose transaction ids are not these: every delta of this
// cluster's ended transactions is folded into it (`lo`).
std::string FoldSql() {
    const std::string cut = Literal(kCut), kept = "a.grp IN (" + Literal(kChanges) + ", " + Literal(kMarker) + ")";
    // Each table's deltas are read by its own index range (`pending`, read
    // once, kept from being joined the other way round by its OFFSET) and
    // deleted by their places: a join the planner turned around would read
    // the whole index, dead entries and all. (The function also keeps the
    // planner from scanning either table whole.)
    return "WITH h AS (SELECT pg_snapshot_xmin(pg_current_snapshot()) AS x), "
           "v AS (SELECT l.*, h.x, CASE WHEN l.upto > h.x THEN '0'::xid8 ELSE l.upto END AS lo FROM portal_counts.kept k "
           "CROSS JOIN h CROSS JOIN LATERAL (SELECT table_name, upto, cut FROM portal_counts.folds WHERE table_name = "
           "k.table_name ORDER BY upto DESC LIMIT 1) l), "
           "pending AS (SELECT v.table_name, d.* FROM v CROSS JOIN LATERAL (SELECT ctid AS at, grp, n, seq, xid FROM "
           "portal_counts.deltas WHERE table_name = v.table_name AND xid >= v.lo OFFSET 0) d), "
           "f AS (SELECT v.table_name, v.upto, v.cut, v.x, greatest(v.cut, max(p.seq) FILTER (WHERE p.grp = " + cut +
           " AND p.xid < v.x)) AS cut_to FROM v JOIN pending p USING (table_name) GROUP BY v.table_name, v.upto, v.cut, v.x "
           "HAVING bool_or(p.xid < v.x) AND NOT bool_or(p.grp = " + cut + " AND p.xid >= v.x AND p.seq > v.cut)), "
           "moved AS (DELETE FROM portal_counts.deltas WHERE ctid = ANY (ARRAY(SELECT p.at FROM pending p JOIN f USING "
           "(table_name) WHERE p.xid < f.x)) RETURNING table_name, grp, n, seq), "
           "old AS (DELETE FROM portal_counts.folds o USING f WHERE o.table_name = f.table_name AND o.upto = f.upto "
           "RETURNING o.table_name, o.grp, o.n), "
           "folded AS (INSERT INTO portal_counts.folds (table_name, upto, cut, grp, n) SELECT f.table_name, f.x, f.cut_to, "
           "a.grp, sum(a.n) FROM f JOIN (SELECT table_name, grp, n, NULL::int8 AS seq FROM old UNION ALL SELECT table_name, "
           "grp, n, seq FROM moved) a USING (table_name) WHERE " + kept + " OR CASE WHEN a.seq IS NULL THEN f.cut_to = f.cut "
           "ELSE a.seq > f.cut_to END GROUP BY f.table_name, f.x, f.cut_to, a.grp HAVING sum(a.n) <> 0 OR " + kept + ") "
           "SELECT count(*) INTO moved FROM moved";
}

std::string LockFolds() { return "PERFORM pg_advisory_xact_lock(" + std::to_string(kFoldLock) + "); "; }

// Everything of `table`'s counts but its triggers and function (statements
// each ended by "; ").
std::string ForgetCounts(std::string_view table) {
    std::string sql;
    for (const char* of : {"deltas", "folds", "kept"})
        sql += "DELETE FROM portal_counts." + std::string(of) + " WHERE table_name = " + Literal(table) + "; ";
    return sql;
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
        // The tables, once (each change of a table locks it, which a
        // migration should not do while writers run). A database counted
        // the way of earlier builds (one row of totals per group, updated
        // by every fold) loses those totals: its tables' triggers differ,
        // so each is taken over anew below.
        "IF NOT EXISTS (SELECT 1 FROM pg_class c JOIN pg_namespace s ON s.oid = c.relnamespace WHERE s.nspname = "
        "'portal_counts' AND c.relname = 'kept') THEN "
        "DROP TABLE IF EXISTS portal_counts.totals; DROP FUNCTION IF EXISTS portal_counts.fold(); "
        "CREATE SEQUENCE IF NOT EXISTS portal_counts.delta_order; "
        "CREATE TABLE IF NOT EXISTS portal_counts.deltas (table_name text NOT NULL, grp text NOT NULL, n int8 NOT NULL); "
        "ALTER TABLE portal_counts.deltas ADD COLUMN IF NOT EXISTS xid xid8 NOT NULL DEFAULT pg_current_xact_id(), "
        "ADD COLUMN IF NOT EXISTS seq int8 NOT NULL DEFAULT nextval('portal_counts.delta_order'); "
        // Vacuum leaves their empty pages be: they fill again at once, and
        // giving them back takes a lock that stops every writer and count.
        "ALTER TABLE portal_counts.deltas SET (vacuum_truncate = false); "
        "CREATE INDEX IF NOT EXISTS deltas_unfolded ON portal_counts.deltas (table_name, xid); "
        "CREATE INDEX IF NOT EXISTS deltas_cuts ON portal_counts.deltas (table_name, xid) WHERE grp = " + Literal(kCut) + "; "
        "CREATE TABLE portal_counts.folds (table_name text NOT NULL, upto xid8 NOT NULL, cut int8 NOT NULL, "
        "grp text NOT NULL, n int8 NOT NULL, PRIMARY KEY (table_name, upto, grp)) WITH (vacuum_truncate = false); "
        "CREATE TABLE portal_counts.kept (table_name text PRIMARY KEY, relid oid NOT NULL, shape text NOT NULL, "
        "changes bool NOT NULL); "
        "END IF; "
        "CREATE OR REPLACE FUNCTION portal_counts.fold() RETURNS int8 LANGUAGE plpgsql SET enable_seqscan = off "
        "SET enable_bitmapscan = off AS $fold$DECLARE moved int8 := 0; "
        "BEGIN IF pg_try_advisory_xact_lock(" + std::to_string(kFoldLock) + ") THEN " + FoldSql() + "; END IF; "
        "RETURN moved; END$fold$; "
        // Any command that alters a table (a rewrite with ALTER … TYPE, a
        // column added) changes the change count of a table whose changes
        // are counted, in its own transaction (a command of a role that may
        // not write the counts goes on without). Only a superuser may make
        // an event trigger: without, the next migration sees the table's
        // new shape and takes it over anew.
        "CREATE OR REPLACE FUNCTION portal_counts.altered() RETURNS event_trigger LANGUAGE plpgsql AS $altered$BEGIN "
        "INSERT INTO portal_counts.deltas (table_name, grp, n) SELECT k.table_name, " + Literal(kChanges) + ", 1 FROM portal_counts.kept k "
        "WHERE k.changes AND k.relid IN (SELECT objid FROM pg_event_trigger_ddl_commands() WHERE classid = "
        "'pg_class'::regclass); EXCEPTION WHEN undefined_table OR insufficient_privilege THEN NULL; END$altered$; "
        "BEGIN IF NOT EXISTS (SELECT 1 FROM pg_event_trigger WHERE evtname = 'portal_count_ddl') THEN "
        "CREATE EVENT TRIGGER portal_count_ddl ON ddl_command_end EXECUTE FUNCTION portal_counts.altered(); "
        "ALTER EVENT TRIGGER portal_count_ddl ENABLE ALWAYS; END IF; EXCEPTION WHEN insufficient_privilege THEN NULL; END"));
}

asio::awaitable<Err> KeepCounts(Pool& pool, std::string table, std::string by, bool changes) {
    const std::string t = Quoted(table), fn = FunctionName(table);
    const bool updates = !by.empty() || changes;
    const size_t triggers = TriggerCount(updates);
    const std::string declare = "wanted text := $body$" + TriggerBody(table, by, changes) + "$body$;";
    std::string enabled;  // each trigger's name and the role it fires in
    for (size_t i = 0; i < triggers; ++i)
        enabled += (i ? ", " : "") + Literal(TriggerName(kTriggers[i].event) + kTriggers[i].enabled);
    std::string groups = "SELECT " + GroupOf(by) + ", count(*) FROM " + t + " GROUP BY 1 UNION ALL SELECT " + Literal(kMarker) + ", 0";
    if (changes) groups += " UNION ALL SELECT " + Literal(kChanges) + ", (extract(epoch FROM clock_timestamp()) * 1000000)::int8";
    const std::string body =
        // Kept as this build keeps it: the same function, each trigger there
        // and enabled for its role (one disabled, or enabled again in the
        // plain way, missed writes), the table's rows stored as when it was
        // counted, and its counts there.
        "IF coalesce((SELECT prosrc FROM pg_proc WHERE oid = to_regproc(" + Literal(fn) + ")) = wanted, false) "
        "AND (SELECT count(*) FROM pg_trigger WHERE tgrelid = " + Literal(t) + "::regclass AND tgname || tgenabled::text IN (" +
        enabled + ")) = " + std::to_string(triggers) + " AND EXISTS (SELECT 1 FROM portal_counts.kept WHERE "
        "table_name = " + Literal(table) + " AND shape = " + ShapeOf(table) + ") AND EXISTS (SELECT 1 FROM "
        "portal_counts.folds WHERE table_name = " + Literal(table) + ") THEN RETURN; END IF; "
        "LOCK TABLE " + t + " IN SHARE ROW EXCLUSIVE MODE; " + LockFolds() +
        "EXECUTE 'CREATE OR REPLACE FUNCTION " + fn + "() RETURNS trigger LANGUAGE plpgsql AS ' || quote_literal(wanted); " +
        DropTriggers(table) + CreateTriggers(table, updates) + ForgetCounts(table) +
        // Its first fold: every delta before it is gone (no writer runs),
        // and every transaction that ended before the statement's horizon
        // wrote nothing more to the table.
        "INSERT INTO portal_counts.folds (table_name, upto, cut, grp, n) SELECT " + Literal(table) +
        ", pg_snapshot_xmin(pg_current_snapshot()), nextval('portal_counts.delta_order'), g.* FROM (" + groups + ") g; "
        "INSERT INTO portal_counts.kept (table_name, relid, shape, changes) VALUES (" + Literal(table) + ", " +
        Literal(t) + "::regclass, " + ShapeOf(table) + ", " + (changes ? "true" : "false") + ")";
    co_return co_await Run(pool, Serialised(body, declare));
}

asio::awaitable<Err> StopCounts(Pool& pool, std::string table) {
    co_return co_await Run(pool, Serialised(LockFolds() + DropTriggers(table) + ForgetCounts(table) +
                                            "DROP FUNCTION IF EXISTS " + FunctionName(table) + "()"));
}

asio::awaitable<std::pair<int64_t, Err>> FoldCounts(Pool& pool) {
    auto [rows, err] = co_await pool.Query("SELECT portal_counts.fold()");
    if (err || rows.Count() == 0 || rows.IsNull(0, 0)) co_return std::pair<int64_t, Err>{0, std::move(err)};
    // Plain SQL answers in text.
    co_return std::pair<int64_t, Err>{std::strtoll(std::string(rows.Text(0, 0)).c_str(), nullptr, 10), Err{}};
}

asio::awaitable<Err> VacuumCounts(Pool& pool) {
    co_return co_await Run(pool, "VACUUM (SKIP_LOCKED) portal_counts.deltas, portal_counts.folds");
}

Statement KeptCount(std::string_view table) { return {std::string(table) + "_kept_count", CountSql(table, ""), {}}; }

Statement KeptGroupCount(std::string_view table, Oid type) {
    return {std::string(table) + "_kept_count_by", CountSql(table, "$1::text"), {type}};
}

namespace {

// The change count of `table` as an expression (NULL while it is not kept).
std::string ChangeCountOf(std::string_view table) {
    const std::string of = " AND grp = " + Literal(kChanges);
    return "(SELECT ((SELECT n FROM portal_counts.folds WHERE table_name = " + Literal(table) + " AND upto = v.upto" + of +
           ") + (SELECT coalesce(sum(n), 0) FROM " + Unfolded(table) + of + "))::int8 FROM " + LatestFold(table) + ")";
}

}  // namespace

Statement ChangeCount(std::string_view table) {
    return {std::string(table) + "_change_count", "SELECT " + ChangeCountOf(table), {}};
}

Statement ChangeCount(std::span<const std::string> tables) {
    std::string sum;
    for (const std::string& t : tables) sum += (sum.empty() ? "" : " + ") + ChangeCountOf(t);
    return {tables.empty() ? "change_count" : tables.front() + "_change_counts", "SELECT " + sum, {}, true};
}

bool CountsMissing(const Err& err) {
    const auto* db = err.As<DbError>();
    return db && db->SqlState() == "42P01";
}

}  // namespace platform::pg

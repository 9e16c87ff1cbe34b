/*
 * Builds and runs the SQL that keeps a full-text table, `id` and `doc`, beside a source table.
 * KeepSearch asks Document for the expression that makes a row's `doc` and uses it twice: within
 * TriggerBody, for rows changed later, and in the refill of rows already there. The generated
 * function's source doubles as the version check, so a change to the columns, the language or the
 * generated text leads to a rebuild.
 */
#include "platform/pg/search.hpp"

#include "platform/pg/record.hpp"

namespace platform::pg {

namespace {

// The document of the row `row` (an alias): each column's words, weighted
// A for the first column, B for the second, C for the others.
std::string Document(const std::vector<std::string>& columns, std::string_view language, std::string_view row) {
    const std::string config = Literal(language) + "::regconfig";
    std::string doc;
    for (size_t i = 0; i < columns.size(); ++i) {
        // A NULL column would make the whole concatenation NULL, which the NOT NULL `doc` refuses.
        std::string text = "coalesce(" + std::string(row) + "." + Quoted(columns[i]) + ", '')";
        // Tags become spaces so that neighbouring words stay apart: "<p>one</p><p>two</p>" gives "
        // one  two ".
        if (columns[i].starts_with("html_")) text = "regexp_replace(" + text + ", '<[^>]*>', ' ', 'g')";
        const char weight = i == 0 ? 'A' : i == 1 ? 'B' : 'C';
        // Needs at least one column, as with none the expression is empty.
        doc += (doc.empty() ? "" : " || ") + std::string("setweight(to_tsvector(") + config + ", " + text + "), '" + weight + "')";
    }
    return doc;
}

// The trigger function's body. Its text also tells whether a table is kept
// the way this build keeps it (its columns, its language).
std::string TriggerBody(std::string_view table, const std::vector<std::string>& columns, std::string_view language) {
    const std::string s = SearchTable(table);
    // An update deletes just the ids missing from the new rows, then upserts the rest. Changing id
    // 5 to 7 removes entry 5 and inserts 7. One body can name both transition tables because
    // PL/pgSQL plans a statement when it is first reached.
    const std::string gone = "DELETE FROM " + s + " s USING portal_old o WHERE s.\"id\" = o.\"id\"";
    return "BEGIN IF TG_OP = 'TRUNCATE' THEN TRUNCATE " + s + "; ELSIF TG_OP = 'DELETE' THEN " + gone +
           "; ELSE IF TG_OP = 'UPDATE' THEN " + gone +
           " AND NOT EXISTS (SELECT 1 FROM portal_new n WHERE n.\"id\" = o.\"id\"); END IF; INSERT INTO " + s +
           " (\"id\", \"doc\") SELECT n.\"id\", " + Document(columns, language, "n") +
           " FROM portal_new n ON CONFLICT (\"id\") DO UPDATE SET \"doc\" = EXCLUDED.\"doc\"; END IF; RETURN NULL; END";
}

}  // namespace

std::string SearchTable(std::string_view table) { return "portal_search." + Quoted(table); }

bool SearchLanguageName(std::string_view language) {
    if (language.empty() || language.size() > 63) return false;
    for (size_t i = 0; i < language.size(); ++i) {
        const char c = language[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        // Checks the form, not that the configuration exists: "english2" passes, "2english" and
        // "pg_catalog.english" do not.
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

asio::awaitable<Err> KeepSearch(Pool& pool, std::string table, std::vector<std::string> columns, std::string language) {
    const std::string t = Quoted(table), s = SearchTable(table), fn = "portal_search." + Quoted(table + "_sync");
    // One trigger per event, since PostgreSQL allows transition tables only on single-event
    // triggers, and an insert has no old rows, a delete no new ones.
    const struct {
        std::string_view name;
        std::string on, refs;
    } events[] = {
        {"insert", "INSERT", " REFERENCING NEW TABLE AS portal_new"},
        {"update", "UPDATE", " REFERENCING OLD TABLE AS portal_old NEW TABLE AS portal_new"},
        {"delete", "DELETE", " REFERENCING OLD TABLE AS portal_old"},
        {"truncate", "TRUNCATE", ""},
    };
    std::string triggers, enable;
    for (const auto& e : events) {
        const std::string name = "portal_search_" + std::string(e.name);
        triggers += "DROP TRIGGER IF EXISTS " + name + " ON " + t + "; CREATE TRIGGER " + name + " AFTER " + e.on + " ON " + t +
                    e.refs + " FOR EACH STATEMENT EXECUTE FUNCTION " + fn + "(); ";
        // ALWAYS makes them fire for replicated changes too; the check below looks for it as
        // tgenabled 'A'.
        enable += "ALTER TABLE " + t + " ENABLE ALWAYS TRIGGER " + name + "; ";
    }
    const std::string declare = "wanted text := $body$" + TriggerBody(table, columns, language) + "$body$;";
    // Returns early when the function, the table and all four triggers are in place; the 4 must
    // match the entries of `events`. Otherwise the lock holds off writers, though not readers, so
    // no change slips between the refill and the new triggers. The table is emptied first because
    // its old entries may come from other columns or another language.
    const std::string body =
        "IF coalesce((SELECT prosrc FROM pg_proc WHERE oid = to_regproc(" + Literal(fn) + ")) = wanted, false) "
        "AND to_regclass(" + Literal(s) + ") IS NOT NULL "
        "AND (SELECT count(*) FROM pg_trigger WHERE tgrelid = " + Literal(t) + "::regclass AND tgname LIKE "
        "'portal\\_search\\_%' AND tgenabled = 'A') = 4 THEN RETURN; END IF; "
        "LOCK TABLE " + t + " IN SHARE ROW EXCLUSIVE MODE; "
        "BEGIN CREATE SCHEMA IF NOT EXISTS portal_search; EXCEPTION WHEN unique_violation OR duplicate_schema THEN NULL; END; "
        "CREATE TABLE IF NOT EXISTS " + s + " (\"id\" int8 PRIMARY KEY, \"doc\" tsvector NOT NULL); "
        "CREATE INDEX IF NOT EXISTS " + Quoted(table + "_doc_idx") + " ON " + s + " USING gin (\"doc\"); "
        "EXECUTE 'CREATE OR REPLACE FUNCTION " + fn + "() RETURNS trigger LANGUAGE plpgsql AS ' || quote_literal(wanted); " +
        triggers + enable + "TRUNCATE " + s + "; INSERT INTO " + s + " (\"id\", \"doc\") SELECT r.\"id\", " +
        Document(columns, language, "r") + " FROM " + t + " r";
    auto [rows, err] = co_await pool.Query(Serialised(body, declare));
    co_return err;
}

}  // namespace platform::pg

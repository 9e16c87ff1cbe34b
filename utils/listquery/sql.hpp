// The statements of a list: its count and its page, built from the table's
// description and what the request asks for. Names come from the
// description only; every value of the request is a parameter. A continued
// page's limit is written into its text: PostgreSQL would plan a statement
// whose LIMIT is a parameter anew on every run (the plan it makes once,
// not knowing the limit, looks too dear to it), which on a large table costs
// more than the page itself.
#pragma once

#include "platform/pg/pg.hpp"
#include "utils/listquery/listquery.hpp"
#include "utils/paginator/paginator.hpp"

#include <string>
#include <vector>

namespace utils::listquery {

// What the statements depend on beyond the request.
struct Settings {
    size_t embed_limit = 100;         // related rows per row of a to-many relation
    std::string language = "simple";  // the text search configuration of searches
};

// The count of the rows a query picks, and one page of them. The query's
// values are the first parameters of both; the page's then ends with its
// limit and offset (each NULL for none), a continued page's with the
// continuation's values; its limit, `continued_limit` (negative: none), is in
// its text.
//
// The page of a query that is not Shaped() has the table's columns in
// order (and, ranked by a search, the rank after them). A shaped page has
// the columns of the query's fields, in order, then one value per embedded
// relation (a record, NULL when no row is named, or an array of records,
// each again the target's fields and its embeds), then, continued, the
// values of the order's terms. Related rows come in the same statement as
// their rows, so from the same snapshot, at most Settings::embed_limit of
// them per row of a to-many relation, by id.
struct Statements {
    platform::pg::Statement count, page;
};
Statements Select(const Table& table, const ListQuery& query, const Settings& settings, int64_t continued_limit = -1);

// The statements of a table that every request that asks for nothing of
// its own uses: named after the table, kept prepared on every connection.
struct TableStatements {
    platform::pg::Statement count;     // count(*) of the whole table
    platform::pg::Statement kept;      // its kept count (counts.hpp)
    platform::pg::Statement kept_by;   // the kept count of one value of its counted column, if it has one
    platform::pg::Statement page;      // a page of it by id
};
TableStatements Plain(const Table& table);

// The statements one list request runs and their parameters: the count
// (none for a continued list, which is not counted) and the page. The
// count is the database's kept count where one answers the request (the
// whole table, or one value of its counted column, with `kept` counts);
// `scan` counts the rows themselves, for a database that keeps no count
// for the table.
class ListStatements {
public:
    ListStatements(const Table& table, const TableStatements& plain, const ListQuery& query,
                   const utils::paginator::Pagination& paging, bool kept, const Settings& settings);
    ListStatements(const ListStatements&) = delete;
    ListStatements& operator=(const ListStatements&) = delete;

    const platform::pg::Statement* count = nullptr;
    platform::pg::Params count_params;
    const platform::pg::Statement* scan = nullptr;
    platform::pg::Params scan_params;
    const platform::pg::Statement* page = nullptr;
    platform::pg::Params page_params;

private:
    Statements shaped_;
};

// Where the values of the order's terms are in a row of the page.
std::vector<int> TermColumns(const Table& table, const ListQuery& query);

// A LIKE pattern matching values that contain `text` (its own %, _ and \ taken literally).
std::string ContainsPattern(std::string_view text);

// The tables a query's answer is read from: the table's own, then those of
// its relation filters and embeds (each once).
std::vector<std::string> TablesRead(const Table& table, const ListQuery& query);

}  // namespace utils::listquery

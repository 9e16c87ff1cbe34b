// The statements of a list: its count and its page, built from the table's
// description and what the request asks for. Names come from the
// description only; every value is a parameter.
#pragma once

#include "platform/pg/pg.hpp"
#include "utils/listquery/listquery.hpp"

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
// continuation's values and the limit.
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
Statements Select(const Table& table, const ListQuery& query, const Settings& settings);

// The page of a query that asks for nothing (Empty()): named after the
// table, and kept prepared on every connection.
platform::pg::Statement PlainPage(const Table& table);

// Where the values of the order's terms are in a row of the page.
std::vector<int> TermColumns(const Table& table, const ListQuery& query);

// A LIKE pattern matching values that contain `text` (its own %, _ and \ taken literally).
std::string ContainsPattern(std::string_view text);

// The tables a query's answer is read from: the table's own, then those of
// its relation filters and embeds (each once).
std::vector<std::string> TablesRead(const Table& table, const ListQuery& query);

}  // namespace utils::listquery

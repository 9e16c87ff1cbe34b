// Lists, in one module: what a list request asks for beyond its page, read
// from the query string against a table's description (this header and
// read.cpp), and the statements that answer it (sql.hpp).
//
// A request may ask for filters ("filter[column]=v", "filter[column][op]=v",
// "filter[relation.column]=v"), an order ("sort=-published_at,id"), a
// continuation ("after=<token>"), a full-text search ("search=words"),
// related rows embedded in each row ("embed=categories,files") and only some
// columns ("fields=id,title", "fields[categories]=id,title"). Every value
// becomes a parameter; every name is looked up in the table's description.
//
// Requests that ask for the same thing in other words make the same
// statement (conditions in one order, nothing after "id" in the order,
// relations embedded in the order the table declares them), and one request
// asks for at most kMaxFilters conditions, kMaxSort order terms and
// kMaxEmbeds relations: a client cannot make the database prepare statement
// after statement.
#pragma once

#include "platform/core/error.hpp"
#include "platform/pg/pg.hpp"
#include "platform/pg/record.hpp"
#include "utils/listquery/operators.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::json {
class Writer;
}

namespace utils::listquery {

inline constexpr size_t kMaxFilters = 16;
inline constexpr size_t kMaxSort = 4;
inline constexpr size_t kMaxEmbeds = 8;
inline constexpr size_t kMaxSearch = 256;  // bytes of a search's text

using platform::pg::ColumnSpec;
using platform::pg::Oid;

// ---------------------------------------------------------------- tables

struct Table;
struct Embed;

// The columns a row shows: bit i for the table's column i.
using FieldMask = uint64_t;
inline constexpr FieldMask kAllFields = ~FieldMask{0};

// How one table's rows name another's.
enum class RelationKind {
    ToOne,    // this row's `column` names a row of the target (its id)
    ToMany,   // the target's `column` names this row
    Through,  // rows of the `link` table name this row (`column`) and a row of the target (`link_column`)
};

struct Relation {
    std::string name;  // snake_case, as the query names it: "created_by"
    RelationKind kind = RelationKind::ToOne;
    std::string column;
    const Table* target = nullptr;
    std::string link, link_column;  // Through only
};

// Writes one row as its own answer writes it, `fields` of its columns and
// then the related rows `embeds` asks for, from the values of a shaped
// statement's row (the fields' values in the table's order, then one value
// per embed).
using RowWriter = platform::Err (*)(platform::json::Writer& w, std::span<const platform::pg::Value> values,
                                    FieldMask fields, std::span<const Embed> embeds);

// A table as lists see it.
struct Table {
    std::string name;
    std::vector<ColumnSpec> columns;  // in the row's order
    std::vector<Relation> relations;
    std::vector<std::string> searchable;  // text columns a search reads; none: it cannot be searched
    std::string counted_by;  // a column whose rows the database also counts per value (counts.hpp); empty: none
    RowWriter write = nullptr;

    const ColumnSpec* Column(std::string_view key) const;
    int ColumnIndex(std::string_view key) const;  // -1 if none
    const Relation* FindRelation(std::string_view relation) const;
};

// ---------------------------------------------------------------- what a request asks for

// One condition. `type` is the column's type (of the elements, for In);
// IsNull and NotNull take no value, Contains a LIKE pattern. With `via`, the
// column is one of that relation's target: the row has a related row for
// which the condition holds.
struct Condition {
    std::string column;
    Compare op = Compare::Eq;
    Oid type = Oid::Text;
    const Relation* via = nullptr;
};

// The column a search ranks rows by, best first (it is no column of the table's own).
inline constexpr std::string_view kRankColumn = "portal_rank";

struct Order {
    std::string column;
    bool descending = false;
    Oid type = Oid::Int8;  // the column's type
};

struct Selection {
    std::vector<Condition> where;  // all must hold
    std::vector<Order> order;      // then "id" ascending, unless named
    // A continuation: the rows after a given one in the order, whatever its
    // depth, with an index range scan where the leading column has an index.
    // The values of that row's order terms (Terms()) are parameters after
    // the conditions' values; `after_null` says which of them are NULL (those
    // are not bound). Continued without values: from the first row.
    bool continued = false;
    std::vector<bool> after_null;
    // A full-text search: its text is the first parameter. Without an order
    // of the request's own, the rows come best match first.
    bool searched = false;
};

// Related rows embedded in each row: the relation's target rows, `fields`
// of their columns, and theirs in turn (one level at most).
struct Embed {
    const Relation* relation = nullptr;
    FieldMask fields = kAllFields;
    std::vector<Embed> nested;
};

struct ListQuery {
    Selection selection;
    platform::pg::Params values;  // the search's text, the conditions' values in order, then the continuation's
    FieldMask fields = kAllFields;
    std::vector<Embed> embeds;  // in the order the table declares its relations

    // Nothing beyond a page: the table's own statements answer.
    bool Empty() const {
        return selection.where.empty() && selection.order.empty() && !selection.continued && !selection.searched &&
               !Shaped();
    }
    // Rows written from their values as the request shapes them (not as the table's records).
    bool Shaped() const { return fields != kAllFields || !embeds.empty(); }
};

// The terms that order the rows: those asked for (or a search's rank), then
// "id" ascending unless named, which makes the order total.
std::vector<Order> Terms(const Selection& selection);

// Reads the query string of a list; other parameters are left alone. An
// unknown column, operator, relation or field, a value that does not read
// as its column's type (text must be UTF-8 without NUL), an operator that
// does not fit its column, a parameter given twice, more than kMaxFilters
// filters, kMaxSort sort columns or kMaxEmbeds relations, a nesting deeper
// than one level, an empty or too long search, a search of a table that has
// no searchable columns, or a continuation that is not one of this list's is
// a 400 whose message names the parameter.
std::pair<ListQuery, platform::Err> Read(std::string_view query, const Table& table);

// Reads only what a record's answer may be shaped by: `embed` and `fields`.
std::pair<ListQuery, platform::Err> ReadShape(std::string_view query, const Table& table);

// The continuation ("after") that asks for the rows after row `row` of
// `rows`, the page of `query` (sql.hpp): the row's values of the order's
// terms, opaque to clients.
std::string After(const platform::pg::Rows& rows, int row, const ListQuery& query, const Table& table);

}  // namespace utils::listquery

// What a list request asks for beyond its page: filters ("filter[column]=v",
// "filter[column][op]=v"), an order ("sort=-published_at,id") and a
// continuation ("after=<token>"), read against the table's own columns into
// a selection whose values are all parameters.
//
// Requests that ask for the same thing in other words make the same
// statement (conditions in one order, nothing after "id" in the order),
// and one request asks for at most kMaxFilters conditions and kMaxSort
// order terms: a client cannot make the database prepare statement after
// statement.
#pragma once

#include "platform/core/error.hpp"
#include "platform/pg/record.hpp"
#include "platform/pg/select.hpp"

#include <span>
#include <string_view>
#include <utility>

namespace utils::listquery {

inline constexpr size_t kMaxFilters = 16;
inline constexpr size_t kMaxSort = 4;

struct ListQuery {
    platform::pg::Selection selection;
    platform::pg::Params values;  // of the selection's conditions, in order, then of its continuation
    bool Empty() const { return selection.where.empty() && selection.order.empty() && !selection.continued; }
};

// Reads the query string; other parameters are left alone. An unknown
// column or operator, a value that does not read as its column's type (text
// must be UTF-8 without NUL), an operator that does not fit its column, a
// filter or sort column given twice, more than kMaxFilters filters or
// kMaxSort sort columns, or a continuation that is not one of this list's
// is a 400 whose message names the parameter.
std::pair<ListQuery, platform::Err> Read(std::string_view query, std::span<const platform::pg::ColumnSpec> columns);

// The continuation ("after") that asks for the rows after row `row` of
// `rows` (rows of the table's columns, in `columns` order) in the query's
// order: the row's values of the order's terms, opaque to clients.
std::string After(const platform::pg::Rows& rows, int row, const ListQuery& query,
                  std::span<const platform::pg::ColumnSpec> columns);

}  // namespace utils::listquery

// What a list request asks for beyond its page: filters ("filter[column]=v",
// "filter[column][op]=v") and an order ("sort=-published_at,id"), read
// against the table's own columns into a selection whose values are all
// parameters.
#pragma once

#include "platform/core/error.hpp"
#include "platform/pg/record.hpp"
#include "platform/pg/select.hpp"

#include <span>
#include <string_view>
#include <utility>

namespace utils::listquery {

struct ListQuery {
    platform::pg::Selection selection;
    platform::pg::Params values;  // of the selection's conditions, in order
    bool Empty() const { return selection.where.empty() && selection.order.empty(); }
};

// Reads the query string; other parameters are left alone. An unknown
// column or operator, a value that does not read as its column's type, an
// operator that does not fit its column, or a filter given twice is a 400
// whose message names the parameter.
std::pair<ListQuery, platform::Err> Read(std::string_view query, std::span<const platform::pg::ColumnSpec> columns);

}  // namespace utils::listquery

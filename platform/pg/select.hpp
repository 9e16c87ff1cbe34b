// Lists read through a selection: conditions on columns, an order, a page.
// Column names come from the caller's own description of the table; every
// value is a parameter.
#pragma once

#include "platform/pg/pg.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace platform::pg {

enum class Compare { Eq, Ne, Lt, Lte, Gt, Gte, In, Contains, IsNull, NotNull };

// One condition. `type` is the column's type (of the elements, for In);
// IsNull and NotNull take no value, Contains a LIKE pattern.
struct Condition {
    std::string column;
    Compare op = Compare::Eq;
    Oid type = Oid::Text;
};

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
};

// The terms that order the rows: those asked for, then "id" ascending
// unless named, which makes the order total.
std::vector<Order> Terms(const Selection& selection);

// The count of the rows a selection picks, and one page of them: the
// condition's values are the first parameters of both; the page's then
// ends with its limit and offset (each NULL for none), a continued page's
// with the continuation's values and the limit. Both statements are shaped.
struct SelectStatements {
    Statement count, page;
};
SelectStatements Select(std::string_view table, std::string_view columns, const Selection& selection);

// A table's or column's name as SQL writes it: in double quotes.
std::string Quoted(std::string_view name);

// Appends `text` read as a value of a column of `type` (integers in base 10,
// booleans "true" or "false", times as a list writes them: RFC 3339, the
// years beyond it and the infinities of ParseTime, within what the database
// holds); false if it does not read.
bool BindText(Params& p, Oid type, std::string_view text);

// A LIKE pattern matching values that contain `text` (its own %, _ and \ taken literally).
std::string ContainsPattern(std::string_view text);

}  // namespace platform::pg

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
};

struct Selection {
    std::vector<Condition> where;  // all must hold
    std::vector<Order> order;      // then "id" ascending, unless named
};

// The count of the rows a selection picks, and one page of them: the
// condition's values are the first parameters of both, the page's limit and
// offset (each NULL for none) its last two. Both statements are shaped.
struct SelectStatements {
    Statement count, page;
};
SelectStatements Select(std::string_view table, std::string_view columns, const Selection& selection);

// Appends `text` read as a value of a column of `type` (integers in base 10,
// booleans "true" or "false", times in RFC 3339); false if it does not read.
bool BindText(Params& p, Oid type, std::string_view text);

// A LIKE pattern matching values that contain `text` (its own %, _ and \ taken literally).
std::string ContainsPattern(std::string_view text);

}  // namespace platform::pg

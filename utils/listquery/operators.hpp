// The operators of a list's filters, in one table: their names, the columns
// they apply to, the values they take, their SQL and how the API documents
// describe them. The reader, the statement builder and the documents all
// read this table.
#pragma once

#include "platform/pg/pg.hpp"

#include <cstdint>
#include <string_view>

namespace utils::listquery {

enum class Compare { Eq, Ne, Lt, Lte, Gt, Gte, In, Contains, IsNull, NotNull };

// What a column holds, as filters see it.
enum Kind : unsigned { kBoolean = 1, kNumber = 2, kTime = 4, kText = 8 };
inline constexpr unsigned kAnyKind = kBoolean | kNumber | kTime | kText;

constexpr Kind KindOf(platform::pg::Oid type) {
    switch (type) {
        case platform::pg::Oid::Bool: return kBoolean;
        case platform::pg::Oid::Int4:
        case platform::pg::Oid::Int8: return kNumber;
        case platform::pg::Oid::Timestamp:
        case platform::pg::Oid::Timestamptz: return kTime;
        default: return kText;
    }
}

// What an operator's value is.
enum class ValueForm {
    One,      // one value of the column's type
    List,     // comma-separated values of the column's type
    Flag,     // true or false
    Pattern,  // text, found anywhere in the column's value
};

struct Operator {
    std::string_view name;  // as the query writes it: filter[column][name]
    Compare op;
    unsigned kinds;  // the kinds of column it applies to
    ValueForm value;
    // The condition: {c} the column, {v} the value's parameter; a flag's
    // condition when true, and in `sql_false` when false.
    std::string_view sql;
    std::string_view sql_false;
    std::string_view doc;
};

inline constexpr Operator kOperators[] = {
    {"eq", Compare::Eq, kAnyKind, ValueForm::One, "{c} = {v}", {}, "equal to the value (`filter[column]=value` says the same)"},
    {"ne", Compare::Ne, kAnyKind, ValueForm::One, "{c} <> {v}", {}, "not equal to the value"},
    {"lt", Compare::Lt, kNumber | kTime | kText, ValueForm::One, "{c} < {v}", {}, "less than the value"},
    {"lte", Compare::Lte, kNumber | kTime | kText, ValueForm::One, "{c} <= {v}", {}, "at most the value"},
    {"gt", Compare::Gt, kNumber | kTime | kText, ValueForm::One, "{c} > {v}", {}, "greater than the value"},
    {"gte", Compare::Gte, kNumber | kTime | kText, ValueForm::One, "{c} >= {v}", {}, "at least the value"},
    {"in", Compare::In, kAnyKind, ValueForm::List, "{c} = ANY({v})", {}, "one of the comma-separated values"},
    {"contains", Compare::Contains, kText, ValueForm::Pattern, "{c} ILIKE {v}", {},
     "holds the value, in any case (`%`, `_` and `\\` taken literally)"},
    {"null", Compare::IsNull, kAnyKind, ValueForm::Flag, "{c} IS NULL", "{c} IS NOT NULL",
     "`true`: the column holds no value; `false`: it holds one"},
};

// The operator named `name`; null if none.
constexpr const Operator* FindOperator(std::string_view name) {
    for (const Operator& o : kOperators)
        if (o.name == name) return &o;
    return nullptr;
}

// The operator of a condition (a flag's false form is its operator's too).
constexpr const Operator& OperatorOf(Compare op) {
    if (op == Compare::NotNull) op = Compare::IsNull;
    for (const Operator& o : kOperators)
        if (o.op == op) return o;
    return kOperators[0];
}

constexpr bool Applies(const Operator& o, platform::pg::Oid type) { return (o.kinds & KindOf(type)) != 0; }

}  // namespace utils::listquery

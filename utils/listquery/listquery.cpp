#include "utils/listquery/listquery.hpp"

#include "platform/core/text.hpp"
#include "platform/http/error.hpp"
#include "platform/http/query.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace utils::listquery {

namespace {

using platform::Err;
using platform::http::HttpError;
using platform::pg::ColumnSpec;
using platform::pg::Compare;
using platform::pg::Oid;

struct Operator {
    std::string_view name;
    Compare op;
};
constexpr std::array<Operator, 9> kOperators{{{"eq", Compare::Eq},
                                              {"ne", Compare::Ne},
                                              {"lt", Compare::Lt},
                                              {"lte", Compare::Lte},
                                              {"gt", Compare::Gt},
                                              {"gte", Compare::Gte},
                                              {"in", Compare::In},
                                              {"contains", Compare::Contains},
                                              {"null", Compare::IsNull}}};

Err Bad(std::string_view param, const std::string& why) { return HttpError(400, std::string(param) + ": " + why); }

const ColumnSpec* Find(std::span<const ColumnSpec> columns, std::string_view name) {
    for (const ColumnSpec& c : columns)
        if (c.name == name) return &c;
    return nullptr;
}

bool IsText(Oid t) { return t == Oid::Text || t == Oid::Varchar; }

std::string_view Kind(Oid t) {
    switch (t) {
        case Oid::Bool: return "a boolean (true or false)";
        case Oid::Int4:
        case Oid::Int8: return "an integer";
        case Oid::Timestamp:
        case Oid::Timestamptz: return "a time (RFC 3339)";
        default: return "text";
    }
}

// "filter[column]" or "filter[column][op]": the column and the operator's name (empty for none).
std::optional<std::pair<std::string_view, std::string_view>> SplitFilter(std::string_view name) {
    name.remove_prefix(std::string_view("filter[").size());
    const size_t close = name.find(']');
    if (close == std::string_view::npos || close == 0) return std::nullopt;
    const std::string_view column = name.substr(0, close);
    std::string_view rest = name.substr(close + 1);
    if (rest.empty()) return std::pair{column, std::string_view()};
    if (rest.size() < 3 || rest.front() != '[' || rest.back() != ']') return std::nullopt;
    rest = rest.substr(1, rest.size() - 2);
    if (rest.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::pair{column, rest};
}

// Binds the value of a filter (a list of them for "in").
Err BindValue(ListQuery& q, std::string_view param, const platform::pg::Condition& c, std::string_view value) {
    const auto one = [&](platform::pg::Params& p, std::string_view text) -> Err {
        if (platform::pg::BindText(p, c.type, text)) return Err{};
        return Bad(param, "\"" + std::string(text) + "\" is not " + std::string(Kind(c.type)));
    };
    if (c.op == Compare::Contains) {
        q.values.Text(platform::pg::ContainsPattern(value));
        return Err{};
    }
    if (c.op != Compare::In) return one(q.values, value);
    platform::pg::Params items;
    for (std::string_view item : platform::Split(value, ',')) {
        if (Err e = one(items, item)) return e;
    }
    q.values.Array(c.type, items);
    return Err{};
}

Err AddFilter(ListQuery& q, std::string_view param, std::string_view value, std::span<const ColumnSpec> columns) {
    const auto split = SplitFilter(param);
    if (!split) return Bad(param, "not a filter; use filter[column] or filter[column][operator]");
    const auto [name, op_name] = *split;
    const ColumnSpec* column = Find(columns, name);
    if (!column) return Bad(param, "no column \"" + std::string(name) + "\"");
    const std::string_view op_text = op_name.empty() ? "eq" : op_name;
    const auto op = std::find_if(kOperators.begin(), kOperators.end(), [&](const Operator& o) { return o.name == op_text; });
    if (op == kOperators.end()) return Bad(param, "no operator \"" + std::string(op_text) + "\"");
    const Oid type = column->type.oid;
    if (op->op == Compare::Contains && !IsText(type)) return Bad(param, "\"contains\" applies to text columns only");
    const bool ordering = op->op == Compare::Lt || op->op == Compare::Lte || op->op == Compare::Gt || op->op == Compare::Gte;
    if (ordering && type == Oid::Bool) return Bad(param, "\"" + std::string(op_text) + "\" does not apply to a boolean column");
    platform::pg::Condition c{column->name, op->op, type};
    if (c.op == Compare::IsNull) {
        if (value != "true" && value != "false") return Bad(param, "\"" + std::string(value) + "\" is not true or false");
        if (value == "false") c.op = Compare::NotNull;
    }
    for (const auto& other : q.selection.where) {
        const bool same_op = other.op == c.op || (c.op == Compare::NotNull && other.op == Compare::IsNull) ||
                             (c.op == Compare::IsNull && other.op == Compare::NotNull);
        if (other.column == c.column && same_op) return Bad(param, "given more than once");
    }
    if (c.op != Compare::IsNull && c.op != Compare::NotNull) {
        if (Err e = BindValue(q, param, c, value)) return e;
    }
    q.selection.where.push_back(std::move(c));
    return Err{};
}

Err AddSort(ListQuery& q, std::string_view value, std::span<const ColumnSpec> columns) {
    for (std::string_view term : platform::Split(value, ',')) {
        const bool descending = term.starts_with('-');
        if (descending) term.remove_prefix(1);
        const ColumnSpec* column = Find(columns, term);
        if (!column) return Bad("sort", "no column \"" + std::string(term) + "\"");
        q.selection.order.push_back({column->name, descending});
    }
    return Err{};
}

}  // namespace

std::pair<ListQuery, Err> Read(std::string_view query, std::span<const ColumnSpec> columns) {
    ListQuery q;
    if (query.empty()) return {std::move(q), Err{}};
    bool sorted = false;
    for (const auto& [name, value] : platform::http::QueryPairs(query)) {
        Err e;
        if (name == "sort") {
            if (sorted) e = Bad("sort", "given more than once");
            sorted = true;
            if (!e) e = AddSort(q, value, columns);
        } else if (name.starts_with("filter[")) {
            e = AddFilter(q, name, value, columns);
        }
        if (e) return {ListQuery{}, e};
    }
    return {std::move(q), Err{}};
}

}  // namespace utils::listquery

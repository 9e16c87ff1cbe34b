/*
 * Turns a list request's query string into a selection plus its bound values, and makes the token
 * that continues a list after a given row. Read walks the parameters once, collecting filters and
 * the order, then sorts the filters, appends their conditions and values in step, and reads the
 * continuation last. The continuation depends on the final order, since its token holds one value
 * for each term of it. After writes that token from a row, in the text forms that ReadAfter binds
 * back, so the two must change together.
 */
#include "utils/listquery/listquery.hpp"

#include "platform/core/text.hpp"
#include "platform/core/utf8.hpp"
#include "platform/http/error.hpp"
#include "platform/http/query.hpp"
#include "platform/json/writer.hpp"
#include "platform/jwt/jwt.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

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
// The names clients may write. NotNull has no name of its own: it is reached by "null" with the
// value false.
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

// The match is exact and case-sensitive. The pointer leads into the caller's span, so it lasts
// only as long as the columns do; null means there is no such column.
const ColumnSpec* Find(std::span<const ColumnSpec> columns, std::string_view name) {
    for (const ColumnSpec& c : columns)
        if (c.name == name) return &c;
    return nullptr;
}

bool IsText(Oid t) { return t == Oid::Text || t == Oid::Varchar; }

// Completes the sentence "... is not ..." in BindOne's message. Types without a case of their own
// are called text.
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
    // The caller must have checked that the name starts with "filter[", as Read does.
    name.remove_prefix(std::string_view("filter[").size());
    const size_t close = name.find(']');
    if (close == std::string_view::npos || close == 0) return std::nullopt;
    const std::string_view column = name.substr(0, close);
    std::string_view rest = name.substr(close + 1);
    if (rest.empty()) return std::pair{column, std::string_view()};
    // Refuses anything after the column that is not one bracketed operator. The minimum of 3 also
    // refuses an empty pair of brackets, so an empty operator name in the result can only mean
    // that none was given.
    if (rest.size() < 3 || rest.front() != '[' || rest.back() != ']') return std::nullopt;
    rest = rest.substr(1, rest.size() - 2);
    // Catches further brackets: in "filter[a][lt][x]" the part left here is "lt][x".
    if (rest.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::pair{column, rest};
}

// Text the database takes: UTF-8 without NUL bytes.
bool IsTextValue(std::string_view text) {
    return platform::utf8::Valid(text) && text.find('\0') == std::string_view::npos;
}

// Appends `text` read as a value of a column of `type`.
Err BindOne(platform::pg::Params& p, std::string_view param, Oid type, std::string_view text) {
    if (IsText(type) && !IsTextValue(text)) return Bad(param, "the value is not UTF-8 text without NUL bytes");
    if (platform::pg::BindText(p, type, text)) return Err{};
    return Bad(param, "\"" + std::string(text) + "\" is not " + std::string(Kind(type)));
}

// A filter as read: its condition, its parameter's name and its values.
struct Filter {
    // `param` is a view of the caller's parameter name, used for error messages, so a Filter must
    // not outlive that name.
    platform::pg::Condition condition;
    std::string_view param;
    platform::pg::Params values;
};

// Binds the value of a filter (a list of them for "in").
Err BindValue(Filter& f, std::string_view value) {
    const platform::pg::Condition& c = f.condition;
    if (c.op == Compare::IsNull || c.op == Compare::NotNull) return Err{};
    if (c.op == Compare::Contains) {
        if (!IsTextValue(value)) return Bad(f.param, "the value is not UTF-8 text without NUL bytes");
        // AddFilter has already refused "contains" on columns that are not text, so the value
        // needs no conversion to the column's type.
        f.values.Text(platform::pg::ContainsPattern(value));
        return Err{};
    }
    if (c.op != Compare::In) return BindOne(f.values, f.param, c.type, value);
    platform::pg::Params items;
    // Each item is bound by itself first, so one bad item fails the whole filter with a message
    // that quotes it. The items then become a single array value, however many there are. A comma
    // always separates, so an item cannot contain one.
    for (std::string_view item : platform::Split(value, ',')) {
        if (Err e = BindOne(items, f.param, c.type, item)) return e;
    }
    f.values.Array(c.type, items);
    return Err{};
}

// Two filters clash when they have the same column and operator. IsNull and NotNull count as one
// operator, so "null" given as true and again as false for a column is a repeat, while "gte" and
// "lt" on one column can stand together as a range.
bool SameFilter(const platform::pg::Condition& a, const platform::pg::Condition& b) {
    const auto nullness = [](Compare op) { return op == Compare::IsNull || op == Compare::NotNull; };
    return a.column == b.column && (a.op == b.op || (nullness(a.op) && nullness(b.op)));
}

// Checks run from the name to the value, and the first failure is returned. The filter is appended
// only at the end, so `filters` is unchanged after an error.
Err AddFilter(std::vector<Filter>& filters, std::string_view param, std::string_view value,
              std::span<const ColumnSpec> columns) {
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
    Filter f{{column->name, op->op, type}, param, {}};
    if (f.condition.op == Compare::IsNull) {
        if (value != "true" && value != "false") return Bad(param, "\"" + std::string(value) + "\" is not true or false");
        // The operator carries the whole meaning from here on: BindValue binds nothing for either
        // null test.
        if (value == "false") f.condition.op = Compare::NotNull;
    }
    for (const Filter& other : filters) {
        if (SameFilter(other.condition, f.condition)) return Bad(param, "given more than once");
    }
    // Comes after the repeat check, so a 17th filter that repeats an earlier one is reported as a
    // repeat and not as one too many.
    if (filters.size() == kMaxFilters) return Bad(param, "more than " + std::to_string(kMaxFilters) + " filters");
    if (Err e = BindValue(f, value)) return e;
    filters.push_back(std::move(f));
    return Err{};
}

// The order's terms; those after "id" cannot change it and are left out.
Err AddSort(ListQuery& q, std::string_view value, std::span<const ColumnSpec> columns) {
    auto& order = q.selection.order;
    for (std::string_view term : platform::Split(value, ',')) {
        const bool descending = term.starts_with('-');
        if (descending) term.remove_prefix(1);
        const ColumnSpec* column = Find(columns, term);
        if (!column) return Bad("sort", "no column \"" + std::string(term) + "\"");
        // "name,-name" is refused as well, because the direction plays no part in the comparison.
        if (std::any_of(order.begin(), order.end(), [&](const platform::pg::Order& o) { return o.column == column->name; })) {
            return Bad("sort", "column \"" + column->name + "\" given more than once");
        }
        // Counts the terms before those after "id" are dropped: with a limit of 4, "a,b,c,id,d" is
        // refused although d would not have survived.
        if (order.size() == kMaxSort) return Bad("sort", "more than " + std::to_string(kMaxSort) + " columns");
        order.push_back({column->name, descending, column->type.oid});
    }
    const auto id = std::find_if(order.begin(), order.end(), [](const platform::pg::Order& o) { return o.column == "id"; });
    // "id,-name" becomes just "id", so both spellings lead to the same order.
    if (id != order.end()) order.erase(id + 1, order.end());
    return Err{};
}

// A continuation: the values of the order's terms of the row to continue
// after, as JSON text (null for NULL) in base64url. Empty: from the start.
Err ReadAfter(ListQuery& q, std::string_view token) {
    // Set even for an empty token, so that a client asking for the first part of a continued list
    // is told apart from one that sent no "after" at all.
    q.selection.continued = true;
    if (token.empty()) return Err{};
    const Err bad = Bad("after", "not a continuation of this list");
    const auto json = platform::jwt::Base64UrlDecode(token);
    if (!json) return bad;
    // With an error code to fill, the parser reports malformed JSON through it and does not throw.
    boost::system::error_code ec;
    const boost::json::value doc = boost::json::parse(*json, ec);
    // The order must be complete by now. A token made for an order with another number of terms
    // fails the size check below.
    const auto terms = platform::pg::Terms(q.selection);
    if (ec || !doc.is_array() || doc.get_array().size() != terms.size()) return bad;
    for (size_t i = 0; i < terms.size(); ++i) {
        const boost::json::value& v = doc.get_array()[i];
        // "id" may not be null: a null there is left to the string check, which refuses it.
        const bool null = v.is_null() && terms[i].column != "id";
        if (!null && !v.is_string()) return bad;
        // One flag for each term, but a value only for the terms that are not null, so the flags
        // are needed to match values to terms.
        q.selection.after_null.push_back(null);
        // BindOne's own message is dropped; a client sees the same text for every kind of bad
        // token.
        if (!null && BindOne(q.values, "after", terms[i].type, v.get_string())) return bad;
    }
    return Err{};
}

}  // namespace

std::pair<ListQuery, Err> Read(std::string_view query, std::span<const ColumnSpec> columns) {
    ListQuery q;
    if (query.empty()) return {std::move(q), Err{}};
    const auto pairs = platform::http::QueryPairs(query);
    std::vector<Filter> filters;
    // Points into `pairs`, which must stay alive and unchanged until the token has been read.
    const std::string* after = nullptr;
    bool sorted = false;
    for (const auto& [name, value] : pairs) {
        Err e;
        if (name == "sort") {
            if (sorted) e = Bad("sort", "given more than once");
            sorted = true;
            if (!e) e = AddSort(q, value, columns);
        } else if (name.starts_with("filter[")) {
            e = AddFilter(filters, name, value, columns);
        } else if (name == "after") {
            if (after) e = Bad("after", "given more than once");
            after = &value;
        }
        // The first bad parameter ends the reading, and the half-filled query is replaced by an
        // empty one.
        if (e) return {ListQuery{}, e};
    }
    // One order of conditions, whatever the order of the parameters.
    std::stable_sort(filters.begin(), filters.end(), [](const Filter& a, const Filter& b) {
        // Two filters never tie on both keys, because AddFilter refuses repeats.
        // "filter[b]=1&filter[a]=2" and its reverse both come out with a first.
        return std::tie(a.condition.column, a.condition.op) < std::tie(b.condition.column, b.condition.op);
    });
    for (Filter& f : filters) {
        q.selection.where.push_back(std::move(f.condition));
        // Values are appended in the same step as their condition, since they are matched by
        // position.
        q.values.Extend(f.values);
    }
    // Waits until the loop is over because "sort" may follow "after" in the query, and because the
    // continuation's values belong behind those of the filters.
    if (after) {
        if (Err e = ReadAfter(q, *after)) return {ListQuery{}, e};
    }
    return {std::move(q), Err{}};
}

std::string After(const platform::pg::Rows& rows, int row, const ListQuery& query, std::span<const ColumnSpec> columns) {
    std::string json;
    platform::json::Writer w(json);
    w.BeginArray();
    for (const platform::pg::Order& term : platform::pg::Terms(query.selection)) {
        const auto column = std::find_if(columns.begin(), columns.end(), [&](const ColumnSpec& c) { return c.name == term.column; });
        // The position in `columns` doubles as the column number in `rows`, so both must list the
        // same columns in the same order.
        const int col = static_cast<int>(column - columns.begin());
        if (rows.IsNull(row, col)) {
            w.Null();
            continue;
        }
        // Numbers and booleans are written as strings too, because ReadAfter accepts nothing but
        // strings and null. With "sort=name,id", a row with name bob and id 7 gives ["bob","7"]
        // before encoding.
        switch (term.type) {
            case Oid::Int4: w.String(std::to_string(rows.Int4(row, col))); break;
            case Oid::Int8: w.String(std::to_string(rows.Int8(row, col))); break;
            case Oid::Bool: w.String(rows.Bool(row, col) ? "true" : "false"); break;
            case Oid::Timestamp:
            case Oid::Timestamptz:
                w.String(platform::FormatRFC3339(rows.Timestamp(row, col, term.type == Oid::Timestamptz)));
                break;
            default: w.String(rows.Text(row, col)); break;
        }
    }
    w.EndArray();
    return platform::jwt::Base64UrlEncode(json);
}

}  // namespace utils::listquery

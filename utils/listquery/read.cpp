/*
 * Turns the text of a query string into a ListQuery, and turns a row back into the token that
 * continues after it. Reading takes two passes: ReadQuery first collects the parameters into a
 * Parameters, then reads each against the Table, stops at the first error and hands back an empty
 * ListQuery with it. The order of the second pass matters, because values are bound by position
 * and must match the statement builder's numbering: the search's text, the conditions' values, the
 * continuation's. Conditions and embeds keep pointers into the Table's relations, so the Table
 * must stay in place while the ListQuery is used.
 */
#include "utils/listquery/listquery.hpp"

#include "platform/core/text.hpp"
#include "platform/core/utf8.hpp"
#include "platform/http/error.hpp"
#include "platform/http/query.hpp"
#include "platform/json/writer.hpp"
#include "platform/jwt/jwt.hpp"
#include "utils/listquery/sql.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace utils::listquery {

// The pointer leads into `columns`, so it holds only while that vector is left unchanged.
const ColumnSpec* Table::Column(std::string_view key) const {
    const int i = ColumnIndex(key);
    return i < 0 ? nullptr : &columns[static_cast<size_t>(i)];
}

int Table::ColumnIndex(std::string_view key) const {
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].name == key) return static_cast<int>(i);
    return -1;
}

// The address itself matters to callers: SameFilter and AddEmbed compare relations by it, and
// AddEmbed works out a relation's declared position from it.
const Relation* Table::FindRelation(std::string_view relation) const {
    for (const Relation& r : relations)
        if (r.name == relation) return &r;
    return nullptr;
}

namespace {

using platform::Err;
using platform::http::HttpError;

// The parameter's name leads the message, as in: sort: no column "x".
Err Bad(std::string_view param, const std::string& why) { return HttpError(400, std::string(param) + ": " + why); }

// Narrower than KindOf, which calls every type it does not list text: only these two types get the
// UTF-8 check in BindOne.
bool IsText(Oid t) { return t == Oid::Text || t == Oid::Varchar; }

std::string_view KindName(Oid t) {
    switch (KindOf(t)) {
        case kBoolean: return "a boolean (true or false)";
        case kNumber: return "an integer";
        case kTime: return "a time (RFC 3339)";
        default: return "text";
    }
}

// "filter[column]" or "filter[column][op]": the column and the operator's name (empty for none).
std::optional<std::pair<std::string_view, std::string_view>> SplitFilter(std::string_view name) {
    // The name must already start with "filter[", which ReadQuery checks. For "filter[id][in]"
    // what is left is "id][in]": the first "]" is at 2, so the column is "id", and the rest "[in]"
    // gives "in". Both views point into the caller's string.
    name.remove_prefix(std::string_view("filter[").size());
    const size_t close = name.find(']');
    if (close == std::string_view::npos || close == 0) return std::nullopt;
    const std::string_view column = name.substr(0, close);
    std::string_view rest = name.substr(close + 1);
    if (rest.empty()) return std::pair{column, std::string_view()};
    // Three characters are the least that can hold a name, so "filter[id][]" is refused here
    // instead of being taken for a filter without an operator.
    if (rest.size() < 3 || rest.front() != '[' || rest.back() != ']') return std::nullopt;
    rest = rest.substr(1, rest.size() - 2);
    // Refuses a further pair of brackets: "[a][b]" passes the test above, as it starts and ends
    // with the right ones.
    if (rest.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::pair{column, rest};
}

// Text the database takes: UTF-8 without NUL bytes.
bool IsTextValue(std::string_view text) {
    return platform::utf8::Valid(text) && text.find('\0') == std::string_view::npos;
}

Err NotText(std::string_view param) { return Bad(param, "the value is not UTF-8 text without NUL bytes"); }

// Appends `text` read as a value of a column of `type`.
Err BindOne(platform::pg::Params& p, std::string_view param, Oid type, std::string_view text) {
    // Checked before binding so that bad text gets a message of its own, one that does not quote
    // the bytes.
    if (IsText(type) && !IsTextValue(text)) return NotText(param);
    if (platform::pg::BindText(p, type, text)) return Err{};
    return Bad(param, "\"" + std::string(text) + "\" is not " + std::string(KindName(type)));
}

// A filter as read: its condition, its parameter's name and its values.
struct Filter {
    Condition condition;
    // A view of the name held by ReadQuery's list of pairs, which outlives the filters.
    std::string_view param;
    platform::pg::Params values;
};

// Binds the value of a filter in its operator's form.
Err BindValue(Filter& f, const Operator& o, std::string_view value) {
    const Condition& c = f.condition;
    switch (o.value) {
        // Nothing is bound: the flag is already part of the operator (IsNull or NotNull), and the
        // statement has no placeholder for it. A value here would shift all those after it.
        case ValueForm::Flag: return Err{};
        case ValueForm::Pattern:
            if (!IsTextValue(value)) return NotText(f.param);
            // ContainsPattern escapes the wildcards and adds its own at both ends: 50% becomes
            // %50\%%.
            f.values.Text(ContainsPattern(value));
            return Err{};
        case ValueForm::One: return BindOne(f.values, f.param, c.type, value);
        case ValueForm::List: {
            // The items are gathered apart and bound as a single array, so "1,2" and "1,2,3" take
            // one parameter each and make the same statement. One item that does not read refuses
            // the whole filter.
            platform::pg::Params items;
            for (std::string_view item : platform::Split(value, ',')) {
                if (Err e = BindOne(items, f.param, c.type, item)) return e;
            }
            f.values.Array(c.type, items);
            return Err{};
        }
    }
    return Err{};
}

// Empty for the table's own columns, which therefore sort ahead of those reached through a
// relation.
std::string_view ViaName(const Condition& c) { return c.via ? std::string_view(c.via->name) : std::string_view(); }

bool SameFilter(const Condition& a, const Condition& b) {
    // IsNull and NotNull count as one operator, since they are the two values of "null". Other
    // operators may meet on a column: "gt" and "lt" together make a range, while "filter[id]=1"
    // and "filter[id][eq]=2" are both Eq and clash.
    const auto nullness = [](Compare op) { return op == Compare::IsNull || op == Compare::NotNull; };
    return a.via == b.via && a.column == b.column && (a.op == b.op || (nullness(a.op) && nullness(b.op)));
}

// The column a filter names: one of the table's, or "relation.column", one
// of a relation's target.
std::pair<Condition, Err> FilterColumn(std::string_view param, std::string_view name, const Table& table) {
    Condition c;
    const Table* of = &table;
    // Only the first dot splits: "a.b.c" asks for a column "b.c" of relation "a", so a filter goes
    // through one relation at most.
    const size_t dot = name.find('.');
    if (dot != std::string_view::npos) {
        c.via = table.FindRelation(name.substr(0, dot));
        if (!c.via) return {c, Bad(param, "no relation \"" + std::string(name.substr(0, dot)) + "\"")};
        of = c.via->target;
        name = name.substr(dot + 1);
    }
    const ColumnSpec* column = of->Column(name);
    if (!column) {
        const std::string whose = c.via ? " of " + c.via->name : std::string();
        return {c, Bad(param, "no column \"" + std::string(name) + "\"" + whose)};
    }
    // Takes the name and type from the table's description, so no text of the client's reaches the
    // SQL as a name.
    c.column = column->name;
    c.type = column->type.oid;
    return {c, Err{}};
}

Err AddFilter(std::vector<Filter>& filters, std::string_view param, std::string_view value, const Table& table) {
    const auto split = SplitFilter(param);
    if (!split) return Bad(param, "not a filter; use filter[column] or filter[column][operator]");
    const auto [name, op_name] = *split;
    auto [condition, err] = FilterColumn(param, name, table);
    if (err) return err;
    const std::string_view op_text = op_name.empty() ? "eq" : op_name;
    const Operator* op = FindOperator(op_text);
    if (!op) return Bad(param, "no operator \"" + std::string(op_text) + "\"");
    // The operators apply to every kind, to text alone, or to all but booleans. An operator
    // refused here that is not for text alone can thus only have met a boolean column, which the
    // second message relies on; an operator with another set of kinds would need its own message.
    if (!Applies(*op, condition.type)) {
        if (op->kinds == kText) return Bad(param, "\"" + std::string(op_text) + "\" applies to text columns only");
        return Bad(param, "\"" + std::string(op_text) + "\" does not apply to a boolean column");
    }
    Filter f{std::move(condition), param, {}};
    f.condition.op = op->op;
    if (op->value == ValueForm::Flag) {
        if (value != "true" && value != "false") return Bad(param, "\"" + std::string(value) + "\" is not true or false");
        // The operator's entry in the table says IsNull for both values; NotNull selects its
        // `sql_false` form.
        if (value == "false") f.condition.op = Compare::NotNull;
    }
    for (const Filter& other : filters) {
        if (SameFilter(other.condition, f.condition)) return Bad(param, "given more than once");
    }
    // Counts filters, not values: an "in" with many items is one. Sixteen are accepted and the
    // next is refused before its value is read.
    if (filters.size() == kMaxFilters) return Bad(param, "more than " + std::to_string(kMaxFilters) + " filters");
    if (Err e = BindValue(f, *op, value)) return e;
    filters.push_back(std::move(f));
    return Err{};
}

// The order's terms; those after "id" cannot change it and are left out.
Err AddSort(ListQuery& q, std::string_view value, const Table& table) {
    auto& order = q.selection.order;
    for (std::string_view term : platform::Split(value, ',')) {
        const bool descending = term.starts_with('-');
        if (descending) term.remove_prefix(1);
        const ColumnSpec* column = table.Column(term);
        if (!column) return Bad("sort", "no column \"" + std::string(term) + "\"");
        // The direction is not compared, so "title,-title" is refused too.
        if (std::any_of(order.begin(), order.end(), [&](const Order& o) { return o.column == column->name; })) {
            return Bad("sort", "column \"" + column->name + "\" given more than once");
        }
        if (order.size() == kMaxSort) return Bad("sort", "more than " + std::to_string(kMaxSort) + " columns");
        order.push_back({column->name, descending, column->type.oid});
    }
    const auto id = std::find_if(order.begin(), order.end(), [](const Order& o) { return o.column == "id"; });
    // "id" is unique, so it settles every tie: "-published_at,id,title" keeps two terms. Cutting
    // comes after the loop, so the dropped terms must still name columns and still count towards
    // kMaxSort.
    if (id != order.end()) order.erase(id + 1, order.end());
    return Err{};
}

// A continuation: the values of the order's terms of the row to continue
// after, as JSON text (null for NULL) in base64url. Empty: from the start.
Err ReadAfter(ListQuery& q, std::string_view token) {
    // Set even for an empty token, which leaves `after_null` empty: that is how the statement
    // builder knows to start from the first row.
    q.selection.continued = true;
    if (token.empty()) return Err{};
    const Err bad = Bad("after", "not a continuation of this list");
    const auto json = platform::jwt::Base64UrlDecode(token);
    if (!json) return bad;
    boost::system::error_code ec;
    const boost::json::value doc = boost::json::parse(*json, ec);
    // Depends on the sort and the search being read already, since both decide the terms. The
    // token must hold exactly one value per term.
    const auto terms = Terms(q.selection);
    if (ec || !doc.is_array() || doc.get_array().size() != terms.size()) return bad;
    for (size_t i = 0; i < terms.size(); ++i) {
        const boost::json::value& v = doc.get_array()[i];
        // A null for "id" is refused: the comparison on "id" is built with a placeholder and has
        // no form for NULL.
        const bool null = v.is_null() && terms[i].column != "id";
        if (!null && !v.is_string()) return bad;
        // For an order by published_at and then id, [null,"42"] gives `after_null` {true, false}
        // and binds only 42; the builder skips the placeholder of the NULL term in the same way.
        q.selection.after_null.push_back(null);
        if (!null && BindOne(q.values, "after", terms[i].type, v.get_string())) return bad;
    }
    return Err{};
}

Err ReadSearch(ListQuery& q, std::string_view text, const Table& table) {
    if (table.searchable.empty()) return Bad("search", "this list cannot be searched");
    if (text.empty()) return Bad("search", "no words to search for");
    if (text.size() > kMaxSearch) return Bad("search", "longer than " + std::to_string(kMaxSearch) + " bytes");
    if (!IsTextValue(text)) return NotText("search");
    q.selection.searched = true;
    // Must be the first value bound, as the search takes the first placeholder of the statement.
    q.values.Text(text);
    return Err{};
}

// `i` must be below 64, the width of the mask.
FieldMask Bit(size_t i) { return FieldMask{1} << i; }

// The columns "fields" names, as a mask of the table's columns.
Err ReadFields(std::string_view param, std::string_view value, const Table& table, FieldMask& out) {
    // The mask starts as kAllFields, so it is cleared before names are added. Columns 0 and 2 give
    // 1 | 4 = 5; a name given twice changes nothing, and the order of the names is lost, as rows
    // keep the table's order.
    out = 0;
    for (std::string_view name : platform::Split(value, ',')) {
        const int i = table.ColumnIndex(name);
        if (i < 0) return Bad(param, "no column \"" + std::string(name) + "\"");
        out |= Bit(static_cast<size_t>(i));
    }
    return Err{};
}

// Counts nested relations as well: "categories.parent" makes two.
size_t Relations(const std::vector<Embed>& embeds) {
    size_t n = 0;
    for (const Embed& e : embeds) n += 1 + Relations(e.nested);
    return n;
}

// Adds the relation to `embeds` (once), in the order `table` declares its relations.
Embed& AddEmbed(std::vector<Embed>& embeds, const Relation* r, const Table& table) {
    for (Embed& e : embeds)
        if (e.relation == r) return e;
    // The distance from the start of the relations is the declared position, so `r` must be an
    // element of this very table's vector.
    const auto rank = [&](const Embed& e) { return e.relation - table.relations.data(); };
    Embed e;
    e.relation = r;
    // Inserts before the first embed declared later, which keeps the list sorted. The reference
    // returned holds only until the next insertion into the same vector.
    auto at = std::find_if(embeds.begin(), embeds.end(), [&](const Embed& x) { return rank(x) > r - table.relations.data(); });
    return *embeds.insert(at, std::move(e));
}

// "embed=categories,files,categories.parent": the relations to embed, and
// one level of theirs.
Err ReadEmbed(ListQuery& q, std::string_view value, const Table& table) {
    for (std::string_view item : platform::Split(value, ',')) {
        const auto path = platform::Split(item, '.');
        if (path.size() > 2) return Bad("embed", "\"" + std::string(item) + "\" nests deeper than one level");
        const Relation* r = table.FindRelation(path[0]);
        if (!r) return Bad("embed", "no relation \"" + std::string(path[0]) + "\"");
        // "categories.parent" alone embeds categories too, and "categories,categories.parent"
        // reuses the one entry, so repeating a relation is no error.
        Embed& e = AddEmbed(q.embeds, r, table);
        if (path.size() == 2) {
            const Relation* nested = r->target->FindRelation(path[1]);
            if (!nested) return Bad("embed", "no relation \"" + std::string(path[1]) + "\" of " + r->name);
            AddEmbed(e.nested, nested, *r->target);
        }
        // Checked after adding, so repeats cost nothing: the eighth relation passes and the ninth
        // is refused.
        if (Relations(q.embeds) > kMaxEmbeds) return Bad("embed", "more than " + std::to_string(kMaxEmbeds) + " relations");
    }
    return Err{};
}

// "fields[categories]" or "fields[categories.parent]": the embed it shapes.
std::pair<Embed*, Err> EmbedOf(ListQuery& q, std::string_view param) {
    std::string_view path = param.substr(std::string_view("fields[").size());
    if (path.size() < 2 || path.back() != ']') return {nullptr, Bad(param, "not a relation's fields; use fields[relation]")};
    path.remove_suffix(1);
    const auto names = platform::Split(path, '.');
    std::vector<Embed>* level = &q.embeds;
    Embed* found = nullptr;
    for (std::string_view name : names) {
        // Cleared at each step so that a match on the outer level does not stand in for a missing
        // inner one.
        found = nullptr;
        for (Embed& e : *level)
            if (e.relation->name == name) found = &e;
        if (!found) return {nullptr, Bad(param, "\"" + std::string(path) + "\" is not embedded")};
        level = &found->nested;
    }
    return {found, Err{}};
}

// The parameters a list or a record reads, each at most once (filters
// apart), in the order they are read: what a relation's fields refer to
// is embedded first.
struct Parameters {
    // Null means not given, which differs from given and empty: "after=" starts a continued list.
    // The pointers lead into ReadQuery's pairs.
    const std::string *sort = nullptr, *after = nullptr, *search = nullptr, *embed = nullptr, *fields = nullptr;
    std::vector<const std::pair<std::string, std::string>*> filters, shapes;
};

Err Once(const std::string*& slot, std::string_view name, const std::string& value) {
    if (slot) return Bad(name, "given more than once");
    slot = &value;
    return Err{};
}

std::pair<ListQuery, Err> ReadQuery(std::string_view query, const Table& table, bool list) {
    ListQuery q;
    if (query.empty()) return {std::move(q), Err{}};
    const auto pairs = platform::http::QueryPairs(query);
    Parameters p;
    for (const auto& pair : pairs) {
        const auto& [name, value] = pair;
        Err e;
        if (name == "embed") {
            e = Once(p.embed, name, value);
        } else if (name == "fields") {
            e = Once(p.fields, name, value);
        } else if (name.starts_with("fields[")) {
            for (const auto* other : p.shapes)
                if (other->first == name) e = Bad(name, "given more than once");
            p.shapes.push_back(&pair);
        } else if (!list) {
            // For a single record, the parameters of a list are skipped unread, so even a
            // malformed "sort" is no error.
            continue;
        } else if (name == "sort") {
            e = Once(p.sort, name, value);
        } else if (name.starts_with("filter[")) {
            p.filters.push_back(&pair);
        } else if (name == "after") {
            e = Once(p.after, name, value);
        } else if (name == "search") {
            e = Once(p.search, name, value);
        }
        if (e) return {ListQuery{}, e};
    }
    Err e;
    if (!e && p.embed) e = ReadEmbed(q, *p.embed, table);
    if (!e && p.fields) e = ReadFields("fields", *p.fields, table, q.fields);
    for (const auto* shape : p.shapes) {
        if (e) break;
        auto [embed, err] = EmbedOf(q, shape->first);
        // On an error `embed` is null and must not be followed. The names are looked up in the
        // relation's target, not in `table`.
        e = err ? err : ReadFields(shape->first, shape->second, *embed->relation->target, embed->fields);
    }
    if (!e && p.search) e = ReadSearch(q, *p.search, table);
    std::vector<Filter> filters;
    for (const auto* f : p.filters) {
        if (e) break;
        e = AddFilter(filters, f->first, f->second, table);
    }
    if (!e && p.sort) e = AddSort(q, *p.sort, table);
    if (e) return {ListQuery{}, e};
    // One order of conditions, whatever the order of the parameters.
    std::stable_sort(filters.begin(), filters.end(), [](const Filter& a, const Filter& b) {
        // Names, not addresses, make the key, then the operator in the order of Compare.
        // "filter[b]=1&filter[a][lt]=5&filter[a]=2" becomes a Eq, a Lt, b Eq.
        return std::tuple(ViaName(a.condition), std::string_view(a.condition.column), a.condition.op) <
               std::tuple(ViaName(b.condition), std::string_view(b.condition.column), b.condition.op);
    });
    // Each filter has carried its own values until now, so they follow their condition through the
    // sort: 2, 5, 1 in that example. Bound while reading, they would land on the wrong
    // placeholders.
    for (Filter& f : filters) {
        q.selection.where.push_back(std::move(f.condition));
        q.values.Extend(f.values);
    }
    // Read last: its values come after the conditions' values, and its terms need the final order.
    if (p.after) {
        if (Err err = ReadAfter(q, *p.after)) return {ListQuery{}, err};
    }
    return {std::move(q), Err{}};
}

}  // namespace

std::pair<ListQuery, Err> Read(std::string_view query, const Table& table) { return ReadQuery(query, table, true); }

std::pair<ListQuery, Err> ReadShape(std::string_view query, const Table& table) { return ReadQuery(query, table, false); }

std::string After(const platform::pg::Rows& rows, int row, const ListQuery& query, const Table& table) {
    std::string json;
    platform::json::Writer w(json);
    w.BeginArray();
    const std::vector<Order> terms = Terms(query.selection);
    // `rows` must be the page this same query made. A shaped page holds the terms' values, after
    // its fields and embeds, only when the query is continued.
    const std::vector<int> columns = TermColumns(table, query);
    for (size_t i = 0; i < terms.size(); ++i) {
        const Order& term = terms[i];
        const int col = columns[i];
        if (rows.IsNull(row, col)) {
            w.Null();
            continue;
        }
        // Each value is written as a string that BindOne can read back as the term's type,
        // integers included; ReadAfter refuses anything else but null.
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

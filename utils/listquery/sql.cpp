#include "utils/listquery/sql.hpp"

#include "platform/pg/counts.hpp"
#include "platform/pg/search.hpp"

#include <algorithm>
#include <bit>

namespace utils::listquery {

using platform::pg::Literal;
using platform::pg::Quoted;
using platform::pg::Statement;

namespace {

std::string Param(int& n) { return "$" + std::to_string(++n); }

// The operator's condition on `column` (SQL already), its value the next parameter.
std::string Compared(const Condition& c, const std::string& column, int& n) {
    const Operator& o = OperatorOf(c.op);
    const std::string_view form = c.op == Compare::NotNull ? o.sql_false : o.sql;
    std::string out;
    for (size_t i = 0; i < form.size(); ++i) {
        if (form.substr(i, 3) == "{c}") {
            out += column;
            i += 2;
        } else if (form.substr(i, 3) == "{v}") {
            out += Param(n);
            i += 2;
        } else {
            out += form[i];
        }
    }
    return out;
}

bool TakesValue(const Condition& c) { return c.op != Compare::IsNull && c.op != Compare::NotNull; }

Oid ParamType(const Condition& c) {
    if (c.op == Compare::In) return platform::pg::ArrayOf(c.type);
    if (c.op == Compare::Contains) return Oid::Text;
    return c.type;
}

// A condition on the row's own column, or, through a relation, on a
// column of the rows it names: a semi-join that each side's index serves
// (the target's key, the column naming the row, the link table's columns).
// `bound` (" > $k", or empty) is a continuation's on the row's id: the rows
// naming this one are read from it on too, so that a continued page reads
// the index on their column from the given row, not from its first.
std::string ConditionSql(const Condition& c, int& n, const std::string& bound) {
    const std::string cond = Compared(c, Quoted(c.column), n);
    if (!c.via) return cond;
    const Relation& r = *c.via;
    const std::string target = " FROM " + Quoted(r.target->name) + " WHERE " + cond;
    const std::string from = bound.empty() ? "" : " AND " + Quoted(r.column) + bound;
    switch (r.kind) {
        case RelationKind::ToOne: return Quoted(r.column) + " IN (SELECT \"id\"" + target + ")";
        case RelationKind::ToMany: return "\"id\" IN (SELECT " + Quoted(r.column) + target + from + ")";
        case RelationKind::Through:
            return "\"id\" IN (SELECT " + Quoted(r.column) + " FROM " + Quoted(r.link) + " WHERE " + Quoted(r.link_column) +
                   " IN (SELECT \"id\"" + target + ")" + from + ")";
    }
    return "false";
}

bool Ranked(const Selection& s) { return s.searched && s.order.empty(); }

// The rows a query reads: the table, or the rows of it a search finds (its
// text the first parameter), with their rank when they are ordered by it.
std::string From(const Table& t, const Selection& s, const Settings& settings, int& n) {
    if (!s.searched) return Quoted(t.name);
    const std::string query = "websearch_to_tsquery(" + Literal(settings.language) + "::regconfig, " + Param(n) + ")";
    std::string rank;
    if (Ranked(s)) rank = ", (ts_rank(s.\"doc\", q.q)::float8 * 1000000)::int8 AS " + Quoted(kRankColumn);
    return "(SELECT t.*" + rank + " FROM " + Quoted(t.name) + " t JOIN " + platform::pg::SearchTable(t.name) +
           " s ON s.\"id\" = t.\"id\" CROSS JOIN " + query + " AS q(q) WHERE s.\"doc\" @@ q.q) AS " + Quoted(t.name);
}

std::string Columns(const Table& t) {
    std::string out;
    for (const ColumnSpec& c : t.columns) out += (out.empty() ? "" : ",") + Quoted(c.name);
    return out;
}

FieldMask Shown(const Table& t, FieldMask fields) {
    return t.columns.size() >= 64 ? fields : fields & ((FieldMask{1} << t.columns.size()) - 1);
}

// Rows after a given one in the order of `terms`, exactly, NULLs included
// (they sort last ascending and first descending): the first term comes
// after, or it is equal and the second comes after, and so on. `value[i]`
// is the placeholder of term i's value, empty when that value is NULL.
std::string AfterSql(const std::vector<Order>& terms, const std::vector<std::string>& value) {
    std::string any, equal;
    for (size_t i = 0; i < terms.size(); ++i) {
        const std::string col = Quoted(terms[i].column);
        const bool null = value[i].empty();
        std::string after;
        if (terms[i].column == "id") {
            after = col + (terms[i].descending ? " < " : " > ") + value[i];
        } else if (!terms[i].descending) {
            after = null ? "" : "(" + col + " > " + value[i] + " OR " + col + " IS NULL)";
        } else {
            after = null ? col + " IS NOT NULL" : col + " < " + value[i];
        }
        if (!after.empty()) any += (any.empty() ? "(" : " OR (") + equal + after + ")";
        equal += (null ? col + " IS NULL" : col + " = " + value[i]) + " AND ";
    }
    return any.empty() ? "false" : "(" + any + ")";
}

// The continued rows as one or two parts, each a range of an index on the
// leading term where there is one: its non-NULL values from the given one
// on, and its NULLs when they also come after.
std::vector<std::string> AfterParts(const std::vector<Order>& terms, const std::vector<std::string>& value) {
    const std::string exact = AfterSql(terms, value);
    const Order& lead = terms.front();
    if (lead.column == "id") return {exact};
    const std::string col = Quoted(lead.column);
    const bool null = value.front().empty();
    if (!lead.descending) {
        if (null) return {exact};
        return {col + " >= " + value.front() + " AND " + exact, col + " IS NULL"};
    }
    if (!null) return {col + " <= " + value.front() + " AND " + exact};
    return {col + " IS NULL AND " + exact, col + " IS NOT NULL"};
}

std::string OrderSql(const std::vector<Order>& terms, const std::string& prefix) {
    std::string order;
    for (const Order& o : terms) order += (order.empty() ? " ORDER BY " : ",") + prefix + Quoted(o.column) + (o.descending ? " DESC" : "");
    return order;
}

// The value of an embedded relation for the row `parent` (an alias): the
// record of the row it names, or the array of the records of the rows that
// name it (by id, at most the embed limit). Each record holds the target's
// fields and then its own embeds.
std::string EmbedSql(const Embed& e, const std::string& parent, int level, const Settings& settings) {
    const Relation& r = *e.relation;
    const Table& t = *r.target;
    const std::string a = "e" + std::to_string(level), link = "l" + std::to_string(level);
    std::string row;
    for (size_t i = 0; i < t.columns.size(); ++i)
        if (Shown(t, e.fields) & (FieldMask{1} << i)) row += (row.empty() ? "" : ",") + a + "." + Quoted(t.columns[i].name);
    for (const Embed& nested : e.nested) row += (row.empty() ? "" : ",") + EmbedSql(nested, a, level + 1, settings);
    const std::string select = "SELECT ROW(" + row + ") FROM " + Quoted(t.name) + " " + a + " WHERE ";
    const std::string many = " ORDER BY " + a + ".\"id\" LIMIT " + std::to_string(settings.embed_limit) + ")";
    switch (r.kind) {
        case RelationKind::ToOne:
            return "(" + select + a + ".\"id\" = " + parent + "." + Quoted(r.column) + " LIMIT 1)";
        case RelationKind::ToMany:
            return "ARRAY(" + select + a + "." + Quoted(r.column) + " = " + parent + ".\"id\"" + many;
        case RelationKind::Through:
            return "ARRAY(" + select + a + ".\"id\" IN (SELECT " + link + "." + Quoted(r.link_column) + " FROM " +
                   Quoted(r.link) + " " + link + " WHERE " + link + "." + Quoted(r.column) + " = " + parent + ".\"id\")" + many;
    }
    return "NULL";
}

// A page as the query shapes it: the fields asked for, the embeds, and,
// continued, the order's values, read from the page `inner` (all columns).
std::string ShapedSql(const Table& t, const ListQuery& q, const std::string& inner, const Settings& settings) {
    std::string list;
    const auto add = [&](const std::string& item) { list += (list.empty() ? "" : ",") + item; };
    for (size_t i = 0; i < t.columns.size(); ++i)
        if (Shown(t, q.fields) & (FieldMask{1} << i)) add("p." + Quoted(t.columns[i].name));
    for (const Embed& e : q.embeds) add(EmbedSql(e, "p", 1, settings));
    const std::vector<Order> terms = Terms(q.selection);
    if (q.selection.continued)
        for (const Order& o : terms) add("p." + Quoted(o.column));
    return "SELECT " + list + " FROM (" + inner + ") p" + OrderSql(terms, "p.");
}

void AddTable(std::vector<std::string>& tables, const std::string& name) {
    if (std::find(tables.begin(), tables.end(), name) == tables.end()) tables.push_back(name);
}

void AddRelation(std::vector<std::string>& tables, const Relation& r) {
    if (r.kind == RelationKind::Through) AddTable(tables, r.link);
    AddTable(tables, r.target->name);
}

void AddEmbeds(std::vector<std::string>& tables, std::span<const Embed> embeds) {
    for (const Embed& e : embeds) {
        AddRelation(tables, *e.relation);
        AddEmbeds(tables, e.nested);
    }
}

}  // namespace

std::vector<Order> Terms(const Selection& selection) {
    std::vector<Order> terms = selection.order;
    if (Ranked(selection)) terms.push_back({std::string(kRankColumn), true, Oid::Int8});
    if (std::none_of(terms.begin(), terms.end(), [](const Order& o) { return o.column == "id"; })) {
        terms.push_back({"id", false, Oid::Int8});
    }
    return terms;
}

Statements Select(const Table& t, const ListQuery& q, const Settings& settings, int64_t continued_limit) {
    const Selection& selection = q.selection;
    int n = 0;
    std::vector<Oid> types;
    const std::string from = From(t, selection, settings, n);
    if (selection.searched) types.push_back(Oid::Text);
    const std::vector<Order> terms = Terms(selection);
    // Continued in the order of the key, the continuation's first value is
    // the id after the conditions' values.
    std::string bound;
    if (selection.continued && !selection.after_null.empty() && terms.front().column == "id") {
        const auto valued = std::count_if(selection.where.begin(), selection.where.end(), TakesValue);
        bound = (terms.front().descending ? " < $" : " > $") + std::to_string(n + valued + 1);
    }
    // The conditions, their values numbered from after the search's text.
    const int first = n;
    const auto conditions = [&](const std::string& with) {
        n = first;
        std::string out;
        for (const Condition& c : selection.where) out += (out.empty() ? " WHERE " : " AND ") + ConditionSql(c, n, with);
        return out;
    };
    const std::string counted = conditions("");
    const std::string where = bound.empty() ? counted : conditions(bound);
    for (const Condition& c : selection.where)
        if (TakesValue(c)) types.push_back(ParamType(c));
    const std::string order = OrderSql(terms, "");
    std::string columns = Columns(t);
    if (Ranked(selection)) columns += "," + Quoted(kRankColumn);
    const std::string select = "SELECT " + columns + " FROM " + from;
    Statements s;
    s.count = {t.name + "_count_where", "SELECT count(*) FROM " + from + counted, types, true};
    std::string page;
    if (!selection.continued) {
        types.push_back(Oid::Int8);
        types.push_back(Oid::Int8);
        const std::string limit = Param(n), offset = Param(n);
        page = select + where + order + " LIMIT " + limit + " OFFSET " + offset;
    } else {
        std::vector<std::string> parts{""};
        if (!selection.after_null.empty()) {
            std::vector<std::string> value;
            for (size_t i = 0; i < terms.size(); ++i) {
                const bool null = i < selection.after_null.size() && selection.after_null[i];
                value.push_back(null ? std::string() : Param(n));
                if (!null) types.push_back(terms[i].type);
            }
            parts = AfterParts(terms, value);
        }
        const std::string limit = continued_limit < 0 ? "" : " LIMIT " + std::to_string(continued_limit);
        for (const std::string& part : parts) {
            const std::string cond = part.empty() ? where : where + (where.empty() ? " WHERE " : " AND ") + part;
            page += (page.empty() ? "" : " UNION ALL ") + ("(" + select + cond + order + limit + ")");
        }
        page = parts.size() > 1 ? "SELECT * FROM (" + page + ") u" + order + limit : page.substr(1, page.size() - 2);
    }
    if (q.Shaped()) page = ShapedSql(t, q, page, settings);
    s.page = {t.name + (selection.continued ? "_page_after" : "_page_where"), std::move(page), std::move(types), true};
    return s;
}

TableStatements Plain(const Table& t) {
    Statements s = Select(t, ListQuery{}, Settings{});
    TableStatements out;
    out.count = {t.name + "_count", std::move(s.count.sql), {}};
    out.kept = platform::pg::KeptCount(t.name);
    if (const ColumnSpec* by = t.Column(t.counted_by)) out.kept_by = platform::pg::KeptGroupCount(t.name, by->type.oid);
    out.page = {t.name + "_page", std::move(s.page.sql), std::move(s.page.types)};
    return out;
}

namespace {

// Whether the rows are picked by one value of the column whose count the
// database keeps per value.
bool CountedByValue(const Table& t, const Selection& s) {
    return !t.counted_by.empty() && !s.searched && s.where.size() == 1 && !s.where[0].via &&
           s.where[0].column == t.counted_by && s.where[0].op == Compare::Eq;
}

// LIMIT and OFFSET; a negative limit and a zero offset are NULL (none).
void AppendPage(platform::pg::Params& p, const utils::paginator::Pagination& paging) {
    if (paging.Limit >= 0) {
        p.Int8(paging.Limit);
    } else {
        p.Null();
    }
    if (paging.Offset > 0) {
        p.Int8(paging.Offset);
    } else {
        p.Null();
    }
}

}  // namespace

ListStatements::ListStatements(const Table& table, const TableStatements& plain, const ListQuery& query,
                               const utils::paginator::Pagination& paging, bool kept, const Settings& settings) {
    const Selection& sel = query.selection;
    // One row more than asked for tells whether rows follow.
    const int64_t continued_limit = paging.Limit < 0 ? -1 : int64_t{paging.Limit} + 1;
    if (!query.Empty()) shaped_ = Select(table, query, settings, continued_limit);
    // Without conditions the whole table is counted.
    const bool whole = sel.where.empty() && !sel.searched;
    scan = whole ? &plain.count : &shaped_.count;
    if (!whole) scan_params = query.values;
    if (!sel.continued) {
        count = scan;
        count_params = scan_params;
        if (kept && whole) {
            count = &plain.kept;
            count_params = {};
        }
        if (kept && CountedByValue(table, sel)) count = &plain.kept_by;
    }
    page = query.Empty() ? &plain.page : &shaped_.page;
    page_params = query.values;
    if (!sel.continued) AppendPage(page_params, paging);
}

std::vector<int> TermColumns(const Table& t, const ListQuery& q) {
    std::vector<int> out;
    const std::vector<Order> terms = Terms(q.selection);
    if (q.Shaped()) {
        int at = std::popcount(Shown(t, q.fields)) + static_cast<int>(q.embeds.size());
        for (size_t i = 0; i < terms.size(); ++i) out.push_back(at++);
        return out;
    }
    for (const Order& o : terms) out.push_back(o.column == kRankColumn ? static_cast<int>(t.columns.size()) : t.ColumnIndex(o.column));
    return out;
}

std::string ContainsPattern(std::string_view text) {
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out + "%";
}

std::vector<std::string> TablesRead(const Table& t, const ListQuery& q) {
    std::vector<std::string> tables{t.name};
    for (const Condition& c : q.selection.where)
        if (c.via) AddRelation(tables, *c.via);
    AddEmbeds(tables, q.embeds);
    return tables;
}

}  // namespace utils::listquery

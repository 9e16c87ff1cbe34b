/*
 * Turns a selection into two parametrised statements, a count and a page, and reads text into
 * parameter values for them. The conditions take the first placeholders, and the count and the
 * page share them; a continuation's values and the limit or offset follow. Placeholder numbers and
 * the list of parameter types grow side by side, so a change to one needs the same change to the
 * other, and callers must bind values in that order. A continued page may be split into two ranges
 * joined by UNION ALL.
 */
#include "platform/pg/select.hpp"

#include "platform/core/time.hpp"

#include <algorithm>
#include <charconv>

namespace platform::pg {

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

namespace {

// Advances `n` just for operators that take a value, so IsNull and NotNull leave no gap in the
// placeholders. Select() skips the same two when it gathers types.
std::string ConditionSql(const Condition& c, int& n) {
    const std::string col = Quoted(c.column);
    const auto param = [&] { return "$" + std::to_string(++n); };
    switch (c.op) {
        case Compare::Eq: return col + " = " + param();
        case Compare::Ne: return col + " <> " + param();
        case Compare::Lt: return col + " < " + param();
        case Compare::Lte: return col + " <= " + param();
        case Compare::Gt: return col + " > " + param();
        case Compare::Gte: return col + " >= " + param();
        // The list travels as one array parameter, so the statement's text is the same for any
        // number of values; an empty array matches no row.
        case Compare::In: return col + " = ANY(" + param() + ")";
        case Compare::Contains: return col + " ILIKE " + param();
        case Compare::IsNull: return col + " IS NULL";
        case Compare::NotNull: return col + " IS NOT NULL";
    }
    return "false";
}

Oid ParamType(const Condition& c) {
    if (c.op == Compare::In) return ArrayOf(c.type);
    // The pattern is text, whatever type the condition carries.
    if (c.op == Compare::Contains) return Oid::Text;
    return c.type;
}

}  // namespace

std::vector<Order> Terms(const Selection& selection) {
    std::vector<Order> terms = selection.order;
    // An "id" already among the terms stays where it was put, with its own direction; otherwise it
    // goes last and breaks ties.
    if (std::none_of(terms.begin(), terms.end(), [](const Order& o) { return o.column == "id"; })) {
        terms.push_back({"id", false, Oid::Int8});
    }
    return terms;
}

namespace {

// Rows after a given one in the order of `terms`, exactly, NULLs included
// (they sort last ascending and first descending): the first term comes
// after, or it is equal and the second comes after, and so on. `value[i]`
// is the placeholder of term i's value, empty when that value is NULL.
std::string AfterSql(const std::vector<Order>& terms, const std::vector<std::string>& value) {
    // For name ascending then id, with values $1 and $2, the result is ((("name" > $1 OR "name" IS
    // NULL)) OR ("name" = $1 AND "id" > $2)).
    std::string any, equal;
    for (size_t i = 0; i < terms.size(); ++i) {
        const std::string col = Quoted(terms[i].column);
        const bool null = value[i].empty();
        std::string after;
        if (terms[i].column == "id") {
            // There is no NULL case here: the row's id must have a placeholder.
            after = col + (terms[i].descending ? " < " : " > ") + value[i];
        } else if (!terms[i].descending) {
            // Ascending, nothing sorts after a NULL, so this term adds no alternative and just its
            // equality carries on to the next terms.
            after = null ? "" : "(" + col + " > " + value[i] + " OR " + col + " IS NULL)";
        } else {
            // Descending, NULLs come first: after a NULL come the non-NULL values, and after a
            // value the smaller ones, where the comparison itself leaves NULLs out.
            after = null ? col + " IS NOT NULL" : col + " < " + value[i];
        }
        if (!after.empty()) any += (any.empty() ? "(" : " OR (") + equal + after + ")";
        // A comparison with = is never true for NULL, so a NULL value has to be matched with IS
        // NULL.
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
        // The >= bound follows from the exact condition but gives the planner a plain range. It
        // also drops the NULL rows from the first part, so the two parts share no row and UNION
        // ALL repeats none.
        return {col + " >= " + value.front() + " AND " + exact, col + " IS NULL"};
    }
    if (!null) return {col + " <= " + value.front() + " AND " + exact};
    // With IS NULL in front, what remains of the exact condition is the later rows among the
    // NULLs; the second part takes the non-NULL values whole.
    return {col + " IS NULL AND " + exact, col + " IS NOT NULL"};
}

}  // namespace

SelectStatements Select(std::string_view table, std::string_view columns, const Selection& selection) {
    std::string where;
    std::vector<Oid> types;
    int n = 0;
    for (const Condition& c : selection.where) {
        where += (where.empty() ? " WHERE " : " AND ") + ConditionSql(c, n);
        if (c.op != Compare::IsNull && c.op != Compare::NotNull) types.push_back(ParamType(c));
    }
    const std::vector<Order> terms = Terms(selection);
    std::string order;
    for (const Order& o : terms) order += (order.empty() ? " ORDER BY " : ",") + Quoted(o.column) + (o.descending ? " DESC" : "");
    const std::string select = "SELECT " + std::string(columns) + " FROM " + Quoted(table);
    SelectStatements s;
    // Built before the page's own parameter types are added, so the count takes the conditions'
    // parameters alone.
    s.count = {std::string(table) + "_count_where", "SELECT count(*) FROM " + Quoted(table) + where, types, true};
    if (!selection.continued) {
        types.push_back(Oid::Int8);
        types.push_back(Oid::Int8);
        s.page = {std::string(table) + "_page_where",
                  select + where + order + " LIMIT $" + std::to_string(n + 1) + " OFFSET $" + std::to_string(n + 2), types, true};
        return s;
    }
    // One empty part stands for no restriction: a continued selection without values starts at the
    // first row.
    std::vector<std::string> parts{""};
    if (!selection.after_null.empty()) {
        std::vector<std::string> value;
        for (size_t i = 0; i < terms.size(); ++i) {
            // Terms beyond the end of `after_null` count as having a value, so one has to be bound
            // for them.
            const bool null = i < selection.after_null.size() && selection.after_null[i];
            value.push_back(null ? std::string() : "$" + std::to_string(++n));
            if (!null) types.push_back(terms[i].type);
        }
        parts = AfterParts(terms, value);
    }
    // With one condition and non-NULL values for name and id, the condition is $1, the
    // continuation $2 and $3, and the limit $4. Both parts use the same limit placeholder, so it
    // is bound once.
    const std::string limit = " LIMIT $" + std::to_string(n + 1);
    types.push_back(Oid::Int8);
    std::string sql;
    for (const std::string& part : parts) {
        const std::string cond = part.empty() ? where : where + (where.empty() ? " WHERE " : " AND ") + part;
        // Order and limit are repeated inside the part so that it can stop early; the parentheses
        // let them belong to one side of the UNION ALL.
        sql += (sql.empty() ? "" : " UNION ALL ") + ("(" + select + cond + order + limit + ")");
    }
    // Two parts may give up to twice the limit, so the joined rows are ordered and cut again. This
    // outer ORDER BY sees just the selected columns, which must therefore include those of the
    // order.
    if (parts.size() > 1) sql = "SELECT * FROM (" + sql + ") u" + order + limit;
    // A single part sheds the parentheses put round it above.
    s.page = {std::string(table) + "_page_after", parts.size() > 1 ? sql : sql.substr(1, sql.size() - 2), types, true};
    return s;
}

bool BindText(Params& p, Oid type, std::string_view text) {
    // The whole text has to be a number within the range of T: "12x" stops at the x and fails, as
    // do a leading plus sign and a space.
    const auto integer = [&]<class T>(T& v) {
        if (text.empty()) return false;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        return r.ec == std::errc() && r.ptr == text.data() + text.size();
    };
    switch (type) {
        case Oid::Int4: {
            int32_t v = 0;
            if (!integer(v)) return false;
            p.Int4(v);
            return true;
        }
        case Oid::Int8: {
            int64_t v = 0;
            if (!integer(v)) return false;
            p.Int8(v);
            return true;
        }
        case Oid::Bool:
            if (text != "true" && text != "false") return false;
            p.Bool(text == "true");
            return true;
        case Oid::Text:
        case Oid::Varchar: p.Text(text); return true;
        case Oid::Timestamp:
        case Oid::Timestamptz: {
            const auto t = ParseTime(text);
            const auto micros = t ? TimestampMicros(*t, type == Oid::Timestamptz) : std::nullopt;
            if (!micros) return false;
            // Both time types are bound as a 64-bit count of microseconds; a time that cannot be
            // expressed so is refused before anything is appended.
            p.Int8(*micros);
            return true;
        }
    }
    return false;
}

// The text 50%_a becomes %50\%\_a%. An empty text gives %%, which matches any value but NULL.
std::string ContainsPattern(std::string_view text) {
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out + "%";
}

}  // namespace platform::pg

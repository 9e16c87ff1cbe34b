#include "platform/pg/select.hpp"

#include "platform/core/time.hpp"

#include <charconv>

namespace platform::pg {

namespace {

std::string Quoted(std::string_view column) { return "\"" + std::string(column) + "\""; }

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
        case Compare::In: return col + " = ANY(" + param() + ")";
        case Compare::Contains: return col + " ILIKE " + param();
        case Compare::IsNull: return col + " IS NULL";
        case Compare::NotNull: return col + " IS NOT NULL";
    }
    return "false";
}

Oid ParamType(const Condition& c) {
    if (c.op == Compare::In) return ArrayOf(c.type);
    if (c.op == Compare::Contains) return Oid::Text;
    return c.type;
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
    std::string order;
    bool by_id = false;
    for (const Order& o : selection.order) {
        order += (order.empty() ? " ORDER BY " : ",") + Quoted(o.column) + (o.descending ? " DESC" : "");
        by_id = by_id || o.column == "id";
    }
    // The id last makes the order total, so pages neither skip nor repeat rows.
    if (!by_id) order += (order.empty() ? " ORDER BY " : ",") + std::string("\"id\"");
    const std::string from = " FROM " + Quoted(table) + where;
    SelectStatements s;
    s.count = {std::string(table) + "_count_where", "SELECT count(*)" + from, types, true};
    types.push_back(Oid::Int8);
    types.push_back(Oid::Int8);
    s.page = {std::string(table) + "_page_where",
              "SELECT " + std::string(columns) + from + order + " LIMIT $" + std::to_string(n + 1) + " OFFSET $" +
                  std::to_string(n + 2),
              types, true};
    return s;
}

bool BindText(Params& p, Oid type, std::string_view text) {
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
            const auto t = ParseRFC3339(text);
            if (!t) return false;
            p.Timestamp(*t, type == Oid::Timestamptz);
            return true;
        }
    }
    return false;
}

std::string ContainsPattern(std::string_view text) {
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out + "%";
}

}  // namespace platform::pg

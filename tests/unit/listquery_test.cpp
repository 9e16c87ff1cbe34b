// The list query reader: what a query string asks for, read against a
// table's columns into one selection per meaning (the same read, so the
// same statement, however it is worded) with every value a parameter, or
// the 400 that names the parameter it cannot read.
#include "utils/listquery/listquery.hpp"

#include "app/database/entity/entities.hpp"
#include "app/module/registry.hpp"
#include "platform/core/time.hpp"
#include "platform/http/error.hpp"
#include "platform/pg/record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using platform::pg::Oid;
using utils::listquery::Compare;

// The values a read bound, taken in the order it bound them and shown as
// what they stand for: numbers, true/false, text in quotes, times as UTC
// clock times, "in" lists in brackets.
class BoundValues {
public:
    // Copies the pointers, not the bytes behind them, so the Params must outlive this object.
    explicit BoundValues(const platform::pg::Params& p) : values_(p.Values()), lengths_(p.Lengths()) {}

    // Decodes the next value and moves on, so callers must ask in the order the values were bound
    // and name the right type. For a list the type is not used, because the array's head carries
    // that of its elements. When the values have run out it returns "<missing>", which makes the
    // comparison fail with a readable text instead of reading past the end.
    std::string Next(Oid type, bool list = false) {
        if (next_ >= values_.size()) return "<missing>";
        // The length is passed on because binary values may hold zero bytes; the number 12 in 32
        // bits begins with three of them. A negative length is taken as 0, since cast to size_t it
        // would become a huge size.
        const std::string_view bytes(values_[next_], static_cast<size_t>(std::max(lengths_[next_], 0)));
        ++next_;
        return list ? List(bytes) : Show(type, bytes);
    }
    // Complements "<missing>": that one shows a value too few, this one a value too many.
    bool AllTaken() const { return next_ == values_.size(); }

private:
    template <class T>
    static T BigEndian(std::string_view bytes) {
        // Collected in the unsigned type, so that the sign bit is shifted in like any other, and
        // converted at the end: 00 00 00 0C gives 12, and FF FF FF FF gives -1 for int32_t. Input
        // shorter than the type ends the loop early.
        std::make_unsigned_t<T> v = 0;
        for (size_t i = 0; i < sizeof(T) && i < bytes.size(); ++i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
        return static_cast<T>(v);
    }
    // Turns one binary value into text by its type. Both timestamp types take the same path and
    // print with Z, so the difference between a clock time and an instant has to be in the bound
    // number already.
    static std::string Show(Oid type, std::string_view bytes) {
        switch (type) {
            case Oid::Int4: return std::to_string(BigEndian<int32_t>(bytes));
            case Oid::Int8: return std::to_string(BigEndian<int64_t>(bytes));
            // The length is given so that the view is exactly one byte, the whole of a binary
            // boolean.
            case Oid::Bool: return bytes == std::string_view("\1", 1) ? "true" : "false";
            case Oid::Timestamp:
            case Oid::Timestamptz:
                // Microseconds since 2000-01-01: the instant (timestamptz), the clock time (timestamp).
                return platform::FormatRFC3339(platform::pg::TimestampTime(BigEndian<int64_t>(bytes), false));
            default: return "\"" + std::string(bytes) + "\"";
        }
    }
    // A one-dimensional array: five 32-bit words of head (its element type
    // third), then each element's length and bytes.
    static std::string List(std::string_view bytes) {
        // Skips two words of 4 bytes to reach the third. substr throws if fewer than 8 bytes are
        // there.
        const Oid element = static_cast<Oid>(BigEndian<uint32_t>(bytes.substr(8)));
        std::string out;
        // Starts after the head of 5 * 4 = 20 bytes. For [4,1,3] as 64-bit numbers each element
        // takes 4 + 8 bytes, so they start at 20, 32 and 44, and the loop ends at 56, the array's
        // size.
        for (size_t at = 20; at + 4 <= bytes.size();) {
            const auto n = BigEndian<uint32_t>(bytes.substr(at));
            // The elements keep the order of the query, so 4,1,3 is not shown sorted.
            out += (out.empty() ? "" : ",") + Show(element, bytes.substr(at + 4, n));
            at += 4 + n;
        }
        return "[" + out + "]";
    }

    std::vector<const char*> values_;
    std::vector<int> lengths_;
    size_t next_ = 0;
};

std::string_view OperatorName(Compare op) {
    // Indexed by the number of the Compare value, so the names must follow the order in which that
    // enum is declared. An operator added there needs its name at the same position here, or the
    // later ones are shown under the wrong name.
    static constexpr std::string_view kNames[] = {"eq", "ne", "lt", "lte", "gt", "gte", "in", "contains", "null", "notnull"};
    return kNames[static_cast<size_t>(op)];
}

// Bit i of the mask stands for column i of the table, so a mask of binary 101 names the first and
// the third column. The names come out in table order and not in that of the query, which is why
// "fields=title,id" is described as "fields id,title".
std::string Fields(const utils::listquery::Table& table, utils::listquery::FieldMask mask) {
    std::string out;
    for (size_t i = 0; i < table.columns.size(); ++i)
        if (mask >> i & 1) out += (out.empty() ? "" : ",") + table.columns[i].name;
    return out;
}

// Embeds as "relation(fields)[nested ...]".
std::string Embeds(const std::vector<utils::listquery::Embed>& embeds) {
    // Calls itself for nested embeds, so categories with its parent and creator becomes
    // "categories[parent created_by]". Siblings are separated by a blank, and fields by commas.
    std::string out;
    for (const auto& e : embeds) {
        out += (out.empty() ? "" : " ") + e.relation->name;
        // The mask counts the columns of the relation's target, not those of the table that embeds
        // it. It is shown only when it was narrowed, so a bare name means all fields.
        if (e.fields != utils::listquery::kAllFields) out += "(" + Fields(*e.relation->target, e.fields) + ")";
        if (!e.nested.empty()) out += "[" + Embeds(e.nested) + "]";
    }
    return out;
}

// A read in one line: its conditions ("and" between them), its order, its
// continuation; "400: <message>" for a refusal.
std::string Describe(std::string_view query, const utils::listquery::Table& table) {
    // The result q owns the bound values, and BoundValues below points into them, so q has to stay
    // alive until the line is finished.
    const auto [q, err] = utils::listquery::Read(query, table);
    if (err) {
        // As gives null for an error of another kind. The text then starts with "not an HTTP
        // error", so such an error cannot pass for an expected 400.
        const auto* h = err.As<platform::http::HttpError>();
        return (h ? std::to_string(h->Status()) : "not an HTTP error") + ": " + err.Text();
    }
    // From here on the values are taken in the order search, conditions, continuation. That order
    // is part of what is tested: if the reader bound them differently, they would show up beside
    // the wrong names or decoded as the wrong type.
    BoundValues values(q.values);
    std::string where, sort, after;
    if (q.selection.searched) where = "search " + values.Next(Oid::Text);
    // A condition on a related table's column has via set and is shown with the relation's name in
    // front, as in "categories.id eq 3"; without it the column is the table's own.
    for (const auto& c : q.selection.where) {
        where += (where.empty() ? "" : " and ") + (c.via ? c.via->name + "." : std::string()) + c.column + " " +
                 std::string(OperatorName(c.op));
        // The two null tests bind nothing. Taking a value for them would shift all later ones by
        // one place.
        if (c.op != Compare::IsNull && c.op != Compare::NotNull) where += " " + values.Next(c.type, c.op == Compare::In);
    }
    // Shows only the order that was asked for. The id that breaks ties is not added here, so
    // "sort=-prov_id" stays "sort -prov_id" even when its continuation has two values.
    for (const auto& o : q.selection.order) sort += (sort.empty() ? "" : ",") + std::string(o.descending ? "-" : "") + o.column;
    if (q.selection.continued) {
        // Terms gives the complete order that the continuation's values belong to, with their
        // types. For "sort=-prov_id" these are prov_id and id, so ["12","5"] is shown as "after
        // 12,5". For a search without a sort, the rank comes first and the id second.
        const auto terms = utils::listquery::Terms(q.selection);
        // Bounded by both sizes, so a mismatch does not read out of range but leaves bound values
        // over, which is reported below. For "after=" there are no values, and the word "after"
        // stands alone.
        for (size_t i = 0; i < q.selection.after_null.size() && i < terms.size(); ++i) {
            after += i == 0 ? " " : ",";
            // A NULL is only marked and has no bound value, so [null,"5"] takes one value from the
            // list and not two.
            after += q.selection.after_null[i] ? "null" : values.Next(terms[i].type);
        }
    }
    std::string out = where;
    // Each part brings its own separator only when something stands before it, so a query with a
    // single part has no leading "; ".
    if (!sort.empty()) out += (out.empty() ? "" : "; ") + std::string("sort ") + sort;
    if (q.selection.continued) out += (out.empty() ? "" : "; ") + std::string("after") + after;
    if (q.fields != utils::listquery::kAllFields) out += (out.empty() ? "" : "; ") + std::string("fields ") + Fields(table, q.fields);
    if (!q.embeds.empty()) out += (out.empty() ? "" : "; ") + std::string("embed ") + Embeds(q.embeds);
    // No expected text contains this remark or the next, so either one fails the case.
    if (!values.AllTaken()) out += " (values left over)";
    // Empty() has to be true exactly when there is nothing to describe. "after=" counts as
    // something: it asks for a continued list from the start, and its description is "after".
    if (out.empty() != q.Empty()) out += " (Empty() disagrees)";
    return out;
}

// Sixteen filters, each of its own column and operator.
constexpr const char* kSixteenFilters =
    "filter[id][gt]=1&filter[id][lt]=2&filter[id][gte]=1&filter[id][lte]=2&filter[id][ne]=3&filter[id][in]=1"
    "&filter[id]=1&filter[prov_id][gt]=1&filter[prov_id][lt]=2&filter[prov_id][gte]=1&filter[prov_id][lte]=2"
    "&filter[prov_id][ne]=3&filter[prov_id][in]=1&filter[prov_id]=1&filter[city_name]=x&filter[city_name][ne]=y";

// Continuations: base64url of the JSON array of the order's values.
constexpr const char* kAfterId5 = "WyI1Il0";                 // ["5"]
// The values follow the terms of the order, prov_id and then id, and are texts even for numbers.
// Without "sort=-prov_id" the same continuation is refused, as it has two values for one term.
constexpr const char* kAfterProv12Id5 = "WyIxMiIsIjUiXQ";    // ["12","5"]
// A NULL in the sort column is a bare JSON null, which keeps it apart from a text. It is refused
// in the place of the id.
constexpr const char* kAfterProvNullId5 = "W251bGwsIjUiXQ";  // [null,"5"]

// Each case gives a query string and the one line Describe must make of it. Queries that mean the
// same are listed with the same expected line, which proves that wording and parameter order do
// not reach the selection. Refusals are compared in full, so the message and the parameter's
// decoded name are fixed as well: "filter[id%3Bdrop%20table%20cities]" is reported with its
// semicolon and blanks.
TEST(ListQueryRead, QueriesAndWhatTheyRead) {
    // Built from the entity's columns alone, without relations or searchable columns. The test
    // after this one reads against the service's own table, which declares them.
    static const utils::listquery::Table cities{"cities", platform::pg::Columns<app::database::entity::Cities>()};
    static const utils::listquery::Table articles{"articles", platform::pg::Columns<app::database::entity::Articles>()};
    // Lets a case pick its table by a short name. Cities is the default, so only the cases that
    // need a boolean, a time or more columns name articles.
    enum Table { kCities, kArticles };
    struct Case {
        std::string query;
        std::string want;
        Table table = kCities;
    };
    // Some results need a second look. "%25_%5C" decodes to %_\, each character gets a backslash
    // and the whole is wrapped in %, giving %\%\_\\%. 07:00 at +07:00 stays 07:00 for
    // published_at, a clock time, but becomes 00:00 for created_at, an instant. For the same
    // reason midnight at +01:00 on the earliest day is accepted for the first and refused for the
    // second, where it falls an hour too early. In a sort, id counts towards the four columns
    // although it would end the order.
    const Case cases[] = {
        // Nothing asked: an empty read. Other parameters are left alone.
        {"", ""},
        {"&&=", ""},
        {"limit=5&page=2&city_name=x&filter=1&filters[id]=1&Filter[id]=1&SORT=id&sorted=id", ""},

        // Filters: each operator; none means eq. Conditions come in one order
        // (column, then operator) whatever the order of the parameters, each
        // with its values.
        {"filter[prov_id]=12", "prov_id eq 12"},
        {"filter[prov_id][eq]=12", "prov_id eq 12"},
        {"filter[prov_id]=7&filter[city_name]=x", R"(city_name eq "x" and prov_id eq 7)"},
        {"filter[city_name]=x&filter[prov_id]=7", R"(city_name eq "x" and prov_id eq 7)"},
        {"filter[id][gte]=2&filter[id][lte]=8&filter[id][gt]=1&filter[id][lt]=9&filter[id][ne]=5",
         "id ne 5 and id lt 9 and id lte 8 and id gt 1 and id gte 2"},
        {"filter[id][gt]=1&filter[id][lt]=9&filter[prov_id]=2", "id lt 9 and id gt 1 and prov_id eq 2"},
        {"filter[prov_id]=2&filter[id][lt]=9&filter[id][gt]=1", "id lt 9 and id gt 1 and prov_id eq 2"},
        {"filter[id][in]=4,1,3", "id in [4,1,3]"},
        {"filter[id][in]=6", "id in [6]"},
        {"filter[city_name][in]=Malang,Bogor", R"(city_name in ["Malang","Bogor"])"},
        {"filter[city_name][contains]=bO", R"(city_name contains "%bO%")"},
        {"filter[city_name][contains]=%25_%5C", R"(city_name contains "%\%\_\\%")"},  // taken literally
        {"filter[city_name][null]=true", "city_name null"},
        {"filter[city_name][null]=false", "city_name notnull"},
        {"filter[city_name]=", R"(city_name eq "")"},
        {"filter[is_publish]=true", "is_publish eq true", kArticles},
        {"filter[is_publish][ne]=false", "is_publish ne false", kArticles},
        // A time: the clock time of a timestamp, the instant of a stamp.
        {"filter[published_at][gte]=2024-02-01T07:00:00%2B07:00", "published_at gte 2024-02-01T07:00:00Z", kArticles},
        {"filter[created_at][lt]=2024-02-01T07:00:00%2B07:00", "created_at lt 2024-02-01T00:00:00Z", kArticles},

        // Encoded characters are decoded in names and values; '+' is a blank,
        // a '%' that starts no escape stands for itself.
        {"filter[city_name]=a+b%2Bc", R"(city_name eq "a b+c")"},
        {"filter%5Bcity_name%5D=x", R"(city_name eq "x")"},
        {"filter[city_name]=%C3%84", "city_name eq \"\xC3\x84\""},
        {"filter[city_name]=100%", R"(city_name eq "100%")"},
        {"filter[city_name]=%27%3B%20DROP%20TABLE%20cities%3B%20--", R"(city_name eq "'; DROP TABLE cities; --")"},
        {"filter[id%3Bdrop%20table%20cities]=1", R"(400: filter[id;drop table cities]: no column "id;drop table cities")"},
        // Bytes the database would refuse as text.
        {"filter[city_name]=%FF", "400: filter[city_name]: the value is not UTF-8 text without NUL bytes"},
        {"filter[city_name]=a%00b", "400: filter[city_name]: the value is not UTF-8 text without NUL bytes"},
        {"filter[city_name][contains]=%C3", "400: filter[city_name][contains]: the value is not UTF-8 text without NUL bytes"},
        {"filter[city_name][in]=a,%FE", "400: filter[city_name][in]: the value is not UTF-8 text without NUL bytes"},

        // Numbers: base 10, an optional minus, nothing else, within the column's type.
        {"filter[id]=abc", R"(400: filter[id]: "abc" is not an integer)"},
        {"filter[id]=", R"(400: filter[id]: "" is not an integer)"},
        {"filter[id]", R"(400: filter[id]: "" is not an integer)"},
        {"filter[id]=%2B5", R"(400: filter[id]: "+5" is not an integer)"},
        {"filter[id]=%205", R"(400: filter[id]: " 5" is not an integer)"},
        {"filter[id]=1e3", R"(400: filter[id]: "1e3" is not an integer)"},
        {"filter[id]=1.0", R"(400: filter[id]: "1.0" is not an integer)"},
        {"filter[id]=0x10", R"(400: filter[id]: "0x10" is not an integer)"},
        {"filter[id]=-0", "id eq 0"},
        {"filter[prov_id]=2147483647", "prov_id eq 2147483647"},
        {"filter[prov_id]=-2147483648", "prov_id eq -2147483648"},
        {"filter[prov_id]=2147483648", R"(400: filter[prov_id]: "2147483648" is not an integer)"},
        {"filter[prov_id]=-2147483649", R"(400: filter[prov_id]: "-2147483649" is not an integer)"},
        {"filter[id]=9223372036854775807", "id eq 9223372036854775807"},
        {"filter[id]=-9223372036854775808", "id eq -9223372036854775808"},
        {"filter[id][gt]=9223372036854775808", R"(400: filter[id][gt]: "9223372036854775808" is not an integer)"},
        {"filter[id][in]=1,x", R"(400: filter[id][in]: "x" is not an integer)"},
        {"filter[id][in]=1,", R"(400: filter[id][in]: "" is not an integer)"},
        {"filter[id][in]=", R"(400: filter[id][in]: "" is not an integer)"},
        {"filter[is_publish]=yes", R"(400: filter[is_publish]: "yes" is not a boolean (true or false))", kArticles},
        {"filter[is_publish]=TRUE", R"(400: filter[is_publish]: "TRUE" is not a boolean (true or false))", kArticles},
        {"filter[published_at]=2024-01-01", R"(400: filter[published_at]: "2024-01-01" is not a time (RFC 3339))", kArticles},
        // Times as a list writes them, as far as the database holds them:
        // 4714-11-24 BC (at UTC, for an instant) to the end of 294276.
        {"filter[published_at]=infinity", "published_at eq infinity", kArticles},
        {"filter[created_at][gt]=-infinity", "created_at gt -infinity", kArticles},
        {"filter[published_at][lte]=294276-12-31T23:59:59.999999Z", "published_at lte 294276-12-31T23:59:59.999999Z", kArticles},
        {"filter[published_at]=294277-01-01T00:00:00Z",
         R"(400: filter[published_at]: "294277-01-01T00:00:00Z" is not a time (RFC 3339))", kArticles},
        {"filter[published_at][in]=-0043-03-15T00:00:00Z,10000-01-01T00:00:00Z",
         "published_at in [-0043-03-15T00:00:00Z,10000-01-01T00:00:00Z]", kArticles},
        {"filter[published_at]=-4713-11-24T00:00:00%2B01:00", "published_at eq -4713-11-24T00:00:00Z", kArticles},
        {"filter[created_at]=-4713-11-24T00:00:00Z", "created_at eq -4713-11-24T00:00:00Z", kArticles},
        {"filter[created_at]=-4713-11-24T00:00:00%2B01:00",
         R"(400: filter[created_at]: "-4713-11-24T00:00:00+01:00" is not a time (RFC 3339))", kArticles},
        {"filter[published_at]=-4713-11-23T23:59:59Z",
         R"(400: filter[published_at]: "-4713-11-23T23:59:59Z" is not a time (RFC 3339))", kArticles},

        // Names, operators and what fits which column.
        {"filter[nope]=1", R"(400: filter[nope]: no column "nope")"},
        {"filter[CityName]=x", R"(400: filter[CityName]: no column "CityName")"},
        {"filter[id][like]=1", R"(400: filter[id][like]: no operator "like")"},
        {"filter[id][EQ]=1", R"(400: filter[id][EQ]: no operator "EQ")"},
        {"filter[id][contains]=1", R"(400: filter[id][contains]: "contains" applies to text columns only)"},
        {"filter[is_publish][gt]=true", R"(400: filter[is_publish][gt]: "gt" does not apply to a boolean column)", kArticles},
        {"filter[id][null]=maybe", R"(400: filter[id][null]: "maybe" is not true or false)"},
        {"filter[id][null]=", R"(400: filter[id][null]: "" is not true or false)"},
        {"filter[id=1", "400: filter[id: not a filter; use filter[column] or filter[column][operator]"},
        {"filter[]=1", "400: filter[]: not a filter; use filter[column] or filter[column][operator]"},
        {"filter[id][]=1", "400: filter[id][]: not a filter; use filter[column] or filter[column][operator]"},
        {"filter[id]x=1", "400: filter[id]x: not a filter; use filter[column] or filter[column][operator]"},
        {"filter[id][gt][x]=1", "400: filter[id][gt][x]: not a filter; use filter[column] or filter[column][operator]"},

        // A filter given twice, in the same or other words.
        {"filter[id]=1&filter[id][eq]=2", "400: filter[id][eq]: given more than once"},
        {"filter[id][gt]=1&filter[id][gt]=1", "400: filter[id][gt]: given more than once"},
        {"filter[id][null]=true&filter[id][null]=false", "400: filter[id][null]: given more than once"},

        // At most sixteen filters.
        {kSixteenFilters,
         R"(city_name eq "x" and city_name ne "y" and id eq 1 and id ne 3 and id lt 2 and id lte 2 and id gt 1 and )"
         "id gte 1 and id in [1] and prov_id eq 1 and prov_id ne 3 and prov_id lt 2 and prov_id lte 2 and prov_id gt 1 and "
         "prov_id gte 1 and prov_id in [1]"},
        {std::string(kSixteenFilters) + "&filter[city_name][contains]=z",
         "400: filter[city_name][contains]: more than 16 filters"},

        // Orders: nothing after "id" changes them, so nothing after it is kept.
        {"sort=-prov_id", "sort -prov_id"},
        {"sort=city_name,-id", "sort city_name,-id"},
        {"sort=-prov_id,id", "sort -prov_id,id"},
        {"sort=-prov_id,id,city_name", "sort -prov_id,id"},
        {"sort=id", "sort id"},
        {"sort=id,-prov_id,city_name", "sort id"},
        {"sort=", R"(400: sort: no column "")"},
        {"sort", R"(400: sort: no column "")"},
        {"sort=id,", R"(400: sort: no column "")"},
        {"sort=nope", R"(400: sort: no column "nope")"},
        {"sort=--id", R"(400: sort: no column "-id")"},
        {"sort=id,nope", R"(400: sort: no column "nope")"},
        {"sort=id,id", R"(400: sort: column "id" given more than once)"},
        {"sort=prov_id,-prov_id", R"(400: sort: column "prov_id" given more than once)"},
        {"sort=city_name,prov_id,-city_name", R"(400: sort: column "city_name" given more than once)"},
        {"sort=id&sort=-id", "400: sort: given more than once"},
        // At most four columns.
        {"sort=title,-slug,type_id,tags", "sort title,-slug,type_id,tags", kArticles},
        {"sort=title,-slug,type_id,tags,status_id", "400: sort: more than 4 columns", kArticles},
        {"sort=title,-slug,type_id,tags,id", "400: sort: more than 4 columns", kArticles},

        // Continuations: from the start, or after the values of the order's
        // terms (id last), following the conditions' values.
        {"after=", "after"},
        {"after", "after"},
        {std::string("after=") + kAfterId5, "after 5"},
        {std::string("filter[prov_id]=12&after=") + kAfterId5, "prov_id eq 12; after 5"},
        {std::string("sort=-prov_id&after=") + kAfterProv12Id5, "sort -prov_id; after 12,5"},
        {std::string("after=") + kAfterProv12Id5 + "&sort=-prov_id", "sort -prov_id; after 12,5"},
        {std::string("sort=-prov_id&after=") + kAfterProvNullId5, "sort -prov_id; after null,5"},
        {std::string("after=") + kAfterProv12Id5, "400: after: not a continuation of this list"},  // two values, one term
        {"after=W251bGxd", "400: after: not a continuation of this list"},                       // [null]: the id is never NULL
        {"after=WzVd", "400: after: not a continuation of this list"},                           // [5]: not a text
        {"after=WyJ4Il0", "400: after: not a continuation of this list"},                        // ["x"]
        {"after=e30", "400: after: not a continuation of this list"},                            // {}
        {"after=!!", "400: after: not a continuation of this list"},
        {std::string("after=&after=") + kAfterId5, "400: after: given more than once"},
        // Times beyond 0000-9999 read back as the rows' JSON writes them.
        {"sort=-published_at&after=WyJpbmZpbml0eSIsIjUiXQ", "sort -published_at; after infinity,5", kArticles},
        {"sort=published_at&after=WyItMDA0My0wMy0xNVQwMDowMDowMFoiLCI1Il0", "sort published_at; after -0043-03-15T00:00:00Z,5",
         kArticles},
        {"sort=created_at&after=WyIyOTQyNzYtMTItMzFUMjM6NTk6NTkuOTk5OTk5WiIsIjUiXQ",
         "sort created_at; after 294276-12-31T23:59:59.999999Z,5", kArticles},
        // ["294277-01-09T04:00:54.775807Z","5"]: past the database's last time.
        {"sort=created_at&after=WyIyOTQyNzctMDEtMDlUMDQ6MDA6NTQuNzc1ODA3WiIsIjUiXQ", "400: after: not a continuation of this list",
         kArticles},
    };
    for (const auto& c : cases) {
        // Adds the query to a failure's message, since the two compared lines do not always show
        // which query they came from.
        SCOPED_TRACE(c.query);
        EXPECT_EQ(Describe(c.query, c.table == kArticles ? articles : cities), c.want);
    }
}

}  // namespace

namespace {

namespace resource = app::module::resource;

}  // namespace

// Relations, fields and searches, read against the service's own tables:
// one reading per meaning (embeds in the order the table declares them).
TEST(ListQueryRead, RelationsFieldsAndSearches) {
    // The service's own table, so these cases depend on the order in which it declares its columns
    // and relations. A change there can alter the expected lines without any change in the reader.
    const auto& articles = resource::TableOf<app::module::articles::ArticlesResource>();
    // Naming a nested embed brings in its parent, so "categories.parent" alone also embeds
    // categories, and naming both adds nothing. Conditions on the table's own columns come before
    // those on relations, whatever the query's order. A filter on id and one on categories.id are
    // two filters, while categories.id with and without "eq" is one given twice. An explicit sort
    // replaces the rank of a search: with "sort=-id" the continuation has one value, without it
    // two.
    const struct {
        std::string query;
        std::string want;
    } cases[] = {
        {"embed=categories,files,created_by", "embed created_by files categories"},
        {"embed=files,created_by,files", "embed created_by files"},
        {"embed=categories.parent,categories", "embed categories[parent]"},
        {"embed=categories.parent,categories.created_by", "embed categories[parent created_by]"},
        {"fields=title,id", "fields id,title"},
        {"fields=title,title", "fields title"},
        {"embed=created_by&fields[created_by]=email,username&fields=id", "fields id; embed created_by(username,email)"},
        {"fields[categories.parent]=title&embed=categories.parent", "embed categories[parent(title)]"},
        {"filter[categories.id]=3", "categories.id eq 3"},
        {"filter[categories.id]=3&filter[id][gt]=1&filter[files.file_name][contains]=a",
         R"(id gt 1 and categories.id eq 3 and files.file_name contains "%a%")"},
        {"filter[files.file_name][contains]=a&filter[id][gt]=1&filter[categories.id]=3",
         R"(id gt 1 and categories.id eq 3 and files.file_name contains "%a%")"},
        {"filter[categories.id]=3&filter[categories.id][eq]=4", "400: filter[categories.id][eq]: given more than once"},
        {"filter[categories.id]=3&filter[id]=3", "id eq 3 and categories.id eq 3"},
        {"search=banjir%20jakarta", R"(search "banjir jakarta")"},
        {"search=banjir&filter[is_publish]=true", R"(search "banjir" and is_publish eq true)"},
        // Ranked: the rank's value and then the id continue the list.
        {"search=banjir&after=WyIxMiIsIjUiXQ", R"(search "banjir"; after 12,5)"},
        {"search=banjir&sort=-id&after=WyI1Il0", R"(search "banjir"; sort -id; after 5)"},
        {"search=banjir&after=WyI1Il0", "400: after: not a continuation of this list"},
        {"embed=categories.parent.parent", R"(400: embed: "categories.parent.parent" nests deeper than one level)"},
        {"embed=created_by.nope", R"(400: embed: no relation "nope" of created_by)"},
        {"fields[created_by]=id", R"(400: fields[created_by]: "created_by" is not embedded)"},
        {"fields[created_by=id", "400: fields[created_by: not a relation's fields; use fields[relation]"},
        {"embed=created_by&fields[created_by]=title", R"(400: fields[created_by]: no column "title")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(Describe(c.query, articles), c.want);
    }
}

// Every relation a resource declares names a routed table and columns that
// table and its link table hold.
TEST(Relations, EveryDeclaredRelationIsResolved) {
    // Calls the lambda once for each routed resource, with its type as the template argument, so a
    // newly routed resource is checked without a change here.
    resource::ForEach(app::module::RoutedResources{}, [&]<class E>() {
        const auto& table = resource::TableOf<typename E::Resource>();
        SCOPED_TRACE(table.name);
        // The loop below sees only relations that are in the table. Comparing the counts catches
        // one that was declared but did not get there.
        EXPECT_EQ(table.relations.size(), resource::RelationsOf<typename E::Resource>().size());
        for (const auto& r : table.relations) {
            SCOPED_TRACE(r.name);
            using Kind = utils::listquery::RelationKind;
            // The kind decides where the joining column lives: for ToOne in this table, pointing
            // at the target.
            if (r.kind == Kind::ToOne) EXPECT_TRUE(table.Column(r.column));
            // For ToMany it is the target that holds the column pointing back, so the lookup goes
            // to the other table.
            if (r.kind == Kind::ToMany) EXPECT_TRUE(r.target->Column(r.column));
            if (r.kind == Kind::Through) {
                // A Through relation knows its link table only by name, so the table is searched
                // for among the routed resources. It stays null if none of them has that name.
                const utils::listquery::Table* link = nullptr;
                resource::ForEach(app::module::RoutedResources{}, [&]<class L>() {
                    if (resource::TableOf<typename L::Resource>().name == r.link) link = &resource::TableOf<typename L::Resource>();
                });
                // Stops before a null pointer is used. The assertion returns from the lambda only,
                // so the rest of this resource goes unchecked while the following resources still
                // run.
                ASSERT_TRUE(link);
                // Both ends of the link are needed: one column leads to this table's rows and the
                // other to the target's, and the link table must hold the two of them.
                EXPECT_TRUE(link->Column(r.column));
                EXPECT_TRUE(link->Column(r.link_column));
            }
        }
        // Searchable columns are given by name too, so a renamed column would show up here.
        for (const std::string& c : table.searchable) EXPECT_TRUE(table.Column(c)) << c;
    });
}

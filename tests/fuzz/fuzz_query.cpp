// The query string and paging: the parameter scan behind Ctx::Query, the
// page and limit parameters, the paging record written as "meta", and a
// list's filters and order.
//
// Properties: nothing crashes and no arithmetic overflows (UBSan); a
// parameter present in the query is found by its decoded name; the paging
// record has page >= 1 (or the page asked for when it is negative) and is
// written as valid JSON; filters accepted bind one value per parameter of
// their statements, which name only the table's own columns (or, through a
// relation, its target's); embeds name the table's relations, at most
// eight, one level deep. The same bytes read as a record and as an array of
// records in binary form (what the database sends for embedded rows) give
// values within them.
#include "platform/http/app.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "tests/fuzz/check.hpp"
#include "platform/core/time.hpp"
#include "app/module/registry.hpp"
#include "utils/listquery/listquery.hpp"
#include "utils/listquery/sql.hpp"
#include "utils/paginator/paginator.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace {

void CheckPaging(const utils::paginator::Pagination& asked, int64_t count) {
    utils::paginator::Pagination p = asked;
    p.Count = count;
    p = utils::paginator::Paging(p);
    std::string out;
    platform::json::Writer w(out);
    utils::paginator::Write(w, p);
    boost::json::value v;
    if (platform::Err e = platform::json::Parse(out, v)) fuzz::Fail("meta is not JSON: " + e.Text(), out);
    fuzz::Check(v.is_object(), "meta is not an object", out);
    // Counts past what a 32-bit page number can count are out of reach: the
    // count comes from a table whose ids are 32-bit.
    if (p.Limit > 0 && count >= 0 && count / p.Limit < std::numeric_limits<int32_t>::max())
        fuzz::Check(p.TotalPage >= 0, "negative page count", out);
}

// A table with a column of every type a list filters on.
struct Probe {
    uint32_t ID = 0;
    std::string Title;
    int32_t TypeId = 0;
    int64_t Views = 0;
    bool IsPublish = false;
    platform::Time PublishedAt, CreatedAt;
};
PLATFORM_RECORD(Probe, (ID, Title, TypeId, Views, IsPublish, PublishedAt, CreatedAt))

void CheckListQuery(std::string_view query) {
    static const utils::listquery::Table table{"probe", platform::pg::Columns<Probe>()};
    const auto& columns = table.columns;
    auto [q, err] = utils::listquery::Read(query, table);
    if (err) {
        fuzz::Check(q.Empty(), "a refused query keeps filters", err.Text());
        return;
    }
    const auto s = utils::listquery::Select(table, q, {});
    // A continued list is not counted; its values also hold the last row's.
    if (!q.selection.continued)
        fuzz::Check(s.count.types.size() == q.values.Size(), "values and parameters differ in number", s.count.sql);
    // A page takes its limit and offset; a continued page has its limit in its text.
    const size_t paging = q.selection.continued ? 0 : 2;
    fuzz::Check(s.page.types.size() == q.values.Size() + paging, "the page lacks its limit (and offset)", s.page.sql);
    const auto known = [&](const std::string& name) {
        for (const auto& c : columns)
            if (c.name == name) return true;
        return false;
    };
    for (const auto& c : q.selection.where)
        if (!c.via) fuzz::Check(known(c.column), "a filter on a column the table lacks", c.column);
    for (const auto& o : q.selection.order) fuzz::Check(known(o.column), "an order by a column the table lacks", o.column);
}

size_t Relations(const std::vector<utils::listquery::Embed>& embeds, int depth) {
    size_t n = 0;
    for (const auto& e : embeds) {
        fuzz::Check(depth < 2, "an embed nested deeper than one level", e.relation->name);
        n += 1 + Relations(e.nested, depth + 1);
    }
    return n;
}

// The query against a table with relations and searchable columns.
void CheckShapedQuery(std::string_view query) {
    const auto& table = app::module::resource::TableOf<app::module::articles::ArticlesResource>();
    auto [q, err] = utils::listquery::Read(query, table);
    if (err) return;
    const auto s = utils::listquery::Select(table, q, {});
    if (!q.selection.continued)
        fuzz::Check(s.count.types.size() == q.values.Size(), "values and parameters differ in number", s.count.sql);
    fuzz::Check(Relations(q.embeds, 0) <= utils::listquery::kMaxEmbeds, "more embeds than allowed", s.page.sql);
    for (const auto& c : q.selection.where) {
        const auto* of = c.via ? c.via->target : &table;
        fuzz::Check(of->Column(c.column) != nullptr, "a filter on a column its table lacks", c.column);
    }
}

// Bytes as the database's binary form of a record and of an array of records.
void CheckRecords(std::string_view bytes) {
    platform::pg::Value v;
    v.data = bytes.data();
    v.size = static_cast<int>(bytes.size());
    const auto within = [&](const platform::pg::Value& x) {
        return x.IsNull() || (x.data >= bytes.data() && x.data + x.size <= bytes.data() + bytes.size());
    };
    v.type = static_cast<unsigned>(platform::pg::Oid::Record);
    for (const auto& f : platform::pg::Fields(v).first) fuzz::Check(within(f), "a field outside its record");
    v.type = static_cast<unsigned>(platform::pg::Oid::RecordArray);
    for (const auto& e : platform::pg::Elements(v).first) fuzz::Check(within(e), "an element outside its array");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    using platform::http::QueryValue;

    const auto limit = QueryValue(query, "limit");
    const auto page = QueryValue(query, "page");
    (void)QueryValue(query, "seconds");
    (void)QueryValue(query, "");

    // Every parameter is found by its decoded name, with the value of the
    // first one so named.
    const auto pairs = platform::http::QueryPairs(query);
    for (size_t i = 0; i < pairs.size() && i < 8; ++i) {
        const auto found = QueryValue(query, pairs[i].first);
        fuzz::Check(found.has_value(), "a parameter is not found by its own name", pairs[i].first);
        size_t first = 0;
        while (pairs[first].first != pairs[i].first) ++first;
        fuzz::Check(*found == pairs[first].second, "the value is not that of the first parameter so named", *found);
    }

    const utils::paginator::Pagination p = utils::paginator::PaginateQuery(limit, page);
    fuzz::Check(p.Page != 0, "page 0 after paging");
    if (page) {
        const auto asked = utils::paginator::ParseInt32(*page);
        if (asked && *asked != 0) fuzz::Check(p.Page == *asked, "page differs from the one asked for", *page);
    }
    for (const int64_t count : {int64_t{0}, int64_t{1}, int64_t{9}, int64_t{10}, int64_t{11}, int64_t{1} << 31,
                                int64_t{1} << 40, std::numeric_limits<int64_t>::max()})
        CheckPaging(p, count);
    CheckListQuery(query);
    CheckShapedQuery(query);
    CheckRecords(query);
    return 0;
}

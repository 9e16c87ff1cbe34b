// The resources' tables as lists read them: their columns, their relations
// (resolved to the tables they name), their searchable columns, and the
// writer of a row as the request shapes it.
#pragma once

#include "app/module/resource/records.hpp"
#include "platform/json/writer.hpp"
#include "platform/pg/record.hpp"
#include "utils/listquery/listquery.hpp"

#include <span>

namespace app::module::resource {

namespace listquery = ::utils::listquery;

// Resolves the relations of every routed resource's table to the tables
// they name (once; app/module/tables.cpp, which reads the registry).
void ResolveTables();

// Writes the related rows `embeds` asks for, one key each, from their
// values (a record, or an array of records, each).
Err WriteEmbeds(platform::json::Writer& w, std::span<const platform::pg::Value> values,
                std::span<const listquery::Embed> embeds);

// A row of R as its own answer writes it, `fields` of its columns only
// (their keys in the row's order), then its embedded rows under their
// relations' names.
template <class R>
Err WriteRow(platform::json::Writer& w, std::span<const platform::pg::Value> values, listquery::FieldMask fields,
             std::span<const listquery::Embed> embeds) {
    Response<R> answer;
    if (Err e = platform::pg::ReadFields(values, fields, answer.row)) return e;
    size_t i = 0, shown = 0;
    w.BeginObject();
    platform::record::ForEachField(answer, [&](const platform::record::Field& f, const auto& member) {
        if ((fields >> i++ & 1) == 0) return;
        w.PlainKey(f.key);
        platform::json::Write(w, member);
        ++shown;
    });
    if (Err e = WriteEmbeds(w, values.subspan(std::min(shown, values.size())), embeds)) return e;
    w.EndObject();
    return Err{};
}

// Writes rows [0, count) of a shaped page (sql.hpp) as a JSON array (null
// when there are none), or, `one`, its first row as an object.
Err WriteShaped(const listquery::Table& table, const platform::pg::Rows& rows, int count, const listquery::ListQuery& shape,
                std::string& out, bool one);

// The same for row `row` alone, as an object.
Err WriteShapedRow(const listquery::Table& table, const platform::pg::Rows& rows, int row,
                   const listquery::ListQuery& shape, std::string& out);

// The table of R before ResolveTables: its relations not set yet.
template <class R>
listquery::Table& UnresolvedTable() {
    static listquery::Table t = [] {
        using Row = typename R::Row;
        static_assert(boost::mp11::mp_size<platform::record::MembersOf<Row>>::value <= 64, "a field mask holds 64 columns");
        listquery::Table table;
        table.name = platform::pg::TableName<Row>();
        table.columns = platform::pg::Columns<Row>();
        for (std::string_view c : SearchableOf<R>()) table.searchable.emplace_back(c);
        table.counted_by = std::string(CountedByOf<R>());
        table.write = &WriteRow<R>;
        return table;
    }();
    return t;
}

// The table of R, its relations resolved.
template <class R>
const listquery::Table& TableOf() {
    [[maybe_unused]] static const bool resolved = (ResolveTables(), true);
    return UnresolvedTable<R>();
}

}  // namespace app::module::resource

// Row records in tables: the SQL of a described record, its parameters, its
// rows and its additive migration, all derived from the record's fields.
#pragma once

#include "platform/core/record.hpp"
#include "platform/pg/counts.hpp"
#include "platform/pg/pg.hpp"

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::pg {

// Column facts derived from a field's type and name.
struct ColumnType {
    std::string_view ddl;  // type in CREATE TABLE
    std::string_view udt;  // type name the catalogue reports
    Oid oid;               // parameter type
    std::string_view default_value;
};

using record::kCreatedAtField;
using record::kIdField;
using record::kUpdatedAtField;

inline bool IsAutoTime(std::string_view field) { return field == kCreatedAtField || field == kUpdatedAtField; }

inline ColumnType ColumnOf(std::string_view field, const uint32_t*) {
    return field == kIdField ? ColumnType{"bigserial", "int8", Oid::Int8, {}} : ColumnType{"bigint", "int8", Oid::Int8, {}};
}
inline ColumnType ColumnOf(std::string_view, const int32_t*) { return {"int4", "int4", Oid::Int4, {}}; }
inline ColumnType ColumnOf(std::string_view, const int64_t*) { return {"int8", "int8", Oid::Int8, {}}; }
inline ColumnType ColumnOf(std::string_view, const std::string*) { return {"varchar", "varchar", Oid::Varchar, {}}; }
inline ColumnType ColumnOf(std::string_view, const bool*) { return {"boolean", "bool", Oid::Bool, {}}; }
inline ColumnType ColumnOf(std::string_view field, const Time*) {
    return IsAutoTime(field) ? ColumnType{"timestamptz", "timestamptz", Oid::Timestamptz, "now()"}
                             : ColumnType{"timestamp", "timestamp", Oid::Timestamp, {}};
}

// ---- values ---------------------------------------------------------------

inline void Bind(Params& p, std::string_view, uint32_t v) { p.Int8(v); }
inline void Bind(Params& p, std::string_view, int32_t v) { p.Int4(v); }
inline void Bind(Params& p, std::string_view, int64_t v) { p.Int8(v); }
inline void Bind(Params& p, std::string_view, const std::string& v) { p.Text(v); }
inline void Bind(Params& p, std::string_view, bool v) { p.Bool(v); }
inline void Bind(Params& p, std::string_view field, const Time& v) { p.Timestamp(v, IsAutoTime(field)); }

inline bool IsEmpty(uint32_t v) { return v == 0; }
inline bool IsEmpty(int32_t v) { return v == 0; }
inline bool IsEmpty(int64_t v) { return v == 0; }
inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(bool v) { return !v; }
inline bool IsEmpty(const Time& v) { return v.IsZero(); }

// Reads a value into a field; a value that does not fit the field is an
// error naming it ("converting column <Field>: ...").
Err Decode(const Value& value, std::string_view field, uint32_t& v);
Err Decode(const Value& value, std::string_view field, int32_t& v);
Err Decode(const Value& value, std::string_view field, int64_t& v);
Err Decode(const Value& value, std::string_view field, std::string& v);
Err Decode(const Value& value, std::string_view field, bool& v);
Err Decode(const Value& value, std::string_view field, Time& v);

// The same for the value at (row, col) of a result.
Err Decode(const Rows& rows, int row, int col, std::string_view field, uint32_t& v);
Err Decode(const Rows& rows, int row, int col, std::string_view field, int32_t& v);
Err Decode(const Rows& rows, int row, int col, std::string_view field, int64_t& v);
Err Decode(const Rows& rows, int row, int col, std::string_view field, std::string& v);
Err Decode(const Rows& rows, int row, int col, std::string_view field, bool& v);
Err Decode(const Rows& rows, int row, int col, std::string_view field, Time& v);

template <class Row>
std::string TableName() {
    return record::SnakeCase(record::RecordTraits<Row>::Name());
}

// Reads row `i` of a result whose columns are all the record's fields in order.
template <class Row>
Err ReadRow(const Rows& rows, int i, Row& out) {
    Err err;
    int col = 0;
    record::ForEachField(out, [&](const record::Field& f, auto& member) {
        if (!err) err = Decode(rows, i, col, f.name, member);
        ++col;
    });
    return err;
}

template <class Row>
bool HasField(std::string_view name) {
    bool found = false;
    record::ForEachFieldType<Row>([&](const record::Field& f, auto*) { found = found || f.name == name; });
    return found;
}

// Reads the fields of `out` whose bit is set in `fields` (bit i for field
// i), in order, from `values`, one value each; the others are left alone.
template <class Row>
Err ReadFields(std::span<const Value> values, uint64_t fields, Row& out) {
    Err err;
    size_t i = 0, at = 0;
    record::ForEachField(out, [&](const record::Field& f, auto& member) {
        if (!err && (fields >> i++ & 1) != 0) {
            err = at < values.size() ? Decode(values[at], f.name, member) : DbError("no value for column " + std::string(f.key));
            ++at;
        }
    });
    return err;
}

// A row's version: the id of the transaction that wrote it last, which
// changes with every write of the row (an int8 as a statement reads it).
inline constexpr std::string_view kRowVersion = "xmin::text::int8";

// The statements of the record pattern, built once per record.
//
// `find` and every `…_row` statement answer with the row's columns and then
// its version; the `…_if` ones write only when the row's version is one of
// those of their last parameter (an int8[]), and answer the same.
template <class Row>
struct TableStatements {
    std::string table, columns;  // the table's name and its columns, quoted, in the record's order
    Statement find, insert, update, remove;
    Statement insert_row, update_row, update_if, remove_row, remove_if;
    // Many rows in one statement: each insert column's values as one array
    // (InsertManyParams); answering the generated columns, or the rows.
    Statement insert_many, insert_many_rows;

    static const TableStatements& Get() {
        static const TableStatements s = Build();
        return s;
    }

    // Sets the columns of `fields` (bit i for field i; never the id or
    // updated_at, which is set to its parameter) of the row with the given
    // id, and answers it; `conditional` as the `…_if` statements. The
    // parameters: PatchParams.
    static Statement Patch(uint64_t fields, bool conditional) {
        const TableStatements& s = Get();
        std::string sets;
        std::vector<Oid> types;
        int n = 0, i = 0;
        record::ForEachFieldType<Row>([&](const record::Field& f, auto* type) {
            const bool set = (fields >> i++ & 1) != 0 && f.name != kIdField && f.name != kUpdatedAtField;
            if (!set) return;
            sets += (sets.empty() ? "" : ",") + Quoted(f.key) + "=$" + std::to_string(++n);
            types.push_back(ColumnOf(f.name, type).oid);
        });
        if (HasField<Row>(kUpdatedAtField)) {
            sets += std::string(sets.empty() ? "" : ",") + "\"updated_at\"=$" + std::to_string(++n);
            types.push_back(Oid::Timestamptz);
        }
        types.push_back(Oid::Int8);
        std::string sql = "UPDATE " + Quoted(s.table) + " SET " + sets + " WHERE \"id\" = $" + std::to_string(++n);
        if (conditional) {
            sql += Versioned(n + 1);
            types.push_back(ArrayOf(Oid::Int8));
        }
        return {s.table + (conditional ? "_patch_if" : "_patch"), sql + s.answer, types, true};
    }

private:
    std::string answer;  // " RETURNING <columns>, <version>"

    // " AND <the row's version> = ANY($n)"
    static std::string Versioned(int n) { return " AND " + std::string(kRowVersion) + " = ANY($" + std::to_string(n) + ")"; }

    static TableStatements Build() {
        const std::string table = TableName<Row>();
        std::string columns, insert_cols, insert_vals, many_vals, sets;
        std::vector<Oid> insert_types, many_types, update_types;
        int n_insert = 0, n_update = 0;
        record::ForEachFieldType<Row>([&](const record::Field& f, auto* type) {
            const ColumnType ct = ColumnOf(f.name, type);
            const std::string col = "\"" + std::string(f.key) + "\"";
            columns += (columns.empty() ? "" : ",") + col;
            if (f.name != kIdField && !IsAutoTime(f.name)) {
                insert_cols += (insert_cols.empty() ? "" : ",") + col;
                insert_vals += (insert_vals.empty() ? "$" : ",$") + std::to_string(++n_insert);
                many_vals += (many_vals.empty() ? "$" : ",$") + std::to_string(n_insert);
                insert_types.push_back(ct.oid);
                many_types.push_back(ArrayOf(ct.oid));
            }
            if (f.name != kUpdatedAtField) {
                // An empty value is sent as NULL and keeps what the column holds.
                sets += (sets.empty() ? "" : ",") + col + "=COALESCE($" + std::to_string(++n_update) + "," + col + ")";
                update_types.push_back(ct.oid);
            }
        });
        const bool stamped = HasField<Row>(kUpdatedAtField);
        if (stamped) {
            sets += ",\"updated_at\"=$" + std::to_string(++n_update);
            update_types.push_back(Oid::Timestamptz);
        }
        update_types.push_back(Oid::Int8);
        std::string returning = "\"id\"";
        if (HasField<Row>(kCreatedAtField)) returning += ",\"created_at\"";
        if (stamped) returning += ",\"updated_at\"";
        std::vector<Oid> update_if_types = update_types, remove_if_types{Oid::Int8, ArrayOf(Oid::Int8)};
        update_if_types.push_back(ArrayOf(Oid::Int8));

        TableStatements s;
        s.table = table;
        s.columns = columns;
        s.answer = " RETURNING " + columns + "," + std::string(kRowVersion);
        const std::string t = Quoted(table);
        const std::string insert = "INSERT INTO " + t + " (" + insert_cols + ") VALUES (" + insert_vals + ")";
        const std::string update = "UPDATE " + t + " SET " + sets + " WHERE \"id\" = $" + std::to_string(n_update + 1);
        const std::string many = "INSERT INTO " + t + " (" + insert_cols + ") SELECT * FROM unnest(" + many_vals + ")";
        s.find = {table + "_find", "SELECT " + columns + "," + std::string(kRowVersion) + " FROM " + t +
                                       " WHERE \"id\" = $1 ORDER BY \"id\" LIMIT 1",
                  {Oid::Int8}};
        s.insert = {table + "_insert", insert + " RETURNING " + returning, insert_types};
        s.update = {table + "_update", update, update_types};
        s.remove = {table + "_delete", "DELETE FROM " + t + " WHERE \"id\" = $1", {Oid::Int8}};
        s.insert_row = {table + "_insert_row", insert + s.answer, insert_types};
        s.update_row = {table + "_update_row", update + s.answer, update_types};
        s.update_if = {table + "_update_if", update + Versioned(n_update + 2) + s.answer, update_if_types};
        s.remove_row = {table + "_delete_row", "DELETE FROM " + t + " WHERE \"id\" = $1" + s.answer, {Oid::Int8}};
        s.remove_if = {table + "_delete_if", "DELETE FROM " + t + " WHERE \"id\" = $1" + Versioned(2) + s.answer,
                       remove_if_types};
        s.insert_many = {table + "_insert_many", many + " RETURNING " + returning, many_types};
        s.insert_many_rows = {table + "_insert_many_rows", many + s.answer, many_types};
        return s;
    }
};

// Parameters of an insert: every column but the generated ones.
template <class Row>
Params InsertParams(const Row& row) {
    Params p;
    record::ForEachField(row, [&](const record::Field& f, const auto& member) {
        if (f.name != kIdField && !IsAutoTime(f.name)) Bind(p, f.name, member);
    });
    return p;
}

// Parameters of an update: every non-empty column, NULL for the empty ones,
// then the update time and the id of the row to change.
template <class Row>
Params UpdateParams(const Row& row, const Time& now, uint32_t id) {
    Params p;
    record::ForEachField(row, [&](const record::Field& f, const auto& member) {
        if (f.name == kUpdatedAtField) return;
        if (IsEmpty(member)) {
            p.Null();
        } else {
            Bind(p, f.name, member);
        }
    });
    if (HasField<Row>(kUpdatedAtField)) p.Timestamp(now, true);
    p.Int8(id);
    return p;
}

// Parameters of a patch (TableStatements::Patch): the columns of `fields`,
// empty ones included, then the update time and the id of the row.
template <class Row>
Params PatchParams(const Row& row, uint64_t fields, const Time& now, uint32_t id) {
    Params p;
    size_t i = 0;
    record::ForEachField(row, [&](const record::Field& f, const auto& member) {
        if ((fields >> i++ & 1) != 0 && f.name != kIdField && f.name != kUpdatedAtField) Bind(p, f.name, member);
    });
    if (HasField<Row>(kUpdatedAtField)) p.Timestamp(now, true);
    p.Int8(id);
    return p;
}

// Parameters of an insert of many rows: each insert column's values, in
// the rows' order, as one array.
template <class Row>
Params InsertManyParams(std::span<const Row> rows) {
    std::vector<Params> columns;
    std::vector<Oid> types;
    record::ForEachFieldType<Row>([&](const record::Field& f, auto* type) {
        if (f.name == kIdField || IsAutoTime(f.name)) return;
        columns.emplace_back();
        types.push_back(ColumnOf(f.name, type).oid);
    });
    for (const Row& row : rows) {
        size_t c = 0;
        record::ForEachField(row, [&](const record::Field& f, const auto& member) {
            if (f.name != kIdField && !IsAutoTime(f.name)) Bind(columns[c++], f.name, member);
        });
    }
    Params p;
    for (size_t c = 0; c < columns.size(); ++c) p.Array(types[c], columns[c]);
    return p;
}

// The parameter of a row's versions (the last of a `…_if` statement's).
inline void AppendVersions(Params& p, std::span<const int64_t> versions) {
    Params items;
    for (int64_t v : versions) items.Int8(v);
    p.Array(Oid::Int8, items);
}

// ---- migration --------------------------------------------------------------

struct ColumnSpec {
    std::string name;
    ColumnType type;
};

template <class Row>
std::vector<ColumnSpec> Columns() {
    std::vector<ColumnSpec> cols;
    record::ForEachFieldType<Row>([&](const record::Field& f, auto* type) {
        cols.push_back(ColumnSpec{std::string(f.key), ColumnOf(f.name, type)});
    });
    return cols;
}

// A schema change as one block that first waits for every other migration
// (a transaction-level advisory lock): `body` is PL/pgSQL, `declare` its
// variables, if any.
std::string Serialised(std::string_view body, std::string_view declare = {});

// Creates the table, adds missing columns and changes columns of another
// type; drops nothing.
asio::awaitable<Err> MigrateTable(Pool& pool, std::string table, std::vector<ColumnSpec> columns);

template <class Row>
asio::awaitable<Err> Migrate(Pool& pool) {
    co_return co_await MigrateTable(pool, TableName<Row>(), Columns<Row>());
}

// Creates the index "<table>_<column>_…_idx" on the columns (comma-separated,
// the caller's own names) unless it exists.
asio::awaitable<Err> CreateIndex(Pool& pool, std::string table, std::string_view columns);

}  // namespace platform::pg

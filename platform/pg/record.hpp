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

// The statements of the record pattern, built once per record.
template <class Row>
struct TableStatements {
    std::string table, columns;  // the table's name and its columns, quoted, in the record's order
    Statement find, insert, update, remove;

    static const TableStatements& Get() {
        static const TableStatements s = Build();
        return s;
    }

private:
    static TableStatements Build() {
        const std::string table = TableName<Row>();
        std::string columns, insert_cols, insert_vals, sets;
        std::vector<Oid> insert_types, update_types;
        int n_insert = 0, n_update = 0;
        record::ForEachFieldType<Row>([&](const record::Field& f, auto* type) {
            const ColumnType ct = ColumnOf(f.name, type);
            const std::string col = "\"" + std::string(f.key) + "\"";
            columns += (columns.empty() ? "" : ",") + col;
            if (f.name != kIdField && !IsAutoTime(f.name)) {
                insert_cols += (insert_cols.empty() ? "" : ",") + col;
                insert_vals += (insert_vals.empty() ? "$" : ",$") + std::to_string(++n_insert);
                insert_types.push_back(ct.oid);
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

        TableStatements s;
        s.table = table;
        s.columns = columns;
        s.find = {table + "_find", "SELECT " + columns + " FROM \"" + table + "\" WHERE \"id\" = $1 ORDER BY \"id\" LIMIT 1",
                  {Oid::Int8}};
        s.insert = {table + "_insert",
                    "INSERT INTO \"" + table + "\" (" + insert_cols + ") VALUES (" + insert_vals + ") RETURNING " + returning,
                    insert_types};
        s.update = {table + "_update",
                    "UPDATE \"" + table + "\" SET " + sets + " WHERE \"id\" = $" + std::to_string(n_update + 1), update_types};
        s.remove = {table + "_delete", "DELETE FROM \"" + table + "\" WHERE \"id\" = $1", {Oid::Int8}};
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

/*
 * Turns values of a query's result into record fields, and brings tables in line with a record's
 * columns. A read by row and column checks its position first, then goes through the same
 * conversion as a single value, so both give errors that name the field. The migration reads the
 * catalogue once and sends one block for each difference, under a lock shared by the migrating
 * processes. It stops at the first error; changes already made stay, and a later run starts from
 * what the catalogue then shows.
 */
#include "platform/pg/record.hpp"

#include "platform/core/text.hpp"

#include <limits>

namespace platform::pg {

namespace {

// A value that cannot be read into the field it belongs to (a column whose
// type was changed behind the service's back).
Err Converting(std::string_view field, const Err& err) {
    // No error passes through as success, so the decoders can wrap the outcome of a Read without
    // testing it.
    return err ? Err(DbError("converting column " + std::string(field) + ": " + err.Text())) : Err{};
}

}  // namespace

// The column is a bigint, so the value is read as 64 bits and checked before it is narrowed:
// 4294967295 fits, while 4294967296 and -1 are errors that leave v as it was.
Err Decode(const Value& value, std::string_view field, uint32_t& v) {
    int64_t x = 0;
    if (Err e = Read(value, x)) return Converting(field, e);
    if (x < 0 || x > std::numeric_limits<uint32_t>::max()) {
        return DbError("converting column " + std::string(field) + ": value " + std::to_string(x) +
                       " is out of range for uint32");
    }
    v = static_cast<uint32_t>(x);
    return {};
}

Err Decode(const Value& value, std::string_view field, int32_t& v) { return Converting(field, Read(value, v)); }
Err Decode(const Value& value, std::string_view field, int64_t& v) { return Converting(field, Read(value, v)); }
Err Decode(const Value& value, std::string_view field, std::string& v) { return Converting(field, Read(value, v)); }
Err Decode(const Value& value, std::string_view field, bool& v) { return Converting(field, Read(value, v)); }
// The flag tells created_at and updated_at, which are timestamptz columns, from other times, which
// are plain timestamps; Bind makes the same choice when writing.
Err Decode(const Value& value, std::string_view field, Time& v) {
    return Converting(field, Read(value, v, IsAutoTime(field)));
}

namespace {

// The bounds are checked before At is called, so an empty result gives an error ("no value at row
// 0, column 0") instead of a read past its end.
template <class T>
Err DecodeAt(const Rows& rows, int row, int col, std::string_view field, T& v) {
    if (row < 0 || row >= rows.Count() || col < 0 || col >= rows.Columns()) {
        return Converting(field, DbError("no value at row " + std::to_string(row) + ", column " + std::to_string(col)));
    }
    return Decode(rows.At(row, col), field, v);
}

}  // namespace

Err Decode(const Rows& rows, int row, int col, std::string_view field, uint32_t& v) { return DecodeAt(rows, row, col, field, v); }
Err Decode(const Rows& rows, int row, int col, std::string_view field, int32_t& v) { return DecodeAt(rows, row, col, field, v); }
Err Decode(const Rows& rows, int row, int col, std::string_view field, int64_t& v) { return DecodeAt(rows, row, col, field, v); }
Err Decode(const Rows& rows, int row, int col, std::string_view field, std::string& v) { return DecodeAt(rows, row, col, field, v); }
Err Decode(const Rows& rows, int row, int col, std::string_view field, bool& v) { return DecodeAt(rows, row, col, field, v); }
Err Decode(const Rows& rows, int row, int col, std::string_view field, Time& v) { return DecodeAt(rows, row, col, field, v); }

// Migrations run by several processes at once (prefork children, instances
// started together) take turns: each schema change takes this advisory lock
// in its own transaction first. Each change is also written to do nothing
// when another migration made it since the catalogue was read.
constexpr int64_t kMigrationLock = 0x706f7274616c6d67;  // any fixed number, the same in every process

// The lock is held until the block's transaction ends, so the change is committed before the next
// migration goes on. The body's last statement comes without a semicolon, as one is added here,
// and the body must not contain the $migrate$ tag that closes the quoting.
std::string Serialised(std::string_view body, std::string_view declare) {
    std::string block = "DO $migrate$";
    if (!declare.empty()) block += "DECLARE " + std::string(declare) + " ";
    return block + "BEGIN PERFORM pg_advisory_xact_lock(" + std::to_string(kMigrationLock) + "); " + std::string(body) +
           "; END$migrate$";
}

// The name and columns are taken by value because they are used again after each co_await.
asio::awaitable<Err> MigrateTable(Pool& pool, std::string table, std::vector<ColumnSpec> columns) {
    // Types without a length limit have a NULL length in the catalogue; coalesce makes it 0, which
    // the comparison of types below counts on.
    static const Statement kColumns{
        "catalog_columns",
        "SELECT column_name::text, udt_name::text, coalesce(character_maximum_length, 0)::int8 "
        "FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = $1",
        {Oid::Text}};
    Params p;
    p.Text(table);
    auto [rows, err] = co_await pool.Exec(kColumns, std::move(p));
    if (err) co_return err;

    const std::string quoted = "\"" + table + "\"";
    // No columns found means no table. Should another process create it after this read, IF NOT
    // EXISTS makes the statement do nothing.
    if (rows.Count() == 0) {
        std::string ddl = "CREATE TABLE IF NOT EXISTS " + quoted + " (";
        for (size_t i = 0; i < columns.size(); ++i) {
            const auto& c = columns[i];
            ddl += (i ? "," : "") + ("\"" + c.name + "\" ") + std::string(c.type.ddl);
            // Inserts leave out the created and updated times, so this default is what fills them.
            if (!c.type.default_value.empty()) ddl += " DEFAULT " + std::string(c.type.default_value);
        }
        // The key is fixed, so the record must have a column named id.
        ddl += ",PRIMARY KEY (\"id\"))";
        auto [r, e] = co_await pool.Query(Serialised(ddl));
        co_return e;
    }

    // Goes through the record's columns, not the table's: a column that only the table has is
    // never touched.
    for (const auto& c : columns) {
        int found = -1;
        for (int i = 0; i < rows.Count(); ++i)
            if (rows.Text(i, 0) == c.name) found = i;
        const std::string col = "\"" + c.name + "\"";
        if (found < 0) {
            // Rows already in the table get the default in the new column, or NULL where there is
            // none.
            std::string ddl = "ALTER TABLE " + quoted + " ADD COLUMN IF NOT EXISTS " + col + " " + std::string(c.type.ddl);
            if (!c.type.default_value.empty()) ddl += " DEFAULT " + std::string(c.type.default_value);
            auto [r, e] = co_await pool.Query(Serialised(ddl));
            if (e) co_return e;
            continue;
        }
        // A length limit counts as a difference: varchar(255) has the right type name but length
        // 255, so it is changed to plain varchar.
        const bool same = rows.Text(found, 1) == c.type.udt && rows.Int8(found, 2) == 0;
        if (!same) {
            // A serial key keeps its sequence: only its type changes.
            const std::string type = c.type.ddl == "bigserial" ? "bigint" : std::string(c.type.ddl);
            // USING casts the stored values; one that cannot be cast fails the statement, and the
            // migration ends with that error.
            auto [r, e] = co_await pool.Query(
                Serialised("ALTER TABLE " + quoted + " ALTER COLUMN " + col + " TYPE " + type + " USING " + col + "::" + type));
            if (e) co_return e;
        }
    }
    co_return Err{};
}

// The columns are a view, read when the coroutine runs, so the caller's text must last until then.
// For table "orders" and "user_id,created_at" the index is orders_user_id_created_at_idx.
asio::awaitable<Err> CreateIndex(Pool& pool, std::string table, std::string_view columns) {
    std::string name = table, list;
    for (std::string_view column : Split(columns, ',')) {
        name += "_" + std::string(column);
        list += (list.empty() ? "\"" : ",\"") + std::string(column) + "\"";
    }
    // Existence goes by name alone: an index that already has this name is kept, whatever it
    // covers.
    auto [r, e] = co_await pool.Query(Serialised("CREATE INDEX IF NOT EXISTS \"" + name + "_idx\" ON \"" + table + "\" (" + list + ")"));
    co_return e;
}

}  // namespace platform::pg

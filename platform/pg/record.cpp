#include "platform/pg/record.hpp"

#include <limits>

namespace platform::pg {

Err Decode(const Rows& rows, int row, int col, std::string_view field, uint32_t& v) {
    const int64_t x = rows.Int8(row, col);
    if (x < 0 || x > std::numeric_limits<uint32_t>::max()) {
        return DbError("converting column " + std::string(field) + ": value " + std::to_string(x) +
                       " is out of range for uint32");
    }
    v = static_cast<uint32_t>(x);
    return {};
}

Err Decode(const Rows& rows, int row, int col, std::string_view, int32_t& v) {
    v = rows.Int4(row, col);
    return {};
}

Err Decode(const Rows& rows, int row, int col, std::string_view, int64_t& v) {
    v = rows.Int8(row, col);
    return {};
}

Err Decode(const Rows& rows, int row, int col, std::string_view, std::string& v) {
    if (rows.IsNull(row, col)) {
        v.clear();
    } else {
        v.assign(rows.Text(row, col));
    }
    return {};
}

Err Decode(const Rows& rows, int row, int col, std::string_view, bool& v) {
    v = rows.Bool(row, col);
    return {};
}

Err Decode(const Rows& rows, int row, int col, std::string_view field, Time& v) {
    v = rows.Timestamp(row, col, IsAutoTime(field));
    return {};
}

asio::awaitable<Err> MigrateTable(Pool& pool, std::string table, std::vector<ColumnSpec> columns) {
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
    if (rows.Count() == 0) {
        std::string ddl = "CREATE TABLE " + quoted + " (";
        for (size_t i = 0; i < columns.size(); ++i) {
            const auto& c = columns[i];
            ddl += (i ? "," : "") + ("\"" + c.name + "\" ") + std::string(c.type.ddl);
            if (!c.type.default_value.empty()) ddl += " DEFAULT " + std::string(c.type.default_value);
        }
        ddl += ",PRIMARY KEY (\"id\"))";
        auto [r, e] = co_await pool.Query(ddl);
        co_return e;
    }

    for (const auto& c : columns) {
        int found = -1;
        for (int i = 0; i < rows.Count(); ++i)
            if (rows.Text(i, 0) == c.name) found = i;
        const std::string col = "\"" + c.name + "\"";
        if (found < 0) {
            std::string ddl = "ALTER TABLE " + quoted + " ADD COLUMN " + col + " " + std::string(c.type.ddl);
            if (!c.type.default_value.empty()) ddl += " DEFAULT " + std::string(c.type.default_value);
            auto [r, e] = co_await pool.Query(ddl);
            if (e) co_return e;
            continue;
        }
        const bool same = rows.Text(found, 1) == c.type.udt && rows.Int8(found, 2) == 0;
        if (!same) {
            // A serial key keeps its sequence: only its type changes.
            const std::string type = c.type.ddl == "bigserial" ? "bigint" : std::string(c.type.ddl);
            auto [r, e] = co_await pool.Query("ALTER TABLE " + quoted + " ALTER COLUMN " + col + " TYPE " + type +
                                              " USING " + col + "::" + type);
            if (e) co_return e;
        }
    }
    co_return Err{};
}

}  // namespace platform::pg

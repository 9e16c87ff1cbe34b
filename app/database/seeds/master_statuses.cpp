/*
 * Fills the master_statuses table with a fixed list of rows; SeedModels awaits Count first and
 * goes on to Seed unless rows are found.
 */
#include "app/database/seeds/master_statuses.hpp"

#include "platform/pg/record.hpp"

namespace app::database::seeds {

using platform::pg::Oid;

const std::vector<entity::MasterStatuses> masterStatuses = {
    {1, "Waiting", true},
    {2, "Active", true},
    {3, "Inactive", true},
};

asio::awaitable<std::pair<int64_t, platform::Err>> MasterStatusesSeeder::Count(platform::pg::Pool& db) {
    static const platform::pg::Statement kCount{"master_statuses_seed_count", "SELECT count(*) FROM \"master_statuses\"", {}};
    auto [rows, err] = co_await db.Exec(kCount, {});
    // The zero here is no row count, so a caller has to look at the error first.
    if (err) co_return std::pair<int64_t, platform::Err>{0, err};
    co_return std::pair<int64_t, platform::Err>{rows.Int8(0, 0), {}};
}

asio::awaitable<platform::Err> MasterStatusesSeeder::Seed(platform::pg::Pool& db) {
    // The ids are given, so the table's sequence is not advanced.
    static const platform::pg::Statement kInsert{
        "master_statuses_seed", "INSERT INTO \"master_statuses\" (\"id\",\"name\",\"is_active\") VALUES ($1,$2,$3)",
        {Oid::Int8, Oid::Varchar, Oid::Bool}};
    for (const auto& row : masterStatuses) {
        // Values are bound by position: this order has to match $1 to $3 and the type list in
        // kInsert, so a new column touches all of them.
        platform::pg::Params p;
        p.Int8(row.ID);
        p.Text(row.Name);
        p.Bool(row.IsActive);
        auto [rows, err] = co_await db.Exec(kInsert, std::move(p));
        if (err) co_return err;
    }
    co_return platform::Err{};
}

}  // namespace app::database::seeds

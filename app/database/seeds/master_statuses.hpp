// Reference rows of master_statuses: 1 Waiting, 2 Active, 3 Inactive.
#pragma once

#include "app/database/database.hpp"
#include "app/database/entity/entities.hpp"

#include <vector>

namespace app::database::seeds {

// Built at run time in the .cpp file, so another file's static initialiser must not read it.
extern const std::vector<entity::MasterStatuses> masterStatuses;

// Holds no state; the pool comes with each call.
class MasterStatusesSeeder final : public Seeder {
public:
    asio::awaitable<std::pair<int64_t, platform::Err>> Count(platform::pg::Pool& db) override;
    asio::awaitable<platform::Err> Seed(platform::pg::Pool& db) override;
};

}  // namespace app::database::seeds

// The database holder: the one connection pool of the process and the
// start-up duties around it (connect, migrate, seed) and the shutdown.
// None of them ends the process: each logs its outcome and start-up goes on.
#pragma once

#include "config/config/config.hpp"
#include "config/logger/logger.hpp"
#include "platform/core/runtime.hpp"
#include "platform/pg/pg.hpp"
#include "platform/pg/replicas.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace app::database {

namespace asio = boost::asio;

// Inserts a table's reference rows when the table is empty.
class Seeder {
public:
    virtual ~Seeder() = default;
    virtual asio::awaitable<std::pair<int64_t, platform::Err>> Count(platform::pg::Pool& db) = 0;
    virtual asio::awaitable<platform::Err> Seed(platform::pg::Pool& db) = 0;
};

class Database {
public:
    Database(const config::Config& cfg, config::logger::Logger log, platform::Runtime& runtime);
    ~Database();

    // The pool, or null before ConnectDatabase (and when the connection
    // string could not be read). Safe to call from any thread.
    platform::pg::Pool* DB() const { return db_.load(std::memory_order_acquire); }

    // Where a request's reads go: with standbys, one that has replayed
    // `after` (the position a client's token names) or, without it, one
    // within the lag bound, else the primary; none before ConnectDatabase.
    std::optional<platform::pg::Reader> Reads(std::optional<platform::pg::Lsn> after = std::nullopt) const;
    // The standbys, or null without them.
    platform::pg::Replicas* Replicas() const { return replicas_.get(); }

    void ConnectDatabase();
    void MigrateModels();
    void SeedModels(const std::vector<Seeder*>& seeders);
    void ShutdownDatabase();

    config::logger::Logger Log;
    const config::Config& Cfg;

private:
    // Opens every connection of every worker at once; the first failure.
    platform::Err FillAll(platform::pg::Pool& pool);
    // While the counts are kept, folds their deltas now and then (on the
    // first worker) and frees their space (on the last) until the shutdown.
    void KeepFolding();

    // Pools of the standbys, and the watch of their positions.
    void ConnectStandbys(platform::pg::Options options);

    platform::Runtime& runtime_;
    std::shared_ptr<platform::pg::Pool> pool_;
    std::shared_ptr<std::atomic<bool>> folding_;
    std::shared_ptr<platform::pg::Replicas> replicas_;
    std::shared_ptr<std::atomic<bool>> watching_;
    std::atomic<platform::pg::Pool*> db_{nullptr};
};

Database NewDatabase(const config::Config& cfg, config::logger::Logger log, platform::Runtime& runtime);

// The error of an operation that finds no pool.
platform::Err NotConnected();

}  // namespace app::database

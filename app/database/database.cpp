#include "app/database/database.hpp"

#include "app/database/entity/entities.hpp"
#include "app/module/registry.hpp"
#include "platform/pg/counts.hpp"
#include "platform/pg/record.hpp"
#include "platform/pg/replicas.hpp"
#include "platform/pg/search.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace app::database {

namespace {

// Runs a start-up duty on the first worker and waits for it.
template <class T>
T RunOnWorker(platform::Runtime& rt, asio::awaitable<T> work) {
    return asio::co_spawn(rt.Context(0), std::move(work), asio::use_future).get();
}

// Each worker's share of `total` connections (those for statements, or
// those for whole lists), at least one. A prefork child runs one worker and
// there is one child per worker of the count, as there are that many worker
// threads without prefork: either way the workers share them out.
size_t ConnectionsPerWorker(const config::Config& cfg, int64_t total) {
    const auto workers = static_cast<int64_t>(config::Workers(cfg).count);
    return static_cast<size_t>(std::max<int64_t>(1, total / workers));
}

// The routed tables' row counts: kept by the database, or counted by each
// list (their triggers dropped, so that writes do not pay for them); with
// `changes` ([caching] on) their change counts too, which the API's
// validators are made of.
asio::awaitable<platform::Err> MigrateCounts(platform::pg::Pool& pool, bool kept, bool changes) {
    if (platform::Err err = co_await platform::pg::PrepareCounts(pool)) co_return err;
    std::vector<std::pair<std::string, std::string>> tables;
    module::resource::ForEach(module::RoutedResources{}, [&]<class E>() {
        const auto& t = module::resource::TableOf<typename E::Resource>();
        tables.emplace_back(t.name, t.counted_by);
    });
    for (auto& [table, by] : tables) {
        std::string column(by);
        platform::Err err;
        if (kept) {
            err = co_await platform::pg::KeepCounts(pool, std::move(table), std::move(column), changes);
        } else {
            err = co_await platform::pg::StopCounts(pool, std::move(table));
        }
        if (err) co_return err;
    }
    co_return platform::Err{};
}

// The indexes the relations are read through, beyond those the resources
// name: the column of a to-many relation's target that names the row, and
// a link table's columns, each way (the rows of one side in the other's order).
std::vector<std::pair<std::string, std::string>> RelationIndexes() {
    std::vector<std::pair<std::string, std::string>> out;
    module::resource::ForEach(module::RoutedResources{}, [&]<class E>() {
        for (const auto& r : module::resource::TableOf<typename E::Resource>().relations) {
            using Kind = utils::listquery::RelationKind;
            if (r.kind == Kind::ToMany) out.emplace_back(r.target->name, r.column);
            if (r.kind == Kind::Through) {
                out.emplace_back(r.link, r.column + "," + r.link_column);
                out.emplace_back(r.link, r.link_column + "," + r.column);
            }
        }
    });
    // An index whose columns lead another's is served by that one.
    std::erase_if(out, [&](const auto& index) {
        return std::any_of(out.begin(), out.end(), [&](const auto& other) {
            return other.first == index.first && other.second.size() > index.second.size() &&
                   other.second.starts_with(index.second + ",");
        });
    });
    return out;
}

// The documents of the searchable tables, in the configured language.
asio::awaitable<platform::Err> MigrateSearch(platform::pg::Pool& pool, std::string language) {
    std::vector<std::pair<std::string, std::vector<std::string>>> tables;
    module::resource::ForEach(module::RoutedResources{}, [&]<class E>() {
        const auto& t = module::resource::TableOf<typename E::Resource>();
        if (!t.searchable.empty()) tables.emplace_back(t.name, t.searchable);
    });
    for (auto& [table, columns] : tables) {
        if (platform::Err err = co_await platform::pg::KeepSearch(pool, table, columns, language)) co_return err;
    }
    co_return platform::Err{};
}

asio::awaitable<platform::Err> MigrateAll(platform::pg::Pool& pool, bool kept_counts, bool changes, std::string language) {
    using Step = asio::awaitable<platform::Err> (*)(platform::pg::Pool&);
    std::vector<Step> steps;
    module::ForEachMigratedRow([&]<class Row>() { steps.push_back(&platform::pg::Migrate<Row>); });
    // In order; the first failure stops the rest.
    for (Step step : steps) {
        if (platform::Err err = co_await step(pool)) co_return err;
    }
    // Then the indexes the resources name.
    std::vector<std::pair<std::string, std::string_view>> indexes;
    module::resource::ForEach(module::RoutedResources{}, [&]<class E>() {
        for (std::string_view columns : module::resource::IndexesOf<typename E::Resource>())
            indexes.emplace_back(platform::pg::TableName<typename E::Row>(), columns);
    });
    for (auto& [table, columns] : indexes) {
        if (platform::Err err = co_await platform::pg::CreateIndex(pool, std::move(table), columns)) co_return err;
    }
    for (auto& [table, columns] : RelationIndexes()) {
        if (platform::Err err = co_await platform::pg::CreateIndex(pool, std::move(table), columns)) co_return err;
    }
    if (platform::Err err = co_await MigrateSearch(pool, std::move(language))) co_return err;
    co_return co_await MigrateCounts(pool, kept_counts, changes);
}

// How often the deltas of the kept counts are folded, and their space freed:
// a count reads the deltas not folded yet. While much is written, a fold
// that moved many deltas is followed by the next one sooner, so that the
// deltas a count reads stay a few hundred whatever the rate of writes.
constexpr auto kFoldEvery = std::chrono::milliseconds(50);
constexpr auto kFoldAgain = std::chrono::milliseconds(10);
constexpr int64_t kManyDeltas = 128;
constexpr auto kVacuumEvery = std::chrono::milliseconds(500);

using Pause = std::chrono::milliseconds;

// One fold; how long to wait for the next (none: it failed).
asio::awaitable<std::optional<Pause>> FoldOnce(platform::pg::Pool& pool) {
    auto [moved, err] = co_await platform::pg::FoldCounts(pool);
    std::optional<Pause> next;
    if (!err) next = moved >= kManyDeltas ? kFoldAgain : kFoldEvery;
    co_return next;
}

asio::awaitable<std::optional<Pause>> VacuumOnce(platform::pg::Pool& pool) {
    platform::Err err = co_await platform::pg::VacuumCounts(pool);
    std::optional<Pause> next;
    if (!err) next = kVacuumEvery;
    co_return next;
}

// Runs a duty of the kept counts until the shutdown, each time after the
// pause the last one asked for; quietly nothing while the database has no
// counts (not migrated yet). The pool is not held: it goes with the
// database before the workers' contexts, whose timers its connections use,
// while this frame may stay until its own context goes.
asio::awaitable<void> Repeat(std::weak_ptr<platform::pg::Pool> held, std::shared_ptr<std::atomic<bool>> on,
                             asio::awaitable<std::optional<Pause>> (*duty)(platform::pg::Pool&), Pause first) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool counted = false;  // the last time went through
    for (Pause pause = first; on->load();) {
        timer.expires_after(pause);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        platform::pg::Pool* pool = held.lock().get();  // alive while the workers run
        if (!on->load() || !pool) break;
        pause = first;
        if (!counted) {
            auto [rows, err] = co_await pool->Query(
                "SELECT to_regproc('portal_counts.fold') IS NOT NULL AND to_regclass('portal_counts.deltas') IS NOT NULL");
            if (err || rows.Text(0, 0) != "t") continue;  // plain SQL answers in text
        }
        const std::optional<Pause> next = co_await duty(*pool);
        counted = next.has_value();
        pause = next.value_or(first);
    }
}

}  // namespace

platform::Err NotConnected() { return platform::pg::DbError("sql: database is not connected"); }

Database::Database(const config::Config& cfg, config::logger::Logger log, platform::Runtime& runtime)
    : Log(std::move(log)), Cfg(cfg), runtime_(runtime) {}

Database::~Database() = default;

Database NewDatabase(const config::Config& cfg, config::logger::Logger log, platform::Runtime& runtime) {
    return Database(cfg, std::move(log), runtime);
}

void Database::ConnectDatabase() {
    platform::pg::Options options;
    options.statement_timeout = std::chrono::seconds(std::max<int64_t>(0, Cfg.DB.Postgres.StatementTimeout));
    options.connections_per_worker = ConnectionsPerWorker(Cfg, Cfg.DB.Postgres.MaxConnections);
    options.statement_cache = static_cast<size_t>(std::max<int64_t>(1, Cfg.DB.Postgres.StatementCache));
    options.reconnect_wait = std::chrono::seconds(std::max<int64_t>(0, Cfg.DB.Postgres.ReconnectWait));
    options.reconnect_backoff = std::chrono::milliseconds(Cfg.DB.Postgres.ReconnectBackoffMs);
    options.reconnect_backoff_max = std::chrono::milliseconds(Cfg.DB.Postgres.ReconnectBackoffMaxMs);
    options.stream_connections = ConnectionsPerWorker(Cfg, Cfg.DB.Postgres.StreamConnections);
    auto [pool, err] = platform::pg::Pool::Open(Cfg.DB.Postgres.DSN, &runtime_, options);
    if (!err) {
        pool_ = pool;
        db_.store(pool_.get(), std::memory_order_release);
    }
    // Every connection opens now (every worker's at once), so the first
    // requests never wait for one.
    if (!err) err = FillAll(*pool_);
    if (err) {
        Log.Error().Err(err).Msg("An unknown error occurred when to connect the database!");
    } else {
        Log.Info().Msg("Connected the database succesfully!");
    }
    if (pool_ && Cfg.DB.Postgres.Counts == "kept") KeepFolding();
    if (pool_ && !Cfg.DB.Postgres.Standbys.empty()) ConnectStandbys(options);
}

void Database::ConnectStandbys(platform::pg::Options options) {
    options.connections_per_worker = ConnectionsPerWorker(Cfg, Cfg.DB.Postgres.StandbyMaxConnections);
    std::vector<platform::pg::Replicas::Standby> standbys;
    for (const std::string& dsn : Cfg.DB.Postgres.Standbys) {
        auto [pool, err] = platform::pg::Pool::Open(dsn, &runtime_, options);
        if (err) {
            Log.Error().Err(err).Msg("a standby's connection string does not read; reads go to the others");
            continue;
        }
        standbys.push_back({pool->Where(), pool});
    }
    if (standbys.empty()) return;
    platform::pg::ReplicaOptions replica_options;
    replica_options.max_lag = std::chrono::milliseconds(Cfg.DB.Postgres.StandbyMaxLagMs);
    replica_options.poll = std::chrono::milliseconds(Cfg.DB.Postgres.StandbyPollMs);
    replica_options.primary_reads = Cfg.DB.Postgres.PrimaryReads;
    const config::logger::Logger log = Log;
    replicas_ = std::make_shared<platform::pg::Replicas>(
        runtime_, pool_, std::move(standbys), replica_options, [log](const std::string& standby, bool in, std::string_view why) {
            if (in) {
                log.Info().Str("standby", standby).Msg("a standby takes reads");
            } else {
                log.Warn().Str("standby", standby).Str("why", why).Msg("a standby takes no reads");
            }
        });
    watching_ = std::make_shared<std::atomic<bool>>(true);
    asio::co_spawn(runtime_.Context(0), platform::pg::Replicas::Watch(replicas_, watching_), asio::detached);
}

std::optional<platform::pg::Reader> Database::Reads(std::optional<platform::pg::Lsn> after) const {
    platform::pg::Pool* primary = DB();
    if (!primary) return std::nullopt;
    if (!replicas_) return platform::pg::Reader(*primary);
    return replicas_->Reads(after);
}

void Database::KeepFolding() {
    folding_ = std::make_shared<std::atomic<bool>>(true);
    // On workers of their own where there are several: a vacuum that takes
    // long (an old snapshot makes it read every page in vain) holds no fold
    // back.
    asio::co_spawn(runtime_.Context(0), Repeat(pool_, folding_, &FoldOnce, kFoldEvery), asio::detached);
    asio::co_spawn(runtime_.Context(runtime_.Size() - 1), Repeat(pool_, folding_, &VacuumOnce, kVacuumEvery), asio::detached);
}

platform::Err Database::FillAll(platform::pg::Pool& pool) {
    std::vector<std::future<platform::Err>> fills;
    for (size_t w = 0; w < runtime_.Size(); ++w) fills.push_back(asio::co_spawn(runtime_.Context(w), pool.Fill(), asio::use_future));
    platform::Err err;
    for (auto& f : fills) {
        platform::Err e = f.get();
        if (!err) err = std::move(e);
    }
    return err;
}

void Database::MigrateModels() {
    platform::Err err = NotConnected();
    if (auto* db = DB()) {
        err = RunOnWorker(runtime_, MigrateAll(*db, Cfg.DB.Postgres.Counts == "kept", Cfg.Caching.Enable, Cfg.Search.Language));
    }
    if (err) {
        Log.Error().Err(err).Msg("An unknown error occurred when to migrate the database!");
    } else {
        Log.Info().Msg("Migrate the database entity succesfully!");
    }
}

void Database::SeedModels(const std::vector<Seeder*>& seeders) {
    auto* db = DB();
    for (Seeder* seeder : seeders) {
        int64_t count = 0;
        platform::Err err = NotConnected();
        if (db) std::tie(count, err) = RunOnWorker(runtime_, seeder->Count(*db));
        if (err) {
            Log.Error().Err(err).Msg("An unknown error occurred when to seed the database!");
            count = 0;
        }
        if (count != 0) {
            Log.Info().Msg("Database is already seeded!");
            continue;
        }
        err = db ? RunOnWorker(runtime_, seeder->Seed(*db)) : NotConnected();
        if (err) {
            Log.Error().Err(err).Msg("An unknown error occurred when to seed the database!");
        } else {
            Log.Info().Msg("Seeded the database successfully!");
        }
    }
    Log.Info().Msg("Seeded the database succesfully!");
}

void Database::ShutdownDatabase() {
    auto* db = DB();
    if (!db) {
        Log.Error().Err(NotConnected()).Msg("An unknown error occurred when to shutdown the database!");
        return;
    }
    Log.Info().Msg("Shutdown the database succesfully!");
    if (folding_) folding_->store(false);
    if (watching_) watching_->store(false);
    db->Close();
    if (replicas_) replicas_->Close();
}

}  // namespace app::database

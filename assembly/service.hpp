// The service assembled from its components, and its start and stop: the
// start step (middleware, routes, banner, listening, database, switches,
// migration, seeding) and the stop step (server, database, farewell).
#pragma once

#include "app/database/database.hpp"
#include "app/middleware/middleware.hpp"
#include "app/router/api.hpp"
#include "assembly/command_line.hpp"
#include "config/config/config.hpp"
#include "config/config/minio.hpp"
#include "config/logger/logger.hpp"
#include "platform/core/prefork.hpp"
#include "platform/core/runtime.hpp"
#include "platform/http/app.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace assembly {

// The whole service as the entry point assembles it; also used by tests
// that run the service in-process.
class Service {
public:
    Service(const config::Config& cfg, config::logger::Logger log, CommandLine cl);
    ~Service();

    // Run the start or the stop step within `limit`; an error when it fails
    // or runs out of time.
    platform::Err RunStart(std::chrono::seconds limit = std::chrono::seconds(15)) { return RunLimited(true, limit); }
    platform::Err RunStop(std::chrono::seconds limit = std::chrono::seconds(15)) { return RunLimited(false, limit); }

    platform::http::App& App() { return *app_; }
    app::database::Database& Database() { return *db_; }
    const config::Config& Cfg() const { return cfg_; }
    // A start or stop step still running, one that ran out of time included.
    // The destructor waits for it.
    bool HooksRunning() const { return running_->load() > 0; }

private:
    platform::Err RunLimited(bool start, std::chrono::seconds limit);
    void Start();
    void Stop();

    const config::Config& cfg_;
    config::logger::Logger log_;
    const CommandLine cl_;
    const platform::Processors workers_;
    // Shared with the thread of a step, which may outlive its wait.
    std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<platform::Runtime> runtime_;
    platform::Prefork prefork_;
    std::unique_ptr<platform::http::App> app_;
    std::unique_ptr<app::database::Database> db_;
    std::unique_ptr<app::middleware::Middleware> middleware_;
    std::unique_ptr<config::MinioStorage> minio_;
    std::unique_ptr<app::router::Modules> modules_;
    std::unique_ptr<app::router::Router> router_;
};

// The entry point after configuration and logger: start, wait for SIGINT or
// SIGTERM, stop. Returns the exit status.
int Run(const config::Config& cfg, config::logger::Logger log, CommandLine cl);

}  // namespace assembly

// Assembly and lifecycle: the HTTP application, the start hook (middleware,
// routes, banner, listening, database, switches, migration, seeding) and the
// stop hook (server, database, farewell).
#pragma once

#include "app/database/database.hpp"
#include "app/middleware/middleware.hpp"
#include "app/router/api.hpp"
#include "config/config/config.hpp"
#include "config/config/minio.hpp"
#include "config/logger/logger.hpp"
#include "platform/core/prefork.hpp"
#include "platform/core/runtime.hpp"
#include "platform/http/app.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace config::webserver {

struct Hook {
    std::function<platform::Err()> OnStart;
    std::function<platform::Err()> OnStop;
};

// The hooks run around the life of the server, each within a time limit.
class Lifecycle {
public:
    void Append(Hook h) { hooks_.push_back(std::move(h)); }
    const std::vector<Hook>& Hooks() const { return hooks_; }

private:
    std::vector<Hook> hooks_;
};

// The HTTP application configured from Config; its error handler logs each
// error through `log` unless the service runs in production.
std::unique_ptr<platform::http::App> NewWebserver(const Config& cfg, logger::Logger log);

// The command-line switches the start hook reads.
struct Switches {
    bool migrate = false;
    bool seed = false;
};

// Parses -migrate and -seed (one or two dashes, optional =value, a bare
// switch means true, parsing stops at the first non-switch). -h and -help
// print the usage and end the process with 0; a malformed switch prints an
// error and the usage to standard error and ends it with 2.
Switches ParseSwitches(const std::vector<std::string>& args, Switches defaults, const std::string& program);

// Registers the start and stop hooks.
void Start(Lifecycle& lc, const Config& cfg, platform::http::App& app, app::router::Router& router,
           app::middleware::Middleware& mw, app::database::Database& db, logger::Logger log,
           platform::Runtime& runtime, platform::Prefork& prefork, std::vector<std::string> args, std::string program);

// The whole service as the entry point assembles it; also used by tests
// that run the service in-process.
class Service {
public:
    Service(const Config& cfg, logger::Logger log, std::vector<std::string> args, std::string program = "server");
    ~Service();

    // Runs the start hooks (within `limit`); an error when one fails or runs out of time.
    platform::Err RunStart(std::chrono::seconds limit = std::chrono::seconds(15)) { return RunHooks(true, limit); }
    platform::Err RunStop(std::chrono::seconds limit = std::chrono::seconds(15)) { return RunHooks(false, limit); }

    platform::http::App& App() { return *app_; }
    app::database::Database& Database() { return *db_; }
    const Config& Cfg() const { return cfg_; }
    // Hooks still running, those that ran out of time included. The
    // destructor waits for them.
    bool HooksRunning() const { return running_hooks_->load() > 0; }

private:
    platform::Err RunHooks(bool start, std::chrono::seconds limit);

    const Config& cfg_;
    logger::Logger log_;
    std::shared_ptr<std::atomic<int>> running_hooks_ = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<platform::Runtime> runtime_;
    platform::Prefork prefork_;
    Lifecycle lifecycle_;
    std::unique_ptr<platform::http::App> app_;
    std::unique_ptr<app::database::Database> db_;
    std::unique_ptr<app::middleware::Middleware> middleware_;
    std::unique_ptr<MinioStorage> minio_;
    std::unique_ptr<app::router::Modules> modules_;
    std::unique_ptr<app::router::Router> router_;
};

// The entry point after configuration and logger: start, wait for SIGINT or
// SIGTERM, stop. Returns the exit status.
int Run(const Config& cfg, logger::Logger log, std::vector<std::string> args, std::string program);

}  // namespace config::webserver

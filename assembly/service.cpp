#include "assembly/service.hpp"

#include "app/database/seeds/master_statuses.hpp"
#include "assembly/webserver.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace assembly {

namespace {

using config::Config;
using config::logger::Logger;
using platform::Err;
using platform::MakeError;

std::string ReadBanner(Err& err) {
    std::ifstream in("./storage/ascii_art.txt", std::ios::binary);
    if (!in) {
        err = MakeError(std::string("open ./storage/ascii_art.txt: ") + std::strerror(errno));
        return {};
    }
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// The banner file line by line, the name, and outside production where
// and how the service listens.
void LogBanner(const Logger& log, const Config& cfg, const platform::http::App& app, size_t workers) {
    auto [host, port] = config::ParseAddress(cfg.App.Port);
    if (host.empty()) host = "0.0.0.0";

    Err banner_err;
    const std::string banner = ReadBanner(banner_err);
    if (banner_err) log.Debug().Err(banner_err).Msg("An unknown error occurred when to print ASCII art!");
    size_t start = 0;
    while (true) {
        const size_t nl = banner.find('\n', start);
        log.Info().Msg(std::string_view(banner).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }

    log.Info().Msg(cfg.App.Name + " is running at the moment!");
    if (!cfg.App.Production) {
        log.Debug().Msgf("Version: %s", "-");
        log.Debug().Msgf("Host: %s", host);
        log.Debug().Msgf("Port: %s", port);
        log.Debug().Msgf("Prefork: %s", cfg.App.Prefork ? "Enabled" : "Disabled");
        log.Debug().Msgf("Handlers: %d", app.HandlersCount());
        log.Debug().Msgf("Processes: %d", cfg.App.Prefork ? static_cast<int>(workers) : 1);
        log.Debug().Msgf("PID: %d", static_cast<int>(::getpid()));
    }
}

}  // namespace

Service::Service(const Config& cfg, Logger log, CommandLine cl)
    // A prefork parent serves nothing and each child is one of the workers:
    // one worker thread each.
    : cfg_(cfg), log_(std::move(log)), cl_(std::move(cl)), workers_(config::Workers(cfg)),
      runtime_(std::make_unique<platform::Runtime>(cfg.App.Prefork ? 1 : workers_.count)) {
    if (!config::IsPreforkChild()) {
        log_.Info().Int("workers", static_cast<int64_t>(workers_.count)).Str("as", cfg.App.Prefork ? "processes" : "threads")
            .Str("from", workers_.reason).Msg("workers");
    }
    auto provided = [this](std::string_view ctor, std::string_view type) {
        log_.Info().Str("constructor", ctor).Str("type", type).Msg("provided");
    };
    provided("webserver.NewWebserver()", "*http.App");
    app_ = NewWebserver(cfg_, log_);
    provided("database.NewDatabase()", "*database.Database");
    db_ = std::make_unique<app::database::Database>(cfg_, log_, *runtime_);
    provided("middleware.NewMiddleware()", "*middleware.Middleware");
    middleware_ = std::make_unique<app::middleware::Middleware>(app::middleware::NewMiddleware(*app_, cfg_));
    middleware_->Metrics.push_back([db = db_.get()](platform::metrics::Exposition& out) {
        if (platform::pg::Pool* pool = db->DB()) pool->WriteMetrics(out);
        if (platform::pg::Replicas* replicas = db->Replicas()) replicas->WriteMetrics(out);
    });
    provided("config.NewMinio()", "*config.MinioStorage");
    minio_ = config::NewMinio(cfg_);
    provided("module.New...Module() x17", "resource modules");
    modules_ = app::router::NewModules(*db_, log_, *app_, *minio_);
    provided("router.NewRouter()", "*router.Router");
    router_ = std::make_unique<app::router::Router>(app::router::NewRouter(*app_, cfg_, *modules_));
    log_.Info().Str("function", "webserver.Start()").Msg("invoking");
}

Service::~Service() {
    // A step that ran out of time still uses the components.
    while (HooksRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Listening sockets must be closed while their contexts exist; the stop
    // step does that, unless it never ran.
    if (!app_->Stopping()) app_->Shutdown();
    // Workers first; then the pool and the stages' connections, whose sockets
    // belong to the workers' contexts; then the contexts with whatever
    // coroutines they still hold, while the application those coroutines
    // refer to is still there.
    runtime_->Stop();
    db_.reset();
    if (middleware_) middleware_->Close();
    runtime_.reset();
}

void Service::Start() {
    middleware_->Register(*runtime_);
    router_->Register();

    LogBanner(log_, cfg_, *app_, workers_.count);

    // With prefork on, the parent serves through its children; each child
    // comes back here and listens itself.
    if (cfg_.App.Prefork && !config::IsPreforkChild()) {
        auto on_end = [log = log_](const Err& e) { log.Error().Err(e).Msg("An unknown error occurred when to run server!"); };
        if (Err e = prefork_.Start(cl_.program, cl_.args, config::kPreforkChildEnv, static_cast<int>(workers_.count), on_end)) on_end(e);
    } else if (Err e = app_->Listen(cfg_.App.Port, *runtime_)) {
        log_.Error().Err(e).Msg("An unknown error occurred when to run server!");
    }

    db_->ConnectDatabase();

    // The switches are acted on here, after listening and connecting.
    EndIfAsked(cl_);
    if (cl_.migrate.value_or(cfg_.DB.Postgres.Migrate)) db_->MigrateModels();
    if (cl_.seed.value_or(cfg_.DB.Postgres.Seed)) {
        app::database::seeds::MasterStatusesSeeder seeder;
        db_->SeedModels({&seeder});
    }
}

void Service::Stop() {
    log_.Info().Msg("Shutting down the app...");
    prefork_.Stop(std::chrono::seconds(12));
    app_->Shutdown();
    log_.Info().Msg("Running cleanup tasks...");
    log_.Info().Msg("1- Shutdown the database");
    db_->ShutdownDatabase();
    log_.Info().Msgf("%s was successful shutdown.", cfg_.App.Name);
    log_.Info().Msg("\x1b[96msee you again\xF0\x9F\x91\x8B\x1b[0m");
}

// Runs the start or the stop step on a thread of its own and waits at most
// `limit` for it, logging around it. A step that runs out of time goes on
// (nothing can stop it); `running_` counts it until it returns.
Err Service::RunLimited(bool start, std::chrono::seconds limit) {
    const std::string_view kind = start ? "OnStart" : "OnStop";
    log_.Info().Str("callee", "webserver.Start()").Msgf("%s hook executing", kind);
    const auto t0 = std::chrono::steady_clock::now();
    auto done = std::make_shared<std::promise<Err>>();
    auto result = done->get_future();
    running_->fetch_add(1);
    std::thread([this, start, done, running = running_] {
        Err e;
        try {
            start ? Start() : Stop();
        } catch (const std::exception& ex) {
            e = MakeError(ex.what());
        }
        running->fetch_sub(1);
        done->set_value(e);
    }).detach();
    const Err e = result.wait_for(limit) == std::future_status::ready ? result.get() : MakeError("context deadline exceeded");
    if (e) {
        log_.Error().Err(e).Str("callee", "webserver.Start()").Msgf("%s hook failed", kind);
        return e;
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    log_.Info().Str("callee", "webserver.Start()").Str("runtime", std::to_string(us.count() / 1000.0) + "ms")
        .Msgf("%s hook executed", kind);
    return {};
}

int Run(const Config& cfg, Logger log, CommandLine cl) {
    // What the file held that the service does not know, once (not again in
    // every prefork child).
    if (!config::IsPreforkChild()) {
        for (const config::UnknownKey& u : cfg.Unknown) log.Warn().Int("line", u.line).Msg(u.text);
    }
    auto owned = std::make_unique<Service>(cfg, log, std::move(cl));
    Service& svc = *owned;
    // A step that ran out of time may still be using the components, and
    // nothing can stop it: they are left in place for the moments until the
    // process ends.
    auto failed = [&owned] {
        if (owned->HooksRunning()) (void)owned.release();
        return 1;
    };
    if (Err e = svc.RunStart()) {
        log.Error().Err(e).Msg("start failed, rolling back");
        svc.RunStop();
        return failed();
    }
    // Where it listens, as bound (the port the system picked included), for
    // whoever started it; a prefork parent and a service that could not
    // listen name none.
    const std::string address = svc.App().Address();
    if (address.empty()) {
        log.Info().Msg("started");
    } else {
        log.Info().Str("address", address).Msg("started");
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
    log.Info().Str("signal", sig == SIGINT ? "interrupt" : "terminated").Msg("received signal");

    if (Err e = svc.RunStop()) {
        log.Error().Err(e).Msg("stop failed");
        return failed();
    }
    return 0;
}

}  // namespace assembly

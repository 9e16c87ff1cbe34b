#include "config/webserver/webserver.hpp"

#include "app/database/seeds/master_statuses.hpp"
#include "platform/core/output.hpp"
#include "platform/core/text.hpp"
#include "utils/response/response.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace config::webserver {

namespace {

using platform::Err;
using platform::MakeError;

void WriteStderr(std::string_view text) { platform::WriteAll(STDERR_FILENO, text); }

std::string Usage(const std::string& program) {
    return "Usage of " + program +
           ":\n  -config string\n    \tconfiguration file (default: PORTAL_CONFIG, else the one fixed at build time)\n"
           "  -migrate\n    \tmigrate the database\n  -seed\n    \tseed the database\n";
}

// Runs `fn` on its own thread and waits at most `limit` for it. `running`
// counts the calls of `fn` that have not returned, those that ran out of
// time included.
Err RunLimited(const std::function<Err()>& fn, std::chrono::seconds limit, std::shared_ptr<std::atomic<int>> running) {
    auto done = std::make_shared<std::promise<Err>>();
    auto result = done->get_future();
    running->fetch_add(1);
    std::thread([fn, done, running] {
        Err e;
        try {
            e = fn();
        } catch (const std::exception& ex) {
            e = MakeError(ex.what());
        }
        running->fetch_sub(1);
        done->set_value(e);
    }).detach();
    if (result.wait_for(limit) != std::future_status::ready) return MakeError("context deadline exceeded");
    return result.get();
}

int Processors() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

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

}  // namespace

std::unique_ptr<platform::http::App> NewWebserver(const Config& cfg, logger::Logger log) {
    platform::http::Settings s;
    s.server_name = cfg.App.Name;
    s.idle_timeout_seconds = cfg.App.IdleTimeout;
    s.read_timeout_seconds = cfg.App.ReadTimeout;
    s.write_timeout_seconds = cfg.App.WriteTimeout;
    s.head_limit = static_cast<size_t>(cfg.App.ReadBufferSize);  // checked with the configuration
    s.print_routes = cfg.App.PrintRoutes && !cfg.App.Prefork;
    s.shared_port = cfg.App.Prefork && IsPreforkChild();
    s.observe.metrics = s.observe.request_ids = cfg.Metrics.Enable;
    s.observe.trusted = platform::http::Networks::Parse(cfg.App.TrustedProxies).first;  // checked with the configuration
    utils::response::ErrorLog error_log;
    if (!cfg.App.Production) {
        error_log = [log = std::move(log)](platform::http::Ctx& c, const platform::Err& err) {
            log.With(c.LogFields()).Error().Err(err).Msg("request failed (from the HTTP server's error handler)");
        };
    }
    s.error_handler = utils::response::ErrorHandler(std::move(error_log));
    return std::make_unique<platform::http::App>(std::move(s));
}

Switches ParseSwitches(const std::vector<std::string>& args, Switches defaults, const std::string& program) {
    Switches s = defaults;
    auto fail = [&](const std::string& message) {
        WriteStderr(message + "\n" + Usage(program));
        ::_exit(2);
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            ++dashes;
            if (arg.size() == 2) break;  // "--" ends the switches
        }
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') fail("bad flag syntax: " + arg);
        std::string value;
        bool has_value = false;
        if (const size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            has_value = true;
        }
        if (name == "config") {  // read with the configuration, its value the next argument or after '='
            i += has_value ? 0 : 1;
            continue;
        }
        bool* target = nullptr;
        if (name == "migrate") target = &s.migrate;
        if (name == "seed") target = &s.seed;
        if (!target) {
            if (name == "h" || name == "help") {
                WriteStderr(Usage(program));
                ::_exit(0);
            }
            fail("flag provided but not defined: -" + name);
        }
        if (!has_value) {
            *target = true;
            continue;
        }
        const auto parsed = platform::ParseBoolWord(value);
        if (parsed) *target = *parsed;
        if (!parsed) fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
    }
    return s;
}

namespace {

// The banner file line by line, the name, and outside production where
// and how the service listens.
void LogBanner(const logger::Logger& log, const Config& cfg, const platform::http::App& app) {
    auto [host, port] = ParseAddress(cfg.App.Port);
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
        log.Debug().Msgf("Processes: %d", cfg.App.Prefork ? Processors() : 1);
        log.Debug().Msgf("PID: %d", static_cast<int>(::getpid()));
    }
}

}  // namespace

void Start(Lifecycle& lc, const Config& cfg, platform::http::App& app, app::router::Router& router,
           app::middleware::Middleware& mw, app::database::Database& db, logger::Logger log,
           platform::Runtime& runtime, platform::Prefork& prefork, std::vector<std::string> args, std::string program) {
    Hook hook;
    hook.OnStart = [&cfg, &app, &router, &mw, &db, log, &runtime, &prefork, args, program]() -> Err {
        mw.Register();
        router.Register();

        LogBanner(log, cfg, app);

        // With prefork on, the parent serves through its children; each child
        // comes back here and listens itself.
        if (cfg.App.Prefork && !IsPreforkChild()) {
            auto on_end = [log](const Err& e) { log.Error().Err(e).Msg("An unknown error occurred when to run server!"); };
            if (Err e = prefork.Start(program, args, kPreforkChildEnv, Processors(), on_end)) on_end(e);
        } else if (Err e = app.Listen(cfg.App.Port, runtime)) {
            log.Error().Err(e).Msg("An unknown error occurred when to run server!");
        }

        db.ConnectDatabase();

        const Switches sw = ParseSwitches(args, Switches{cfg.DB.Postgres.Migrate, cfg.DB.Postgres.Seed}, program);
        if (sw.migrate) db.MigrateModels();
        if (sw.seed) {
            app::database::seeds::MasterStatusesSeeder seeder;
            db.SeedModels({&seeder});
        }
        return {};
    };
    hook.OnStop = [&cfg, &app, &db, log, &prefork]() -> Err {
        log.Info().Msg("Shutting down the app...");
        prefork.Stop(std::chrono::seconds(12));
        app.Shutdown();
        log.Info().Msg("Running cleanup tasks...");
        log.Info().Msg("1- Shutdown the database");
        db.ShutdownDatabase();
        log.Info().Msgf("%s was successful shutdown.", cfg.App.Name);
        log.Info().Msg("\x1b[96msee you again\xF0\x9F\x91\x8B\x1b[0m");
        return {};
    };
    lc.Append(std::move(hook));
}

Service::Service(const Config& cfg, logger::Logger log, std::vector<std::string> args, std::string program)
    // A prefork parent serves nothing and each child is one of a process per
    // processor: one worker thread each.
    : cfg_(cfg), log_(std::move(log)), runtime_(std::make_unique<platform::Runtime>(cfg.App.Prefork ? 1 : 0)) {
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
    });
    provided("config.NewMinio()", "*config.MinioStorage");
    minio_ = NewMinio(cfg_);
    provided("module.New...Module() x17", "resource modules");
    modules_ = app::router::NewModules(*db_, log_, *app_, *minio_);
    provided("router.NewRouter()", "*router.Router");
    router_ = std::make_unique<app::router::Router>(app::router::NewRouter(*app_, cfg_, *modules_));
    log_.Info().Str("function", "webserver.Start()").Msg("invoking");
    Start(lifecycle_, cfg_, *app_, *router_, *middleware_, *db_, log_, *runtime_, prefork_, std::move(args), std::move(program));
}

Service::~Service() {
    // A hook that ran out of time still uses the components.
    while (HooksRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Listening sockets must be closed while their contexts exist; the stop
    // hook does that, unless it never ran.
    if (!app_->Stopping()) app_->Shutdown();
    // Workers first; then the pool, whose sockets belong to the workers'
    // contexts; then the contexts with whatever coroutines they still hold,
    // while the application those coroutines refer to is still there.
    runtime_->Stop();
    db_.reset();
    runtime_.reset();
}

// Runs one kind of hook of every registration (stop hooks in reverse order),
// each within the limit, logging around it.
Err Service::RunHooks(bool start, std::chrono::seconds limit) {
    const std::string_view kind = start ? "OnStart" : "OnStop";
    auto hooks = lifecycle_.Hooks();
    if (!start) std::reverse(hooks.begin(), hooks.end());
    for (const auto& h : hooks) {
        log_.Info().Str("callee", "webserver.Start()").Msgf("%s hook executing", kind);
        const auto t0 = std::chrono::steady_clock::now();
        if (Err e = RunLimited(start ? h.OnStart : h.OnStop, limit, running_hooks_)) {
            log_.Error().Err(e).Str("callee", "webserver.Start()").Msgf("%s hook failed", kind);
            return e;
        }
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
        log_.Info().Str("callee", "webserver.Start()").Str("runtime", std::to_string(us.count() / 1000.0) + "ms")
            .Msgf("%s hook executed", kind);
    }
    return {};
}

int Run(const Config& cfg, logger::Logger log, std::vector<std::string> args, std::string program) {
    auto owned = std::make_unique<Service>(cfg, log, std::move(args), std::move(program));
    Service& svc = *owned;
    // A hook that ran out of time may still be using the components, and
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

}  // namespace config::webserver

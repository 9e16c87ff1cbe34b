/*
 * Installs the request stages on the app in a fixed order and keeps the objects they start in one
 * shared Background. Register builds each enabled stage from the configuration and puts a
 * pass-through handler in the slot of a disabled one; auth and the metrics page are left out
 * altogether when off. The limiter and auth have to exist before the metrics sources are gathered,
 * because those sources capture them.
 */
#include "app/middleware/middleware.hpp"

#include "app/middleware/auth.hpp"
#include "app/middleware/compress.hpp"
#include "app/middleware/limiter.hpp"
#include "app/middleware/monitor.hpp"
#include "app/middleware/pprof.hpp"
#include "app/middleware/recover.hpp"

namespace app::middleware {

namespace {
platform::http::Handler PassOn() {
    return [](platform::http::Ctx& c) { return c.Next(); };
}
}  // namespace

// A pointer is null when its stage is disabled or Register never ran. Stop is called outright
// because handlers and metrics sources hold shared copies, so dropping these pointers need not
// destroy the objects.
Background::~Background() {
    if (limiter) limiter->Stop();
    if (auth) auth->Stop();
    if (monitor) monitor->Stop();
}

void Middleware::Close() {
    if (Running->limiter) Running->limiter->Close();
}

Middleware NewMiddleware(platform::http::App& app, const config::Config& cfg) { return Middleware{app, cfg}; }

void Middleware::Register(platform::Runtime& runtime) {
    const auto& m = Cfg.Middleware;

    if (m.Limiter.Enable) {
        // The configuration's decoding has checked the proxies' entries.
        auto trusted = platform::http::Networks::Parse(Cfg.App.TrustedProxies).first;
        if (m.Limiter.Storage.empty()) {
            Running->limiter = std::make_shared<Limiter>(m.Limiter.Max, m.Limiter.Expiration, std::move(trusted));
        } else {
            auto redis = platform::redis::ParseUrl(m.Limiter.Storage).first;  // checked with the configuration
            platform::redis::Options options;
            options.timeout = std::chrono::milliseconds(m.Limiter.StorageTimeoutMs);
            options.retry = std::chrono::milliseconds(m.Limiter.StorageRetryMs);
            Running->limiter = std::make_shared<Limiter>(m.Limiter.Max, m.Limiter.Expiration, std::move(trusted),
                                                         runtime, std::move(redis), options);
        }
        App.Use("limiter", Running->limiter->Handler());
    } else {
        App.Use("limiter", PassOn(), false);
    }

    // Only when enabled: without it the stages are the ones described above.
    const std::string path = m.Monitor.Path.empty() ? "/" : m.Monitor.Path;
    if (Cfg.Auth.Enable) {
        // A disabled page is handed over as an empty path, not its configured one, and any Protect
        // value other than exactly "all" leaves `all` false.
        Protection protection{.all = Cfg.Auth.Protect == "all",
                              .pprof = m.Pprof.Enable,
                              .monitor_path = m.Monitor.Enable ? path : std::string(),
                              .metrics_path = Cfg.Metrics.Enable ? Cfg.Metrics.Path : std::string(),
                              .openapi = Cfg.Docs.OpenAPI3};
        Running->auth = std::make_shared<Auth>(Cfg.Auth, std::move(protection));
        Running->auth->Start(runtime.Context(0));
        App.Use("auth", Running->auth->Handler());
    }

    // Level -1 compresses nothing: the stage stays out of the way.
    const int level = CompressLevel(m.Compress.Level);
    if (m.Compress.Enable && level != -1) {
        App.Use("compress", CompressHandler(level));
    } else {
        App.Use("compress", PassOn(), false);
    }

    // Has to come ahead of pprof and the routes, since recovery catches only what later stages
    // throw.
    App.Use("recover", m.Recover.Enable ? RecoverHandler() : PassOn(), m.Recover.Enable);
    App.Use("pprof", m.Pprof.Enable ? PprofHandler() : PassOn(), m.Pprof.Enable);

    if (m.Monitor.Enable) {
        // Must be owned by a shared_ptr, as the route handler shares ownership of the monitor.
        Running->monitor = std::make_shared<Monitor>(App);
        App.Get(path, Running->monitor->Handler(), "monitor");
    } else {
        App.Get(path, PassOn(), "monitor", false);
    }

    if (Cfg.Metrics.Enable) {
        auto sources = std::make_shared<std::vector<MetricsSource>>();
        // Captures the app itself, not the registrar, so the page does not depend on this
        // Middleware object staying alive.
        sources->push_back([&app = App](platform::metrics::Exposition& out) { app.WriteMetrics(out); });
        // Copied now: a source added to Metrics after this point does not reach the page.
        sources->insert(sources->end(), Metrics.begin(), Metrics.end());
        if (auto limiter = Running->limiter)
            sources->push_back([limiter](platform::metrics::Exposition& out) { limiter->WriteMetrics(out); });
        if (auto auth = Running->auth)
            sources->push_back([auth](platform::metrics::Exposition& out) { auth->WriteMetrics(out); });
        App.Get(Cfg.Metrics.Path, MetricsHandler(std::move(sources)), "metrics");
    }
}

}  // namespace app::middleware

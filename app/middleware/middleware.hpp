// The middleware registrar: five stages in front of every route, in this
// order: rate limiter, compression, recovery, profiling, monitoring page; with
// authentication enabled, its stage comes after the limiter.
// Every stage is installed; a disabled one passes requests straight on (it is
// skipped at dispatch, so it costs nothing).
#pragma once

#include "app/middleware/metrics.hpp"
#include "config/config/config.hpp"
#include "platform/http/app.hpp"

#include <memory>

namespace app::middleware {

class Auth;
class Limiter;
class Monitor;

// The background work of the stages (the limiter's clock, the monitor's
// sampler, the identity provider's key set); stopped when the last copy of the registrar goes.
struct Background {
    std::shared_ptr<Limiter> limiter;
    std::shared_ptr<Monitor> monitor;
    std::shared_ptr<Auth> auth;
    ~Background();
};

struct Middleware {
    platform::http::App& App;
    const config::Config& Cfg;
    std::shared_ptr<Background> Running = std::make_shared<Background>();
    // Parts of the metrics page beyond the stages' own (the database's),
    // added before Register.
    std::vector<MetricsSource> Metrics;

    // Installs the five stages, and the metrics page when enabled; call
    // once, before the routes. The stages' background work that waits on the
    // network (the identity provider's key set) runs on `runtime`'s first worker.
    void Register(platform::Runtime& runtime);
    // Lets go of the stages' connections to peers (Redis), whose sockets and
    // timers belong to the workers' contexts: once the workers have stopped,
    // before the contexts go.
    void Close();
};

Middleware NewMiddleware(platform::http::App& app, const config::Config& cfg);

}  // namespace app::middleware

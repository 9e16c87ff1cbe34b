#include "app/middleware/middleware.hpp"

namespace app::middleware {

namespace {
platform::http::Handler PassOn() {
    return [](platform::http::Ctx& c) { return c.Next(); };
}
}  // namespace

Middleware NewMiddleware(platform::http::App& app, const config::Config& cfg) { return Middleware{app, cfg}; }

void Middleware::Register() {
    const auto& m = Cfg.Middleware;
    App.Use("limiter", PassOn(), false);
    App.Use("compress", PassOn(), false);
    App.Use("recover", PassOn(), false);
    App.Use("pprof", PassOn(), false);
    App.Get(m.Monitor.Path.empty() ? "/" : m.Monitor.Path, PassOn(), "monitor", false);
}

}  // namespace app::middleware

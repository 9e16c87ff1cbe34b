/*
 * Translates the configuration into the settings of the HTTP application and builds it. Besides
 * limits and switches it prepares two callbacks, an access log when that is enabled and an error
 * log outside production. Both own the logger they write to, so they do not depend on this
 * function's locals once it has returned.
 */
#include "assembly/webserver.hpp"

#include "utils/response/response.hpp"

namespace assembly {

std::unique_ptr<platform::http::App> NewWebserver(const config::Config& cfg, config::logger::Logger log) {
    platform::http::Settings s;
    s.server_name = cfg.App.Name;
    s.idle_timeout_seconds = cfg.App.IdleTimeout;
    s.read_timeout_seconds = cfg.App.ReadTimeout;
    s.write_timeout_seconds = cfg.App.WriteTimeout;
    s.write_min_rate = cfg.App.WriteMinRate;
    s.write_rate_window_seconds = cfg.App.WriteRateWindow;
    s.head_limit = static_cast<size_t>(cfg.App.ReadBufferSize);  // checked with the configuration
    // With prefork on, every process would print the same routes.
    s.print_routes = cfg.App.PrintRoutes && !cfg.App.Prefork;
    // Only prefork children listen side by side on one port; their parent does not listen, and a
    // single process has the port to itself.
    s.shared_port = cfg.App.Prefork && config::IsPreforkChild();
    s.observe.metrics = s.observe.request_ids = cfg.Metrics.Enable;
    s.observe.trusted = platform::http::Networks::Parse(cfg.App.TrustedProxies).first;  // checked with the configuration
    if (cfg.Logger.Access) {
        // One info entry per request answered: what it asked for (the route's
        // template, never the path's values or the query), how it ended, who.
        // Written in batches, within 100 ms, and at the stop.
        const config::logger::Logger access = log.Batched(std::chrono::milliseconds(100));
        // Flushes the batched logger rather than `log`, since that is where the access entries are
        // queued.
        s.observe.flush_access = [access] { access.Flush(); };
        s.observe.access = [access](const platform::http::Access& a) {
            auto entry = access.Info();
            entry.Str("method", a.method)
                .Str("route", a.route.empty() ? std::string_view("none") : a.route)
                .Int("status", a.status)
                .Int("bytes", static_cast<int64_t>(a.bytes))
                .Int("duration_us", std::chrono::duration_cast<std::chrono::microseconds>(a.took).count())
                .Str("request_id", a.request_id)
                .Str("client", a.client);
            if (a.cut) entry.Str("cut", "the answer ended early");
            entry.Msg("request");
        };
    }
    // Stays empty in production, so the error handler is then given nothing to log through.
    utils::response::ErrorLog error_log;
    if (!cfg.App.Production) {
        // The logger can be moved from here because the access log above has already derived its
        // own from it.
        error_log = [log = std::move(log)](platform::http::Ctx& c, const platform::Err& err) {
            log.With(c.LogFields()).Error().Err(err).Msg("request failed (from the HTTP server's error handler)");
        };
    }
    s.error_handler = utils::response::ErrorHandler(std::move(error_log));
    return std::make_unique<platform::http::App>(std::move(s));
}

}  // namespace assembly

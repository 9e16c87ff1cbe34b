/*
 * Serves one text page by running a shared list of source callbacks, then the process's own
 * figures, into a single buffer, away from the request's worker.
 */
#include "app/middleware/metrics.hpp"

#include "platform/core/runtime.hpp"

namespace app::middleware {

namespace {

using Sources = std::shared_ptr<const std::vector<MetricsSource>>;

// The page, put together on a background thread.
boost::asio::awaitable<platform::Err> ServePage(Sources sources, platform::http::Ctx& c) {
    auto render = [sources = std::move(sources)] {
        platform::metrics::Exposition out;
        for (const auto& source : *sources) source(out);
        platform::metrics::WriteProcess(out);
        return std::move(out.Text());
    };
    std::string text = co_await platform::Offload(std::move(render));
    c.Type("text/plain; version=0.0.4; charset=utf-8");
    c.ResponseBody() = std::move(text);
    co_return platform::Err{};
}

}  // namespace

platform::http::Handler MetricsHandler(Sources sources) {
    // Copies the pointer for a request and keeps its own, since the handler is called again for
    // the next scrape.
    return [sources = std::move(sources)](platform::http::Ctx& c) { return ServePage(sources, c); };
}

}  // namespace app::middleware

#include "app/middleware/metrics.hpp"

#include "platform/core/runtime.hpp"

namespace app::middleware {

platform::http::Handler MetricsHandler(std::shared_ptr<const std::vector<MetricsSource>> sources) {
    return [sources = std::move(sources)](platform::http::Ctx& c) -> boost::asio::awaitable<platform::Err> {
        std::string text = co_await platform::Offload([sources] {
            platform::metrics::Exposition out;
            for (const auto& source : *sources) source(out);
            platform::metrics::WriteProcess(out);
            return std::move(out.Text());
        });
        c.Type("text/plain; version=0.0.4; charset=utf-8");
        c.ResponseBody() = std::move(text);
        co_return platform::Err{};
    };
}

}  // namespace app::middleware

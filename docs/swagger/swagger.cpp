#include "docs/swagger/swagger.hpp"

#include "platform/http/app.hpp"

namespace docs::swagger {

platform::http::Handler Handler() {
    return [](platform::http::Ctx& c) -> boost::asio::awaitable<platform::Err> {
        co_return platform::http::HttpError(404, "Cannot " + std::string(c.Method()) + " " +
                                                     platform::http::HtmlEscape(c.Path()));
    };
}

}  // namespace docs::swagger

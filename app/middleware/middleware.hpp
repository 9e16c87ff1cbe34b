// The middleware registrar: five stages in front of every route, in this
// order: rate limiter, compression, recovery, profiling, monitoring page.
// Every stage is installed; a disabled one passes requests straight on.
#pragma once

#include "config/config/config.hpp"
#include "platform/http/app.hpp"

namespace app::middleware {

struct Middleware {
    platform::http::App& App;
    const config::Config& Cfg;

    void Register();
};

Middleware NewMiddleware(platform::http::App& app, const config::Config& cfg);

}  // namespace app::middleware

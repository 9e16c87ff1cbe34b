// The HTTP application as the configuration sets it up.
#pragma once

#include "config/config/config.hpp"
#include "config/logger/logger.hpp"
#include "platform/http/app.hpp"

#include <memory>

namespace assembly {

// The HTTP application configured from Config; its error handler logs each
// error through `log` unless the service runs in production.
std::unique_ptr<platform::http::App> NewWebserver(const config::Config& cfg, config::logger::Logger log);

}  // namespace assembly

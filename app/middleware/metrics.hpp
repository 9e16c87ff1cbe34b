// The metrics page: what the service counts, in the text format scrapers
// read. Rendered off the workers, so a scrape holds no worker up.
#pragma once

#include "platform/core/metrics.hpp"
#include "platform/http/ctx.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace app::middleware {

// Writes one part of the page; runs on a background thread.
using MetricsSource = std::function<void(platform::metrics::Exposition&)>;

// The page's handler: every source in order, then the process's own.
platform::http::Handler MetricsHandler(std::shared_ptr<const std::vector<MetricsSource>> sources);

}  // namespace app::middleware

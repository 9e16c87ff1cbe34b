// The object-store connector: turns the object-storage section of the
// configuration into a store client with the bucket ensured, once per call.
#pragma once

#include "config/config/config.hpp"
#include "platform/core/error.hpp"
#include "platform/s3/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>
#include <utility>

namespace config {

struct MinioStorage {
    const Config& Cfg;

    // A new client for the configured endpoint with the bucket ensured: it is
    // created, or, when the store refuses, found to exist already. Writes
    // "Successfully created <bucket>" or "We already own <bucket>" as a plain
    // line on standard error. Any failure is written there as a line too and
    // returned; the process goes on. Runs on the caller's executor.
    boost::asio::awaitable<std::pair<std::unique_ptr<platform::s3::Client>, platform::Err>> ConnectMinio(std::string traceparent = {}) const;
    // A client for the configured endpoint, without the bucket's check: for
    // work whose first request shows whether the bucket is there.
    std::pair<std::unique_ptr<platform::s3::Client>, platform::Err> Client(boost::asio::any_io_executor ex,
                                                                           std::string traceparent = {}) const;
};

std::unique_ptr<MinioStorage> NewMinio(const Config& cfg);

// Writes one line on standard error prefixed by the local "YYYY/MM/DD HH:MM:SS ",
// adding a line feed when the text has none.
void PlainLog(std::string_view text);

}  // namespace config

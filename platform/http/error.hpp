// An error of the HTTP layer itself that carries its own status: unknown
// route, method not allowed, oversized or slow request, malformed request.
#pragma once

#include "platform/core/error.hpp"

#include <string>
#include <utility>

namespace platform::http {

class HttpError final : public ErrorBase {
public:
    HttpError(int status, std::string message) : status_(status), message_(std::move(message)) {}
    int Status() const { return status_; }
    std::string Text() const override { return message_; }

private:
    int status_;
    std::string message_;
};

}  // namespace platform::http

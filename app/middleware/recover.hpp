// Recovery: an exception that escapes a later stage or the route handler
// becomes the request's error, so the error handler answers 500 with its text
// and the connection carries on. Whatever the handler had written of its
// answer is dropped first.
#pragma once

#include "platform/http/ctx.hpp"

#include <exception>

namespace app::middleware {

// The error an escaped exception stands for: a thrown error value as it is,
// otherwise an error carrying the exception's text.
platform::Err RecoveredError(std::exception_ptr failure);

platform::http::Handler RecoverHandler();

}  // namespace app::middleware

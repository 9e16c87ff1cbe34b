/*
 * Turns an exception thrown further down the handler chain into an ordinary error return.
 * RecoverHandler awaits the later stages inside a try and passes what it caught to RecoveredError,
 * which rethrows it to choose an error by type.
 */
#include "app/middleware/recover.hpp"

#include <string>

namespace app::middleware {

platform::Err RecoveredError(std::exception_ptr failure) {
    try {
        // The pointer must not be null, since rethrowing a null one is undefined.
        std::rethrow_exception(failure);
    } catch (const platform::Err& e) {
        // An empty Err reads as success, so returning it would hide the failure.
        if (e) return e;
        return platform::MakeError("a handler failed with an empty error");
    } catch (const platform::http::HttpError& e) {
        return e;
    } catch (const platform::ErrorBase& e) {
        return platform::MakeError(e.Text());
    } catch (const std::exception& e) {
        return platform::MakeError(e.what());
    } catch (const char* s) {
        // A thrown null pointer becomes empty text.
        return platform::MakeError(s ? s : "");
    } catch (const std::string& s) {
        return platform::MakeError(s);
    } catch (...) {
        return platform::MakeError("a handler failed with an exception of unknown type");
    }
}

platform::http::Handler RecoverHandler() {
    return [](platform::http::Ctx& c) -> boost::asio::awaitable<platform::Err> {
        std::exception_ptr failure;
        platform::Err err;
        try {
            err = co_await c.Next();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) co_return err;
        // No part of an answer the handler began goes out with the error.
        c.ResetResponse();
        co_return RecoveredError(failure);
    };
}

}  // namespace app::middleware

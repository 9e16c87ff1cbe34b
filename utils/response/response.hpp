// The envelope of every JSON answer and the one error handler.
#pragma once

#include "platform/core/error.hpp"
#include "platform/http/ctx.hpp"
#include "platform/json/writer.hpp"

#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace utils::response {

// success is false in every answer, successful ones included; clients tell
// success by code.
struct Response {
    bool Success = false;
    int Code = 0;
    std::vector<boost::json::value> Messages;
    platform::json::Any Data;  // left out when it holds no value
    platform::json::Any Meta;  // left out when it holds no value
};

void Write(platform::json::Writer& w, const Response& r);

// An error that asks for a particular status and message.
class Error final : public platform::ErrorBase {
public:
    Error(int code, boost::json::value message) : Code(code), Message(std::move(message)) {}
    std::string Text() const override;

    bool Success = false;
    int Code;
    boost::json::value Message;
};

// Writes the envelope as the answer: status Code (200 when 0), JSON body.
platform::Err Resp(platform::http::Ctx& c, const Response& r);

// A successful list's envelope written as its rows come: the bytes Resp
// writes for the whole list (rows as "data", null when there are none, and
// "meta"), a piece at a time. Everything is written into `out`, which the
// caller may send and clear between rows.
class RowsEnvelope {
public:
    RowsEnvelope(std::string& out, const boost::json::value& message);
    template <class T>
    void Row(const T& row) {
        if (rows_++ == 0) {
            w_.Key("data");
            w_.BeginArray();
        }
        platform::json::Write(w_, row);
    }
    void End(const platform::json::Any& meta);

private:
    platform::json::Writer w_;
    size_t rows_ = 0;
};

// What the error handler does with an error besides answering it (the
// assembly writes a log entry outside production).
using ErrorLog = std::function<void(platform::http::Ctx&, const platform::Err&)>;

// The one error handler: answers any error with the envelope, after handing
// it to `log` when one is given.
platform::http::ErrorHandlerFn ErrorHandler(ErrorLog log = {});

// Drops everything up to and including the first dot of every key.
std::map<std::string, std::string> removeTopStruct(const std::map<std::string, std::string>& fields);

}  // namespace utils::response

// The envelope of every JSON answer and the one error handler.
#pragma once

#include "platform/core/error.hpp"
#include "platform/http/ctx.hpp"
#include "platform/json/writer.hpp"

#include <boost/json/value.hpp>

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

// Set once at start from the production setting; read by ErrorHandler.
extern bool IsProduction;

// Writes the envelope as the answer: status Code (200 when 0), JSON body.
platform::Err Resp(platform::http::Ctx& c, const Response& r);

// Answers any error with the envelope and, outside production, logs it.
platform::Err ErrorHandler(platform::http::Ctx& c, const platform::Err& err);

// Drops everything up to and including the first dot of every key.
std::map<std::string, std::string> removeTopStruct(const std::map<std::string, std::string>& fields);

}  // namespace utils::response

// What the context reads a request through: a parsed request, or a stand-in
// for one that could not be read. Internal to the server, for the file that
// reads requests (session.cpp), and in an unnamed namespace like the request
// type it reads (request_body.hpp).
#pragma once

#include "platform/http/ctx.hpp"
#include "platform/http/request_body.hpp"

#include <boost/beast/core/string.hpp>

#include <functional>
#include <string_view>

namespace platform::http::detail {
namespace {

std::string_view ToStd(boost::beast::string_view s) { return {s.data(), s.size()}; }

class BeastRequest final : public RequestSource {
public:
    explicit BeastRequest(const Request& r, BodySource* streamed = nullptr) : r_(r), streamed_(streamed) {}
    std::string_view Method() const override { return ToStd(r_.method_string()); }
    std::string_view Target() const override { return ToStd(r_.target()); }
    std::string_view Header(std::string_view name) const override {
        auto it = r_.find(name);
        return it == r_.end() ? std::string_view() : ToStd(it->value());
    }
    void ForEachHeader(const std::function<void(std::string_view, std::string_view)>& f) const override {
        for (const auto& field : r_) f(ToStd(field.name_string()), ToStd(field.value()));
    }
    std::string_view Body() const override { return streamed_ ? std::string_view() : r_.body().View(); }
    BodySource* Streamed() const override { return streamed_; }

private:
    const Request& r_;
    BodySource* streamed_;
};

// Stands in for a request that could not be read.
class UnreadRequest final : public RequestSource {
public:
    std::string_view Method() const override { return ""; }
    std::string_view Target() const override { return "/"; }
    std::string_view Header(std::string_view) const override { return {}; }
    void ForEachHeader(const std::function<void(std::string_view, std::string_view)>&) const override {}
    std::string_view Body() const override { return {}; }
};

}  // namespace
}  // namespace platform::http::detail

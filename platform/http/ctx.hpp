// The request context handed to middleware and handlers.
#pragma once

#include "platform/core/error.hpp"
#include "platform/http/multipart.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

namespace asio = boost::asio;

// An error of the HTTP layer itself that carries its own status: unknown
// route, method not allowed, oversized body, malformed request.
class HttpError final : public ErrorBase {
public:
    HttpError(int status, std::string message) : status_(status), message_(std::move(message)) {}
    int Status() const { return status_; }
    std::string Text() const override { return message_; }

private:
    int status_;
    std::string message_;
};

class Ctx;
using Handler = std::function<asio::awaitable<Err>(Ctx&)>;

class App;
struct Route;

// What the connection hands to the context: a view of one parsed request.
class RequestSource {
public:
    virtual ~RequestSource() = default;
    virtual std::string_view Method() const = 0;
    virtual std::string_view Target() const = 0;
    virtual std::string_view Header(std::string_view name) const = 0;
    virtual void ForEachHeader(const std::function<void(std::string_view, std::string_view)>& f) const = 0;
    virtual std::string_view Body() const = 0;
};

class Ctx {
public:
    Ctx(App& app, const RequestSource& req, std::string_view ip);

    // ---- request ----
    std::string_view Method() const { return method_; }
    // The path as the client sent it, without the query.
    std::string_view Path() const { return path_; }
    std::string_view OriginalURL() const { return req_.Target(); }
    std::string_view QueryString() const { return query_; }
    // The first value of a query parameter, URL-decoded.
    std::optional<std::string> Query(std::string_view name) const;
    std::string_view Params(std::string_view name) const;
    std::string_view Get(std::string_view header) const { return req_.Header(header); }
    void ForEachHeader(const std::function<void(std::string_view, std::string_view)>& f) const { req_.ForEachHeader(f); }
    std::string_view Body() const { return req_.Body(); }
    std::string_view IP() const { return ip_; }
    // The route that matched ("/swagger/*"), once routing has run.
    std::string_view RoutePath() const;
    // The multipart form of the request, parsed when first asked for unless
    // the server already parsed it while reading the request.
    std::pair<const MultipartForm*, Err> MultipartFormData();

    // ---- response ----
    void Status(int code) { status_ = code; }
    int StatusCode() const { return status_; }
    void Set(std::string_view name, std::string_view value);
    std::optional<std::string_view> ResponseHeader(std::string_view name) const;
    void Type(std::string_view content_type) { content_type_.assign(content_type); }
    std::string_view ContentType() const { return content_type_; }
    std::string& ResponseBody() { return body_; }
    void SendString(std::string_view body) { body_.assign(body); }
    void Redirect(std::string_view location, int status);
    // Drops every response header and the body, e.g. before an error answer.
    void ResetResponse();

    // Runs the next middleware stage, or the route when none is left.
    asio::awaitable<Err> Next();
    // True once the server has begun to shut down; long waits end early.
    bool Stopping() const;

    // ---- for the server ----
    const std::vector<std::pair<std::string, std::string>>& ResponseHeaders() const { return headers_; }
    void SetForm(MultipartForm form) { form_ = std::move(form); }

private:
    friend class App;

    App& app_;
    const RequestSource& req_;
    std::string_view ip_;
    std::string_view method_;
    std::string_view path_;
    std::string_view query_;
    std::string lower_path_;
    size_t next_stage_ = 0;
    const Route* route_ = nullptr;
    std::vector<std::pair<std::string_view, std::string_view>> params_;
    std::optional<MultipartForm> form_;

    int status_ = 200;
    std::string content_type_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
};

}  // namespace platform::http

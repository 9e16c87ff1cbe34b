// The request context handed to middleware and handlers.
#pragma once

#include "platform/core/error.hpp"
#include "platform/http/error.hpp"
#include "platform/http/multipart.hpp"
#include "platform/http/observe.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

namespace asio = boost::asio;

class Ctx;

// Turns an error into an answer; returns an error only when it cannot.
using ErrorHandlerFn = std::function<Err(Ctx&, const Err&)>;
using Handler = std::function<asio::awaitable<Err>(Ctx&)>;

// Where a streamed answer's body goes once its head has been sent.
class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    // Sends `bytes` to the client; an error when the client is gone.
    virtual asio::awaitable<Err> Write(std::string_view bytes) = 0;
};
// Writes a streamed body. An error ends the answer where it stands and
// closes the connection: the head, status included, has already gone out.
using BodyProducer = std::function<asio::awaitable<Err>(BodyWriter&)>;

// A request body read while it arrives, for a route whose body rule streams
// it (App::SetBodyRule): the process holds a piece at a time, whatever the
// body's size.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The next bytes of the body, valid until the next call; empty at its
    // end. An error when the client stops sending for the read time-out
    // (408), sends more than the route's limit (413) or a malformed chunk
    // (400), or is gone.
    virtual asio::awaitable<std::pair<std::string_view, Err>> Read() = 0;
    // The length the head declared, if it declared one.
    virtual std::optional<uint64_t> Declared() const = 0;
};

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
    // The body as it arrives, for a route that streams it; else none.
    virtual BodySource* Streamed() const { return nullptr; }
};

class Ctx {
public:
    Ctx(App& app, const RequestSource& req, std::string_view ip);

    // ---- request ----
    std::string_view Method() const { return method_; }
    // The path as the client sent it, without the query.
    std::string_view Path() const { return path_; }
    std::string_view QueryString() const { return query_; }
    // The first value of a query parameter, URL-decoded.
    std::optional<std::string> Query(std::string_view name) const;
    std::string_view Params(std::string_view name) const;
    std::string_view Get(std::string_view header) const { return req_.Header(header); }
    void ForEachHeader(const std::function<void(std::string_view, std::string_view)>& f) const { req_.ForEachHeader(f); }
    std::string_view Body() const { return req_.Body(); }
    // The body as it arrives, when the route's body rule streams it (Body()
    // is then empty); else null.
    BodySource* StreamedBody() const { return req_.Streamed(); }
    std::string_view IP() const { return ip_; }
    // The client's address: the connection's, or behind `trusted` proxies the
    // one their X-Forwarded-For names (ClientAddress).
    std::string_view Client(const Networks& trusted) const;
    // The route that matched ("/swagger/*"), once routing has run.
    std::string_view RoutePath() const;
    // The multipart form of the request, parsed when first asked for. A
    // body that cannot be read as one is a 400 when its length was declared,
    // else a plain error; a body past the form limits is always a 400.
    std::pair<const MultipartForm*, Err> MultipartFormData();

    // ---- response ----
    void Status(int code) { status_ = code; }
    int StatusCode() const { return status_; }
    void Set(std::string_view name, std::string_view value);
    std::optional<std::string_view> ResponseHeader(std::string_view name) const;
    void Type(std::string_view content_type) { content_type_.assign(content_type); }
    std::string_view ContentType() const { return content_type_; }
    // The body to send: the static one when SendStatic set it, else the owned one.
    std::string_view ResponseView() const { return static_body_.data() ? static_body_ : std::string_view(body_); }
    // The owned body, to write into; a static body is copied into it first.
    std::string& ResponseBody();
    void SendString(std::string_view body);
    // A body in storage that lasts as long as the process (files compiled
    // into the program): sent without a copy, and its compressed forms are
    // made once.
    void SendStatic(std::string_view body);
    bool StaticBody() const { return static_body_.data() != nullptr; }
    // A body written by `producer` after the head has gone out (never for
    // HEAD), of `length` bytes, or of unknown length, sent chunked.
    void SendStream(std::optional<uint64_t> length, BodyProducer producer);
    bool Streaming() const { return static_cast<bool>(stream_); }
    std::optional<uint64_t> StreamLength() const { return stream_length_; }
    BodyProducer& Stream() { return stream_; }
    void Redirect(std::string_view location, int status);
    // Drops every response header and the body (owned, static or streamed),
    // e.g. before an error answer.
    void ResetResponse();

    // Fields every log entry written for this request carries (who sent it);
    // a key is text that lasts as long as the process.
    void AddLogField(std::string_view key, std::string value) { log_fields_.emplace_back(key, std::move(value)); }
    const std::vector<std::pair<std::string_view, std::string>>& LogFields() const { return log_fields_; }
    // With request ids on: the request's id, and the traceparent to send
    // with the calls made for it (empty without a trace).
    std::string_view RequestId() const { return request_id_; }
    std::string OutgoingTraceparent() const;

    // Runs the next middleware stage, or the route when none is left.
    asio::awaitable<Err> Next();
    // True once the server has begun to shut down; long waits end early.
    bool Stopping() const;

    // ---- for the server ----
    const std::vector<std::pair<std::string, std::string>>& ResponseHeaders() const { return headers_; }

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
    bool routed_ = false;      // route_ is the match (or none)
    bool path_known_ = false;  // some route has the path, whatever its method
    std::vector<std::pair<std::string_view, std::string_view>> params_;
    std::optional<MultipartForm> form_;
    std::vector<std::pair<std::string_view, std::string>> log_fields_;
    std::string request_id_;
    std::optional<TraceContext> trace_;

    int status_ = 200;
    std::string content_type_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    std::string_view static_body_;
    BodyProducer stream_;
    std::optional<uint64_t> stream_length_;
};

}  // namespace platform::http

/*
 * Takes a request through the active stages and then the route that its method and path select,
 * and gathers the response in a Ctx. App::Handle drives this: it may resolve the route early for
 * metrics and the access log, starts the chain with Ctx::Next, and turns a returned error or an
 * exception into an answer. Stages and routes are kept in order of registration, which decides
 * both the order of the chain and which of two matching routes wins. Matching works on a
 * lower-cased copy of the path, while parameters are cut from the path as sent.
 */
#include "platform/http/app.hpp"

#include "platform/core/text.hpp"
#include "platform/http/form_stream.hpp"
#include "platform/http/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace platform::http {

namespace {

// The lower-cased segments of a route key.
std::vector<std::string> SplitSegments(std::string_view key) {
    // Must split the way PathSegments does, since PathMatches compares the two index by index. An
    // empty key, the route "/", has no segments. Parameter names are lower-cased along with the
    // rest.
    std::vector<std::string> out;
    for (size_t i = 0; !key.empty();) {
        const size_t j = std::min(key.find('/', i), key.size());
        std::string seg(key.substr(i, j - i));
        for (char& ch : seg) ch = LowerAscii(ch);
        out.push_back(std::move(seg));
        if (j == key.size()) break;
        i = j + 1;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string_view RouteKey(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // The loop leaves a lone "/" alone, and this turns it into the empty key. "/Users/" gives
    // "Users"; the case is kept.
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return path;
}

// A single pass over the input, so the '&' of an entity just written is not escaped again.
std::string HtmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// A status outside the table gives an empty text, which callers must be ready for.
std::string_view StatusText(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// ---------------------------------------------------------------- Ctx

namespace {

// The target without the scheme and authority of an absolute form.
std::string_view OriginForm(std::string_view target) {
    if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
        const size_t slash = target.find('/', target.find("//") + 2);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return target;
}

}  // namespace

// Cuts the target as the Ctx constructor does, so that BodyRuleFor looks up the same path the
// request is later routed by.
std::string_view TargetPath(std::string_view target) {
    target = OriginForm(target);
    return target.substr(0, target.find('?'));
}

Ctx::Ctx(App& app, const RequestSource& req, std::string_view ip) : app_(app), req_(req), ip_(ip) {
    method_ = req.Method();
    const std::string_view target = OriginForm(req.Target());
    // Only the first '?' separates: "/a?x=1?y" has the path "/a" and the query "x=1?y".
    const size_t q = target.find('?');
    path_ = target.substr(0, q);
    if (q != std::string_view::npos) query_ = target.substr(q + 1);
}

std::optional<std::string> Ctx::Query(std::string_view name) const { return QueryValue(query_, name); }

// Compares names exactly, and those were lower-cased with the route: the value of ":userId" is
// found under "userid", the rest matched by a wildcard under "*". An unknown name gives an empty
// view, as does an empty wildcard.
std::string_view Ctx::Params(std::string_view name) const {
    for (const auto& [k, v] : params_)
        if (k == name) return v;
    return {};
}

bool Ctx::Stopping() const { return app_.Stopping(); }

// Empty before the route is resolved, and also when no route matched.
std::string_view Ctx::RoutePath() const { return route_ ? std::string_view(route_->path) : std::string_view(); }

// With no trusted networks the forwarding header is not looked at and ip_ stands. Otherwise the
// header may occur several times, so its values are collected in the order they are visited.
std::string_view Ctx::Client(const Networks& trusted) const {
    if (trusted.Empty()) return ip_;
    std::vector<std::string_view> forwarded;
    ForEachHeader([&](std::string_view name, std::string_view value) {
        if (EqualFold(name, "X-Forwarded-For")) forwarded.push_back(value);
    });
    return ClientAddress(trusted, ip_, forwarded);
}

// Parses the body on the first success only; later calls return the same form, which belongs to
// this Ctx. A failure is not remembered, so another call parses again.
std::pair<const MultipartForm*, Err> Ctx::MultipartFormData() {
    if (form_) return {&*form_, {}};
    const auto boundary = MultipartBoundary(Get("Content-Type"));
    if (!boundary) return {nullptr, MakeError("request Content-Type has bad boundary or is not multipart/form-data")};
    // Filled as a local first, so a form that fails halfway never reaches form_.
    MultipartForm form;
    if (Err e = ParseMultipart(Body(), *boundary, form)) return {nullptr, FormError(e, !Get("Content-Length").empty())};
    form_ = std::move(form);
    return {&*form_, {}};
}

// Replaces the value of a name already present, whatever its letter case, and keeps the spelling
// of the first call. Setting a name twice therefore leaves one header.
void Ctx::Set(std::string_view name, std::string_view value) {
    for (auto& [k, v] : headers_) {
        if (EqualFold(k, name)) {
            v.assign(value);
            return;
        }
    }
    headers_.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string_view> Ctx::ResponseHeader(std::string_view name) const {
    // The content type is kept outside headers_, so this name gives a value even when that value
    // is empty.
    if (EqualFold(name, "Content-Type")) return content_type_;
    for (const auto& [k, v] : headers_)
        if (EqualFold(k, name)) return v;
    return std::nullopt;
}

void Ctx::Redirect(std::string_view location, int status) {
    Set("Location", location);
    status_ = status;
}

std::string& Ctx::ResponseBody() {
    // A static body is only viewed, so it is copied into body_ before the caller gets a string to
    // change. A non-null data pointer is what marks a static body as present.
    if (static_body_.data()) {
        body_.assign(static_body_);
        static_body_ = {};
    }
    return body_;
}

void Ctx::SendString(std::string_view body) {
    static_body_ = {};
    body_.assign(body);
}

void Ctx::SendStatic(std::string_view body) {
    body_.clear();
    // The text is not copied and must outlive its use in the response. A null view is replaced by
    // an empty literal, because a null pointer here would mean that no static body is set.
    static_body_ = body.data() ? body : std::string_view("", 0);
}

void Ctx::SendStream(std::optional<uint64_t> length, BodyProducer producer) {
    body_.clear();
    static_body_ = {};
    // The producer is only stored here, so whatever it captures must still be alive when it is
    // called later.
    stream_ = std::move(producer);
    stream_length_ = length;
}

// Clears the response alone. The matched route, the request id and the trace stay, and Handle
// still needs them after a crash.
void Ctx::ResetResponse() {
    status_ = 200;
    content_type_.clear();
    headers_.clear();
    body_.clear();
    static_body_ = {};
    stream_ = nullptr;
    stream_length_.reset();
}

asio::awaitable<Err> Ctx::Next() {
    if (next_stage_ < app_.active_stages_.size()) {
        // The position moves on before the handler runs, so that a Next called inside it reaches
        // the following stage. With two active stages, the first call runs stage 0, the call
        // inside that runs stage 1, and the one inside that runs the route. A stage that does not
        // call Next ends the chain with its own answer.
        const auto& stage = app_.stages_[app_.active_stages_[next_stage_++]];
        co_return co_await stage.handler(*this);
    }
    co_return co_await app_.RunRoute(*this);
}

// ---------------------------------------------------------------- App

void Group::Get(std::string_view path, Handler h, std::string name) {
    // The prefix and path are joined as they stand: "/api" and "users" would make "/apiusers", so
    // the path needs its own leading slash.
    app_.Get(prefix_ + std::string(path), std::move(h), std::move(name));
}
void Group::Post(std::string_view path, Handler h, std::string name) {
    app_.Post(prefix_ + std::string(path), std::move(h), std::move(name));
}
void Group::Put(std::string_view path, Handler h, std::string name) {
    app_.Put(prefix_ + std::string(path), std::move(h), std::move(name));
}
void Group::Patch(std::string_view path, Handler h, std::string name) {
    app_.Patch(prefix_ + std::string(path), std::move(h), std::move(name));
}
void Group::Delete(std::string_view path, Handler h, std::string name) {
    app_.Delete(prefix_ + std::string(path), std::move(h), std::move(name));
}

void App::Use(std::string name, Handler h, bool active) {
    // Taken before the push, so it is the index of the new stage. An index stays right when
    // stages_ grows. Inactive stages never run but still appear in the route table.
    if (active) active_stages_.push_back(stages_.size());
    stages_.push_back(Stage{std::move(name), std::move(h), active});
    ++handlers_count_;
}

void App::Add(std::string_view method, std::string_view path, Handler h, std::string name, bool active) {
    Route r;
    r.method = std::string(method);
    // "users", "/users" and "/users/" all become "/users". The case is kept here for display and
    // for SetBodyRule; only the segments are lower-cased. Duplicates are not refused, and Find
    // takes the earlier one.
    r.path = "/" + std::string(RouteKey(path));
    r.name = std::move(name);
    r.handler = std::move(h);
    r.active = active;
    r.segments = SplitSegments(RouteKey(r.path));
    routes_.push_back(std::move(r));
    ++handlers_count_;
}

void App::Get(std::string_view path, Handler h, std::string name, bool active) {
    Add("GET", path, std::move(h), std::move(name), active);
    ++handlers_count_;  // the same handler answers HEAD
}

namespace {

// The segments of a lower-cased route key, as byte ranges; at most 64 (a
// longer path matches only a route ending in "*").
struct PathSegments {
    struct Seg {
        size_t pos, len;
    };
    // A fixed array, so that splitting a path allocates nothing.
    Seg at[64];
    size_t count = 0;
    bool too_many = false;

    explicit PathSegments(std::string_view lower) {
        if (lower.empty()) return;
        size_t i = 0;
        while (true) {
            const size_t j = std::min(lower.find('/', i), lower.size());
            // Tested before the write, so a 65th segment sets the flag and count stays at 64.
            if (count == 64) {
                too_many = true;
                return;
            }
            at[count++] = Seg{i, j - i};
            if (j >= lower.size()) return;
            i = j + 1;
        }
    }
};

// Only a final "*" is a wildcard; anywhere else it is compared as plain text.
bool IsWildcard(const Route& r) { return !r.segments.empty() && r.segments.back() == "*"; }

bool PathMatches(const Route& r, const PathSegments& segs, std::string_view lower) {
    const bool wildcard = IsWildcard(r);
    const size_t fixed = wildcard ? r.segments.size() - 1 : r.segments.size();
    // Of a path that was too long only 64 segments are known, so without this it could pass for a
    // route of exactly 64.
    if (segs.too_many && !wildcard) return false;
    if (wildcard ? segs.count < fixed : segs.count != fixed) return false;
    for (size_t k = 0; k < fixed; ++k) {
        const std::string& want = r.segments[k];
        const std::string_view got = lower.substr(segs.at[k].pos, segs.at[k].len);
        // A parameter takes any segment but an empty one.
        if (want.front() == ':' ? got.empty() : want != got) return false;
    }
    return true;
}

// The path parameters of a matched route, taken from the path as sent.
template <class Params>
void BindParams(const Route& r, const PathSegments& segs, std::string_view path, Params& params) {
    // Call only after PathMatches has accepted the route, since the segments are read without a
    // check. Names are views into the route and values are views into the path, so both must
    // outlive params.
    const bool wildcard = IsWildcard(r);
    const size_t fixed = wildcard ? r.segments.size() - 1 : r.segments.size();
    params.clear();
    for (size_t k = 0; k < fixed; ++k) {
        if (r.segments[k].front() == ':') {
            params.emplace_back(std::string_view(r.segments[k]).substr(1), path.substr(segs.at[k].pos, segs.at[k].len));
        }
    }
    if (wildcard) {
        const size_t start = fixed < segs.count ? segs.at[fixed].pos : path.size();
        params.emplace_back("*", path.substr(std::min(start, path.size())));
    }
}

}  // namespace

const Route* App::Find(std::string_view method, std::string_view path, std::string& lower_path, bool& path_known,
                       std::vector<std::pair<std::string_view, std::string_view>>* params) const {
    // The key lower-cased; byte positions stay those of the key as sent.
    path = RouteKey(path);
    // Written to the caller's string. Lower-casing changes no lengths, so positions found in it
    // can be used on the key as sent.
    lower_path.assign(path);
    for (char& ch : lower_path) ch = LowerAscii(ch);
    const std::string_view lower = lower_path;
    const PathSegments segs(lower);

    if (method == "HEAD") method = "GET";
    path_known = false;
    // The first match in order of registration wins, so "/users/me" has to be added before
    // "/users/:id" to be reached.
    for (const Route& r : routes_) {
        if (!r.active || !PathMatches(r, segs, lower)) continue;
        // Set before the method is compared, and the search goes on: when no route with this path
        // takes the method, RunRoute can answer 405 and not 404.
        path_known = true;
        if (r.method != method) continue;
        if (params) BindParams(r, segs, path, *params);
        return &r;
    }
    return nullptr;
}

const Route* App::Match(Ctx& c, bool& path_known) const { return Find(c.method_, c.path_, c.lower_path_, path_known, &c.params_); }

// Applies to routes already added, so call it after them. The path is compared in its original
// case with parameters spelled as registered; if nothing matches, nothing changes.
void App::SetBodyRule(std::string_view method, std::string_view path, BodyRule rule) {
    const std::string key = "/" + std::string(RouteKey(path));
    for (Route& r : routes_) {
        if (r.method != method || r.path != key) continue;
        r.body_limit = rule.limit;
        r.streamed_body = rule.streamed;
        body_rules_ = true;
        // Starts at the server's own limit and only grows here, so it bounds the limits of all
        // routes.
        largest_body_limit_ = std::max(largest_body_limit_, rule.limit);
    }
}

BodyRule App::BodyRuleFor(std::string_view method, std::string_view target) const {
    const BodyRule server{settings_.body_limit, false};
    // Without any rule the route lookup is saved.
    if (!body_rules_) return server;
    std::string lower;
    bool known = false;
    const Route* r = Find(method, TargetPath(target), lower, known, nullptr);
    // A limit of 0 means the route has no rule of its own, and an unknown path gets the server's
    // rule too.
    if (!r || r->body_limit == 0) return server;
    return BodyRule{r->body_limit, r->streamed_body};
}

void App::Resolve(Ctx& c) const {
    c.route_ = Match(c, c.path_known_);
    // Kept apart from route_, which is also null after a search that found nothing; RunRoute then
    // does not search again.
    c.routed_ = true;
}

asio::awaitable<Err> App::RunRoute(Ctx& c) {
    if (!c.routed_) Resolve(c);
    if (!c.route_) {
        if (c.path_known_) co_return HttpError(405, "Method Not Allowed");
        // The path is the client's own text, so it is escaped before it goes into the message.
        co_return HttpError(404, "Cannot " + std::string(c.method_) + " " + HtmlEscape(c.path_));
    }
    co_return co_await c.route_->handler(c);
}

void App::HandleError(Ctx& c, const Err& err) {
    Err failed;
    if (settings_.error_handler) {
        // An error returned by the handler means that it could not answer, and the plain 500 below
        // then takes over.
        failed = settings_.error_handler(c, err);
    } else {
        const auto* h = err.As<HttpError>();
        // An error that is not an HttpError becomes a 500, with its own text as the body.
        c.Status(h ? h->Status() : 500);
        c.Type("text/plain; charset=utf-8");
        c.SendString(err.Text());
    }
    // Overwrites status, type and body; headers set earlier remain.
    if (failed) {
        c.Status(500);
        c.Type("text/plain; charset=utf-8");
        c.SendString("Internal Server Error");
    }
}

// The request's id (a plain one it brought, from a trusted proxy when
// proxies are trusted, else a new one) and, with request ids on, its trace
// context, in its log entries from here on.
void App::Identify(Ctx& c) const {
    const Observe& o = settings_.observe;
    const std::string_view sent = c.Get("X-Request-ID");
    if (PlainRequestId(sent) && (o.trusted.Empty() || o.trusted.Contains(c.IP()))) {
        c.request_id_.assign(sent);
    } else {
        c.request_id_ = NewRequestId();
    }
    c.AddLogField("request_id", c.request_id_);
    // The id is made for the access log even when request ids are off, but the trace is read only
    // when they are on.
    if (!o.request_ids) return;
    if (const std::string_view parent = c.Get("traceparent"); !parent.empty()) {
        c.trace_ = ParseTraceparent(parent);
        // A traceparent that does not parse leaves trace_ empty, and the request goes on without a
        // trace.
        if (c.trace_) c.AddLogField("trace_id", c.trace_->trace_id);
    }
}

asio::awaitable<void> App::Handle(Ctx& c) {
    const Observe& o = settings_.observe;
    const auto start = metrics_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    if (metrics_) metrics_->Begin();
    // Before the stages, so that what they refuse counts (and is logged)
    // under its route too.
    if (metrics_ || o.access) Resolve(c);
    // Has to run before the stages, so that what they log carries the id.
    if (o.request_ids || o.access) Identify(c);
    Err err;
    bool crashed = false;
    try {
        err = co_await c.Next();
    } catch (...) {
        crashed = true;
    }
    if (crashed) {
        // A failure nobody recovered: answer 500 rather than half an answer.
        c.ResetResponse();
        c.Status(500);
        c.Type("text/plain; charset=utf-8");
        c.SendString("Internal Server Error");
    } else if (err) {
        HandleError(c, err);
    }
    // Comes after the error handling because ResetResponse clears the headers. It also replaces an
    // id that a handler set itself.
    if (settings_.observe.request_ids) c.Set("X-Request-ID", c.request_id_);
    // Read last, when errors and exceptions have become a status. It closes the Begin above, and
    // the route is null when none matched.
    if (metrics_) metrics_->End(c.route_, c.method_, c.status_, std::chrono::steady_clock::now() - start);
}

void App::Answered(const Ctx& c, uint64_t bytes, std::chrono::nanoseconds took, bool cut) const {
    const Observe& o = settings_.observe;
    // Leaves before the client address is worked out, which would be wasted without a receiver.
    if (!o.access) return;
    o.access(Access{.method = c.method_,
                    .route = c.RoutePath(),
                    .status = c.status_,
                    .bytes = bytes,
                    .took = took,
                    .request_id = c.request_id_,
                    .client = c.Client(o.trusted),
                    .cut = cut});
}

void App::WriteMetrics(metrics::Exposition& out) const {
    if (metrics_) metrics_->Write(out);
}

// Empty when the request brought no usable trace or request ids are off, so callers must treat an
// empty text as no header.
std::string Ctx::OutgoingTraceparent() const { return trace_ ? ChildTraceparent(*trace_) : std::string(); }

// The limit reads settings_ and not the parameter, which has been moved from by then; settings_
// must therefore be declared first.
App::App(Settings settings) : settings_(std::move(settings)), largest_body_limit_(settings_.body_limit) {}
App::~App() = default;

Err App::Listen(std::string_view address, Runtime& runtime) {
    // Built here because it needs the registered routes and the size of the runtime. A repeated
    // Listen keeps the existing counts.
    if (settings_.observe.metrics && !metrics_) metrics_ = std::make_unique<RequestMetrics>(routes_, runtime.Size());
    server_ = Server::Make(*this, runtime);
    Err e = server_->Listen(address);
    if (e) {
        // After a failed start there is no server, so Port gives 0 and Address gives an empty
        // text.
        server_.reset();
        return e;
    }
    if (settings_.print_routes) PrintRouteTable();
    return e;
}

uint16_t App::Port() const { return server_ ? server_->Port() : 0; }

std::string App::Address() const { return server_ ? server_->Address() : std::string(); }

void App::Shutdown() {
    // Set before the server is told, so handlers that poll Stopping can see it while the server
    // shuts down. The access log is flushed last.
    stopping_ = true;
    if (server_) server_->Shutdown();
    if (settings_.observe.flush_access) settings_.observe.flush_access();
}

// To standard output, coloured on a terminal unless TERM is dumb or NO_COLOR is 1.
void App::PrintRouteTable() const {
    const char* term = std::getenv("TERM");
    const char* no_color = std::getenv("NO_COLOR");
    // Both variables may be unset, so each pointer is tested before it becomes a view.
    const bool colour = ::isatty(STDOUT_FILENO) && !(term && std::string_view(term) == "dumb") &&
                        !(no_color && std::string_view(no_color) == "1");
    const std::string table = RouteTable(colour);
    std::fwrite(table.data(), 1, table.size(), stdout);
    // Output to a file or pipe is buffered and would otherwise show up late.
    std::fflush(stdout);
}

std::string App::RouteTable(bool colour) const {
    struct Row {
        std::string method, path, name, handlers;
    };
    std::vector<Row> rows;
    // A stage applies to every path, so it is listed under "/" once for each method, whether
    // active or not.
    for (const auto& s : stages_)
        for (auto m : kMethods) rows.push_back(Row{std::string(m), "/", "", s.name});
    for (const auto& r : routes_) {
        rows.push_back(Row{r.method, r.path, r.name, r.name.empty() ? "handler" : r.name});
        if (r.method == "GET") rows.push_back(Row{"HEAD", r.path, r.name, r.name.empty() ? "handler" : r.name});
    }
    // Stable, so rows with equal paths keep their order: the stages under "/" stay ahead of a
    // route for "/".
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.path < b.path; });
    // Without colour the codes are empty strings, so the same format lines serve both cases.
    const char* cm = colour ? "\x1b[94m" : "";
    const char* cp = colour ? "\x1b[92m" : "";
    const char* cn = colour ? "\x1b[96m" : "";
    const char* ch = colour ? "\x1b[93m" : "";
    const char* reset = colour ? "\x1b[0m" : "";
    std::string out;
    out += fmt::format("{}method{}\t| {}path{}\t| {}name{}\t| {}handlers{}\n", cm, reset, cp, reset, cn, reset, ch, reset);
    out += fmt::format("{}------{}\t| {}----{}\t| {}----{}\t| {}--------{}\n", cm, reset, cp, reset, cn, reset, ch, reset);
    for (const auto& r : rows)
        out += fmt::format("{}{}{}\t| {}{}{}\t| {}{}{}\t| {}{}{}\n", cm, r.method, reset, cp, r.path, reset, cn, r.name,
                           reset, ch, r.handlers, reset);
    return out;
}

}  // namespace platform::http

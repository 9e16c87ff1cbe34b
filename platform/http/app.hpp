// The HTTP application: middleware stages, routes, the error handler and the
// server that feeds them.
//
// Routing ignores letter case and trailing slashes and matches the path as it
// was sent (not unescaped). A route path may hold parameters (":id", one
// segment) and a trailing wildcard ("*"). Every GET route answers HEAD too.
// A path that matches no route is a 404, one that matches routes of other
// methods only a 405; both are errors handed to the error handler.
#pragma once

#include "platform/core/error.hpp"
#include "platform/core/runtime.hpp"
#include "platform/http/ctx.hpp"
#include "platform/http/observe.hpp"
#include "platform/http/query.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct Settings {
    std::string server_name;          // "Server" header; none when empty
    int64_t idle_timeout_seconds = 0;   // kept-alive connections; 0: no limit
    int64_t read_timeout_seconds = 60;  // a request's head, then its body; 408 when passed; 0: no limit
    int64_t write_timeout_seconds = 60;  // an answer's client taking no bytes of it; closed when passed; 0: no limit
    // The least an answer's client must take: this many bytes a second, over
    // every `write_rate_window_seconds` that sends wait for it; closed when
    // it takes less; 0: no minimum.
    int64_t write_min_rate = 4096;
    int64_t write_rate_window_seconds = 10;
    bool print_routes = false;
    bool shared_port = false;  // other processes of ours serve the same address
    size_t body_limit = 4 * 1024 * 1024;
    size_t head_limit = 4096;  // a request's head; 431 beyond
    size_t max_connections = 262144;
    ErrorHandlerFn error_handler;
    Observe observe;
};

struct Route {
    std::string method;
    std::string path;  // as registered: "/" and its RouteKey
    std::string name;  // shown in the route table
    Handler handler;
    bool active = true;  // inactive routes are listed but never match
    std::vector<std::string> segments;  // lower case; ":x" parameter, "*" wildcard
    size_t body_limit = 0;       // 0: the server's
    bool streamed_body = false;  // its handler reads the body as it arrives
};

// What a route does with its request's body: the most it may hold, and
// whether its handler reads it as it arrives (Ctx::StreamedBody) rather than
// finding it read whole.
struct BodyRule {
    size_t limit = 0;
    bool streamed = false;
};

class App;

class Group {
public:
    Group(App& app, std::string prefix) : app_(app), prefix_(std::move(prefix)) {}
    void Get(std::string_view path, Handler h, std::string name = {});
    void Post(std::string_view path, Handler h, std::string name = {});
    void Put(std::string_view path, Handler h, std::string name = {});
    void Patch(std::string_view path, Handler h, std::string name = {});
    void Delete(std::string_view path, Handler h, std::string name = {});
    App& app() { return app_; }

private:
    App& app_;
    std::string prefix_;
};

class Server;

class App {
public:
    explicit App(Settings settings);
    ~App();

    const Settings& settings() const { return settings_; }

    // A stage every request passes before its route. An inactive stage is
    // installed (listed and counted) but passes requests straight on.
    void Use(std::string name, Handler h, bool active = true);

    void Add(std::string_view method, std::string_view path, Handler h, std::string name = {}, bool active = true);
    void Get(std::string_view path, Handler h, std::string name = {}, bool active = true);
    void Post(std::string_view path, Handler h, std::string name = {}) { Add("POST", path, std::move(h), std::move(name)); }
    void Put(std::string_view path, Handler h, std::string name = {}) { Add("PUT", path, std::move(h), std::move(name)); }
    void Patch(std::string_view path, Handler h, std::string name = {}) { Add("PATCH", path, std::move(h), std::move(name)); }
    void Delete(std::string_view path, Handler h, std::string name = {}) { Add("DELETE", path, std::move(h), std::move(name)); }
    Group MakeGroup(std::string_view prefix) { return Group(*this, std::string(prefix)); }

    // Gives the route of `method` and `path` (as registered) a body rule of
    // its own; other routes keep the server's limit and a body read whole.
    void SetBodyRule(std::string_view method, std::string_view path, BodyRule rule);
    // The rule of the route a request's head names, decided before its body
    // is read.
    BodyRule BodyRuleFor(std::string_view method, std::string_view target) const;
    // The largest limit of any route: what a body may declare before its
    // route's rule is known.
    size_t LargestBodyLimit() const { return largest_body_limit_; }

    // Middleware and route handlers registered; a GET route counts twice (GET and HEAD).
    size_t HandlersCount() const { return handlers_count_; }

    // Binds the address (host:port, IPv4) and serves on the runtime's workers
    // until Shutdown. Errors: "failed to listen: ...".
    Err Listen(std::string_view address, Runtime& runtime);
    uint16_t Port() const;
    // The bound address, "ip:port"; empty while not listening.
    std::string Address() const;
    // Stops accepting, closes idle connections and waits until the requests
    // in progress are answered.
    void Shutdown();

    // Runs the middleware stages and the route for a request, then the error
    // handler if they failed.
    asio::awaitable<void> Handle(Ctx& c);
    void HandleError(Ctx& c, const Err& err);
    // After a handled request's answer has gone out (`bytes` of its body,
    // `took` since it was read whole; `cut` short): its access log entry.
    void Answered(const Ctx& c, uint64_t bytes, std::chrono::nanoseconds took, bool cut) const;
    bool Logging() const { return static_cast<bool>(settings_.observe.access); }

    // The table printed when listening starts, sorted by path.
    std::string RouteTable(bool colour) const;
    void PrintRouteTable() const;

    std::atomic<int64_t>& OpenConnections() { return open_connections_; }
    // The request counts and durations (with metrics on and once listening).
    void WriteMetrics(metrics::Exposition& out) const;
    bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }

private:
    friend class Ctx;

    struct Stage {
        std::string name;
        Handler handler;
        bool active;
    };

    asio::awaitable<Err> RunRoute(Ctx& c);
    // Finds the request's route once.
    void Resolve(Ctx& c) const;
    void Identify(Ctx& c) const;
    const Route* Match(Ctx& c, bool& path_known) const;
    // The route of `method` (HEAD as GET) and `path` (its route key), with
    // `lower` the key in lower case; its parameters into `params` when given.
    const Route* Find(std::string_view method, std::string_view path, std::string& lower, bool& path_known,
                      std::vector<std::pair<std::string_view, std::string_view>>* params) const;

    Settings settings_;
    std::vector<Stage> stages_;
    std::vector<size_t> active_stages_;
    std::vector<Route> routes_;
    size_t handlers_count_ = 0;
    size_t largest_body_limit_ = 0;
    bool body_rules_ = false;
    std::unique_ptr<Server> server_;
    std::unique_ptr<RequestMetrics> metrics_;
    std::atomic<int64_t> open_connections_{0};
    std::atomic<bool> stopping_{false};
};

// The methods of HTTP/1.1; a request with any other is refused.
inline constexpr std::array<std::string_view, 9> kMethods = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                              "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// The part of a path that routing compares, without regard to letter case:
// without trailing slashes, then without its leading slash ("/a/b/", "a/b"
// and "/a/b" give "a/b"; "/" and "" give ""). Route paths and request paths
// alike go through it, and so does whatever else matches a path as the
// routes do.
std::string_view RouteKey(std::string_view path);
// The path of a request target: without the query, and without the scheme
// and authority of an absolute form.
std::string_view TargetPath(std::string_view target);
std::string_view StatusText(int status);
// The HTML-escaped form used in "Cannot GET /path".
std::string HtmlEscape(std::string_view s);

}  // namespace platform::http

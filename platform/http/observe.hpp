// What operators watch of the requests: counts and durations by route,
// request ids and trace context.
#pragma once

#include "platform/core/metrics.hpp"
#include "platform/http/forwarded.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct Route;

// One request as the access log writes it, once its answer has gone out.
struct Access {
    std::string_view method;
    std::string_view route;       // the template of the route that matched ("/cities/:id"); empty: none did
    int status = 0;
    uint64_t bytes = 0;           // of the answer's body that went out
    std::chrono::nanoseconds took{};  // from the request read whole to the answer's last byte sent
    std::string_view request_id;
    std::string_view client;      // the client's address, behind trusted proxies
    bool cut = false;             // the answer ended early: the client went away, or took nothing in time
};
using AccessLog = std::function<void(const Access&)>;

// What the application does for operators; all off by default.
struct Observe {
    bool metrics = false;      // count requests by route, method and status class (WriteMetrics)
    bool request_ids = false;  // an X-Request-ID on every answer and in the request's log entries; trace context read
    // One call per request answered (every request that was read whole);
    // requests get an id for it (kept, or made, as with request_ids), in
    // their log entries too, without the header.
    AccessLog access;
    std::function<void()> flush_access;  // writes what the access log holds back; run at the stop
    // With proxies trusted, only their X-Request-ID is kept and the client
    // is the one their X-Forwarded-For names; without, any client's plain
    // id is kept.
    Networks trusted;
};

// A client's request id is kept when it is at most this long and made of
// letters, digits and "-_.:" only.
inline constexpr size_t kMaxRequestId = 128;
bool PlainRequestId(std::string_view id);
// 32 lower-case hex digits, random.
std::string NewRequestId();

// A trace's context as a `traceparent` header carries it.
struct TraceContext {
    std::string trace_id;  // 32 hex digits, not all zero
    std::string span_id;   // 16 hex digits, not all zero: the caller's span
    std::string flags;     // 2 hex digits
};
// Reads a traceparent of version 00 (and the first four fields of a later
// version); nothing when it does not read or names an invalid trace.
std::optional<TraceContext> ParseTraceparent(std::string_view value);
// The traceparent for a call made on behalf of `trace`: the same trace, a
// new span.
std::string ChildTraceparent(const TraceContext& trace);

// Request counts and durations, striped by worker: one set of series per
// route (its own method and HEAD) and per method for requests no route
// matched, times five status classes.
class RequestMetrics {
public:
    RequestMetrics(const std::vector<Route>& routes, size_t stripes);
    void Begin() { in_flight_.Add(1); }
    void End(const Route* route, std::string_view method, int status, std::chrono::nanoseconds took);
    void Write(metrics::Exposition& out) const;

private:
    size_t Series(const Route* route, std::string_view method) const;

    const std::vector<Route>& routes_;
    size_t routes_count_;  // routes added later count as matching none
    metrics::HistogramSet durations_;
    metrics::Counter in_flight_;
};

}  // namespace platform::http

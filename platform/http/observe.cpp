/*
 * Provides request ids, trace context and request metrics. Ids and new spans come from one
 * per-thread random source. RequestMetrics maps route, method and status class to one flat
 * histogram index in End, and Write turns each index back into labels, so the two must agree on
 * the layout. Begin and End have to be paired for each request, since the in-flight gauge is their
 * difference.
 */
#include "platform/http/observe.hpp"

#include "platform/http/app.hpp"

#include <algorithm>
#include <random>

namespace platform::http {

namespace {

// Upper-case digits fail. Empty text passes, so callers check the length first.
bool IsHex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool AllZero(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

// Hex digits of a random number from a generator of the calling thread's own.
std::string RandomHex(size_t digits) {
    // One generator per thread needs no lock. The seed joins two 32-bit draws into 64 bits.
    thread_local std::mt19937_64 gen{[] {
        std::random_device rd;
        return (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(digits, '0');
    uint64_t bits = 0;
    for (size_t i = 0; i < digits; ++i) {
        if (i % 16 == 0) {
            // One draw serves 16 digits of four bits each. A zero draw is repeated, so no full
            // block of 16 is all zeros and a new span id is one that ParseTraceparent accepts.
            do bits = gen();
            while (bits == 0);
        }
        out[i] = kHex[bits & 15];
        bits >>= 4;
    }
    return out;
}

}  // namespace

bool PlainRequestId(std::string_view id) {
    if (id.empty() || id.size() > kMaxRequestId) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == ':';
    });
}

std::string NewRequestId() { return RandomHex(32); }

std::optional<TraceContext> ParseTraceparent(std::string_view v) {
    // version "-" trace-id "-" parent-id "-" flags, lower-case hex; a later
    // version may add fields after a dash.
    if (v.size() < 55 || v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
    // The fields take 2, 32, 16 and 2 characters with three dashes between them, 55 in all, which
    // puts the dashes at 2, 35 and 52.
    const std::string_view version = v.substr(0, 2), trace = v.substr(3, 32), span = v.substr(36, 16), flags = v.substr(53, 2);
    if (!IsHex(version) || version == "ff" || !IsHex(trace) || !IsHex(span) || !IsHex(flags)) return std::nullopt;
    // Version 00 must end after the flags; a later version may run on only if a dash stands at
    // position 55.
    if (version == "00" ? v.size() != 55 : v.size() > 55 && v[55] != '-') return std::nullopt;
    if (AllZero(trace) || AllZero(span)) return std::nullopt;
    return TraceContext{std::string(trace), std::string(span), std::string(flags)};
}

std::string ChildTraceparent(const TraceContext& trace) {
    // The flags pass on as received, while the version is written as 00 even if the caller sent a
    // later one.
    return "00-" + trace.trace_id + "-" + RandomHex(16) + "-" + trace.flags;
}

// ---------------------------------------------------------------- request metrics

RequestMetrics::RequestMetrics(const std::vector<Route>& routes, size_t stripes)
    : routes_(routes),
      routes_count_(routes.size()),
      durations_(metrics::DurationBounds(), (routes.size() * 2 + kMethods.size()) * 5, stripes) {}

// A route's own method and HEAD (a GET route's), or for no route the method.
size_t RequestMetrics::Series(const Route* route, std::string_view method) const {
    // The index comes from pointer distance, so `route` must point into the vector given to the
    // constructor, not at a copy of a Route.
    const size_t index = route ? static_cast<size_t>(route - routes_.data()) : routes_count_;
    // With 10 routes, HEAD on route 3 gives 3 * 2 + 1 = 7, and requests without a route start at
    // 20.
    if (index < routes_count_) return index * 2 + (method == route->method ? 0 : 1);
    const auto it = std::find(kMethods.begin(), kMethods.end(), method);
    // A method not in kMethods shares the series of the last entry, which keeps the number of
    // series fixed whatever clients send.
    return routes_count_ * 2 + static_cast<size_t>(std::min(it, kMethods.end() - 1) - kMethods.begin());
}

void RequestMetrics::End(const Route* route, std::string_view method, int status, std::chrono::nanoseconds took) {
    in_flight_.Add(-1);
    // Status 404 gives class 3; codes outside 100 to 599 fall into the nearest class, which keeps
    // the index within the series' five slots.
    const size_t status_class = static_cast<size_t>(std::clamp(status / 100, 1, 5) - 1);
    durations_.Observe(Series(route, method) * 5 + status_class, took);
}

void RequestMetrics::Write(metrics::Exposition& out) const {
    static constexpr std::string_view kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
    struct Seen {
        size_t series;
        metrics::HistogramData data;
    };
    std::vector<Seen> seen;
    // One snapshot per series feeds both families below, so the counter and the histogram agree
    // within one output. Series without observations are left out.
    for (size_t s = 0; s < durations_.Size(); ++s) {
        metrics::HistogramData d = durations_.Snapshot(s);
        if (d.count > 0) seen.push_back(Seen{s, std::move(d)});
    }
    const auto labels = [&](size_t series, auto&& f) {
        // Undoes the index from End: 38 is pair 7 and class 3, and pair 7 is route 3 with HEAD,
        // status "4xx".
        const size_t pair = series / 5;
        const std::string_view status = kClasses[series % 5];
        if (pair < routes_count_ * 2) {
            const Route& r = routes_[pair / 2];
            f(metrics::Labels{{"method", pair % 2 ? std::string_view("HEAD") : std::string_view(r.method)},
                              {"route", r.path},
                              {"status", status}});
        } else {
            f(metrics::Labels{{"method", kMethods[pair - routes_count_ * 2]}, {"route", "none"}, {"status", status}});
        }
    };
    out.Family("portal_http_requests_total", "counter", "Requests answered, by method, route and status class.");
    for (const auto& s : seen)
        labels(s.series, [&](metrics::Labels l) { out.Sample("portal_http_requests_total", l, s.data.count); });
    out.Family("portal_http_request_duration_seconds", "histogram",
               "Time from the start of a request's handling until its answer was ready, by method, route and status class.");
    for (const auto& s : seen)
        labels(s.series, [&](metrics::Labels l) {
            out.Histogram("portal_http_request_duration_seconds", l, durations_.Buckets(), s.data);
        });
    out.Family("portal_http_requests_in_flight", "gauge", "Requests being handled.");
    out.Sample("portal_http_requests_in_flight", {}, in_flight_.Value());
}

}  // namespace platform::http

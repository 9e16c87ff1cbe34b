// Rate limiter: fixed windows per client address.
//
// Every request from an address counts in the address's current window (the
// address of the client behind a trusted proxy, else of the connection); once
// more than `max` requests fell into one window the request is refused with
// 429 until the window ends. The time is a clock in whole Unix seconds that a
// background thread advances once a second, so a request never reads the
// system clock. Records whose window has ended leave the store on the next
// tick, so the store holds only the addresses seen within the last window.
#pragma once

#include "platform/core/metrics.hpp"
#include "platform/http/ctx.hpp"
#include "platform/http/forwarded.hpp"
#include "platform/redis/redis.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace app::middleware {

// What one request learns from the limiter.
struct LimiterDecision {
    bool allowed = true;
    int64_t limit = 0;
    int64_t remaining = 0;  // max - hits; negative when refused
    int64_t reset = 0;      // seconds until the window ends
};

// The store of per-client records, guarded by one mutex. Pure in time: the
// caller passes the current second.
class LimiterStore {
public:
    // max <= 0 means 5, window_seconds <= 0 means 60.
    LimiterStore(int64_t max, int64_t window_seconds);

    int64_t Max() const { return max_; }
    int64_t Window() const { return window_; }

    // Counts one request of `key` at second `now`.
    LimiterDecision Hit(std::string_view key, int64_t now);
    // Drops the records whose window ended at or before `now`.
    void Sweep(int64_t now);
    size_t Size() const;

private:
    struct Record {
        int64_t hits = 0;
        int64_t expiry = 0;  // whole Unix second the window ends; 0 for a fresh record
    };
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    const int64_t max_;
    const int64_t window_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Record, Hash, std::equal_to<>> records_;
    // Window ends in the order they were set (the clock never goes back and
    // the window is fixed, so this is also the order of expiry).
    std::deque<std::pair<int64_t, std::string>> expiries_;
};

// Whole Unix seconds, advanced once a second by a thread of its own; runs a
// callback after every tick.
class SecondClock {
public:
    explicit SecondClock(std::function<void(int64_t)> on_tick = {});
    ~SecondClock();
    SecondClock(const SecondClock&) = delete;
    SecondClock& operator=(const SecondClock&) = delete;

    int64_t Now() const { return now_.load(std::memory_order_relaxed); }
    void Stop();

private:
    void Run();

    std::atomic<int64_t> now_;
    std::function<void(int64_t)> on_tick_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

class Limiter : public std::enable_shared_from_this<Limiter> {
public:
    // Starts the clock. Requests from a trusted proxy count for the client
    // its X-Forwarded-For names.
    Limiter(int64_t max, int64_t window_seconds, platform::http::Networks trusted = {});
    // The same, counting in Redis (one atomic round trip per request), so
    // that every instance on the same Redis shares the counts. While Redis
    // cannot be had, requests pass without the headers; one error entry is
    // written per outage.
    Limiter(int64_t max, int64_t window_seconds, platform::http::Networks trusted, platform::Runtime& runtime,
            platform::redis::Target redis, platform::redis::Options options);

    // Stops the clock (it then stands still; requests are still counted).
    void Stop();
    // Lets go of the connections to Redis, once the workers have stopped.
    void Close();

    const LimiterStore& Store() const { return store_; }

    // The stage (it keeps the limiter alive): refuses with a plain 429 or passes on and adds the
    // X-RateLimit headers to whatever answer comes back.
    platform::http::Handler Handler();
    // Requests allowed and refused; with Redis, those it could not count.
    void WriteMetrics(platform::metrics::Exposition& out) const;

private:
    boost::asio::awaitable<std::optional<LimiterDecision>> Decide(std::string_view key);
    boost::asio::awaitable<std::optional<LimiterDecision>> HitRedis(std::string_view key);

    LimiterStore store_;
    const platform::http::Networks trusted_;
    std::unique_ptr<SecondClock> clock_;
    std::unique_ptr<platform::redis::Client> redis_;
    std::atomic<bool> outage_{false};
    platform::metrics::Counter allowed_, refused_, store_errors_;
};

}  // namespace app::middleware

// Whether the database can be reached, as a pool's connects find it: each
// worker's back-off, and the outage the pool tells the statement log of
// (internal to platform/pg).
#pragma once

#include "platform/core/peer.hpp"
#include "platform/pg/pg.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace platform::pg {

using Clock = std::chrono::steady_clock;

// What clients are told of any failed connect, and of any statement that
// finds no connection it may open; why goes to the statement log.
inline constexpr const char* kConnectFailed = "failed to connect to the database";

// "30s", or "200ms" for a time that is no whole number of seconds.
std::string DurationText(std::chrono::milliseconds d);

// Whether the database can be reached, as every worker's connects find it:
// one for the whole pool. An outage begins with a connect that fails and
// ends with one that succeeds, and each end is one entry in the statement
// log: the first says where the connect went and why it failed, the second
// how long the outage lasted and how many statements were refused in it.
struct Outage {
    explicit Outage(const Options& opts);
    void Began(const std::string& where, const std::string& reason, Clock::duration took);
    void Ended(const std::string& where);
    // Statements that failed for want of a connection (counted during an outage).
    void Refused(size_t n) {
        if (down.load(std::memory_order_relaxed)) refused.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    }

    std::atomic<bool> down{false};
    std::atomic<int64_t> refused{0};
    std::atomic<Clock::rep> since{0};
    const std::string meanwhile;  // what the first entry says of the statements and connects to come
};

// A worker's connects: their back-off, and the pool's outage they tell.
class Reach {
public:
    Reach(const Options& opts, std::shared_ptr<Outage> outage)
        : backoff_(opts.reconnect_backoff, opts.reconnect_backoff_max), outage_(std::move(outage)) {}
    // Whether a connection may be opened now, and else when.
    bool MayConnect() const { return !backoff_.Waiting(); }
    Clock::time_point RetryAt() const { return backoff_.RetryAt(); }
    void Failed(const std::string& where, const std::string& reason, Clock::duration took) {
        backoff_.Failed();
        outage_->Began(where, reason, took);
    }
    void Connected(const std::string& where) {
        backoff_.Succeeded();
        outage_->Ended(where);
    }
    void Refused(size_t n) { outage_->Refused(n); }

private:
    platform::Backoff backoff_;
    const std::shared_ptr<Outage> outage_;
};

}  // namespace platform::pg

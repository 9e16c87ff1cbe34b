// Each worker's back-off and the pool's outage: the two entries of the
// statement log an outage makes.
#include "platform/pg/reach.hpp"

#include <cstdio>

namespace platform::pg {

// Whole seconds are told by the remainder: 2000 gives "2s" and 0 gives "0s", while 1500 stays
// "1500ms" rather than being rounded.
std::string DurationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

// Put together once, since it depends on the options alone; the doubling is mentioned just when
// the maximum lies above the first back-off.
Outage::Outage(const Options& opts)
    : meanwhile(std::string("until it answers, statements that find no open connection ") +
                (opts.reconnect_wait.count() > 0 ? "wait up to " + DurationText(opts.reconnect_wait) + " for one"
                                                 : std::string("fail at once")) +
                ", and each worker connects again after " + DurationText(opts.reconnect_backoff) +
                (opts.reconnect_backoff_max > opts.reconnect_backoff
                     ? ", doubling up to " + DurationText(opts.reconnect_backoff_max)
                     : std::string())) {}

void Outage::Began(const std::string& where, const std::string& reason, Clock::duration took) {
    // Workers fail side by side: the exchange lets the first of them through to log, and the rest
    // return here until Ended clears the flag.
    if (down.exchange(true)) return;
    refused.store(0, std::memory_order_relaxed);
    std::string why;  // libpq's lines (host after host) as one
    // A run of breaks becomes one space and leading ones vanish: "a\n\tb" reads "a b".
    for (char c : reason) {
        if (c != '\n' && c != '\t') {
            why += c;
        } else if (!why.empty() && why.back() != ' ') {
            why += ' ';
        }
    }
    // Kept as a bare tick count so that it fits an atomic; Ended turns it back into a time point.
    since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    LogStatement("", took, -1,
                 std::string(kConnectFailed) + ": " + why + " (the database at " + where + " cannot be reached: " +
                     meanwhile + ")");
}

void Outage::Ended(const std::string& where) {
    // Reached on each successful connect, so without an outage it must do nothing.
    if (!down.exchange(false)) return;
    const auto lasted = Clock::now() - Clock::time_point(Clock::duration(since.load(std::memory_order_relaxed)));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1fs", std::chrono::duration<double>(lasted).count());
    LogRecovered("the database at " + where + " answers again after " + seconds + "; " +
                 std::to_string(refused.exchange(0)) + " statements were refused meanwhile");
}

}  // namespace platform::pg

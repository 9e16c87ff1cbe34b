// Bearer tokens of the portal's OpenID Connect provider guarding routes.
//
// A coroutine on one of the runtime's workers keeps the provider's key set:
// fetched at start, again when its Cache-Control asks (within the configured bounds), every few
// seconds while it cannot be had. A token whose "kid" the set lacks refreshes
// it at once, at most every unknown-kid-seconds. Each worker remembers the
// tokens it accepted until they expire, so a token seen before costs a map
// look-up, not a signature check.
#pragma once

#include "config/config/config.hpp"
#include "platform/http/app.hpp"
#include "platform/jwt/jwt.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace boost::asio {
class io_context;
}

namespace app::middleware {

namespace asio = boost::asio;
using platform::Err;

// Which requests need a token.
struct Protection {
    bool all = false;           // every route but the liveness route and the documentation; else the writes
    bool pprof = false;         // the profiling routes are served
    std::string monitor_path;   // the monitor page's path as configured when it is served, else empty
    std::string metrics_path;   // the metrics page's path when it is served, else empty
    bool openapi = false;       // the OpenAPI 3.1 document is served (open, like the documentation)
};

// Whether a request needs a token under `p`.
bool Protected(const Protection& p, std::string_view method, std::string_view path);

// The tokens one worker has accepted, remembered until they expire, for one
// key set: at most `capacity`; when full, the expired ones go, and all of
// them when none has.
class AcceptedTokens {
public:
    struct Entry {
        std::string sub, username;
        int64_t exp = 0;
    };
    // Forgets every token when the instance or the key set changed.
    void Use(uint64_t owner, uint64_t generation);
    uint64_t Generation() const { return generation_; }
    // The token's entry when it expires after `valid_after`.
    const Entry* Find(std::string_view token, int64_t valid_after) const;
    void Remember(std::string token, Entry entry, int64_t valid_after, size_t capacity);
    size_t Size() const { return tokens_.size(); }

private:
    uint64_t owner_ = 0;
    uint64_t generation_ = 0;
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> tokens_;
};

// A key set as the service uses it.
struct InstalledKeys {
    platform::jwt::KeySet set;
    int64_t interval = 0;      // seconds until the next refresh
    int64_t usable_until = 0;  // steady seconds; a set whose refreshes fail serves once more its interval
    uint64_t fetch = 0;        // the number of the fetch that brought it
    int64_t fetched = 0;       // steady seconds: when it arrived
    uint64_t generation = 0;   // changes only when the keys do
};

// The key set in use. Fetches are numbered as they start, and the result of
// one older than the set in use is dropped: a slow fetch cannot bring back
// keys that a later one replaced. A set with the same keys as the one in use
// keeps its generation, so the workers keep the tokens they remember.
class KeySetSlot {
public:
    uint64_t StartFetch() { return fetches_.fetch_add(1) + 1; }
    // Installs `keys` unless a later fetch's set is in use; the set in use after.
    std::shared_ptr<const InstalledKeys> Install(std::shared_ptr<InstalledKeys> keys);
    // The set in use; null when there is none or it is out of date at `now` (steady seconds).
    std::shared_ptr<const InstalledKeys> Current(int64_t now);
    // The set in use, out of date or not; null before the first.
    std::shared_ptr<const InstalledKeys> Latest() const;
    // Of the set in use, read without the lock.
    uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
    int64_t UsableUntil() const { return usable_until_.load(std::memory_order_acquire); }

private:
    mutable std::mutex mu_;
    std::shared_ptr<const InstalledKeys> keys_;
    std::atomic<uint64_t> fetches_{0};
    std::atomic<uint64_t> generation_{0};
    std::atomic<int64_t> usable_until_{0};
};

class Auth : public std::enable_shared_from_this<Auth> {
public:
    Auth(const config::AuthConfig& cfg, Protection protection);
    Auth(const Auth&) = delete;
    Auth& operator=(const Auth&) = delete;

    // Starts keeping the key set on `worker` (one of the runtime's contexts);
    // the first fetch begins at once. The coroutine holds the instance until
    // it ends, or until the context that holds it goes.
    void Start(asio::io_context& worker);
    // Returns at once: the coroutine ends at its next step (a fetch in
    // progress runs to its end or its time-out, and its result is dropped).
    void Stop();
    platform::http::Handler Handler();
    // Tokens accepted and refused, and the age of the key set in use.
    void WriteMetrics(platform::metrics::Exposition& out) const;

private:
    using Keys = std::shared_ptr<const InstalledKeys>;
    asio::awaitable<Err> Check(platform::http::Ctx& c);
    asio::awaitable<Err> Accept(platform::http::Ctx& c, const std::string& sub, const std::string& username);
    Err Refuse(platform::http::Ctx& c, bool sent);
    asio::awaitable<Keys> RefreshForUnknownKid(Keys seen, std::string traceparent);
    asio::awaitable<std::pair<std::shared_ptr<InstalledKeys>, Err>> FetchKeys(asio::any_io_executor ex,
                                                                              std::string traceparent = {});
    asio::awaitable<void> Run(std::shared_ptr<Auth> self);
    bool Stopping();

    config::AuthConfig cfg_;
    Protection protection_;
    platform::jwt::Expect expect_;
    const uint64_t id_;  // tells this instance's remembered tokens from another's

    KeySetSlot keys_;  // remembered tokens pass only while its set is usable
    std::atomic<int64_t> last_unknown_refresh_{INT64_MIN / 2};  // steady seconds
    std::atomic<bool> outage_{false};
    platform::metrics::Counter accepted_, refused_;

    std::mutex run_mu_;
    bool stop_ = false;
    asio::any_io_executor worker_;        // while the coroutine runs
    asio::steady_timer* wait_ = nullptr;  // the coroutine's, used on its worker only
};

}  // namespace app::middleware

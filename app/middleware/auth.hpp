// Bearer tokens of the portal's OpenID Connect provider guarding routes.
//
// A background thread keeps the provider's key set: fetched at start, again
// when its Cache-Control asks (within the configured bounds), every few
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

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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

class Auth {
public:
    Auth(const config::AuthConfig& cfg, Protection protection);
    ~Auth();
    Auth(const Auth&) = delete;
    Auth& operator=(const Auth&) = delete;

    // Starts the key set's thread; the first fetch begins at once.
    void Start();
    void Stop();
    platform::http::Handler Handler();

private:
    struct Keys;
    asio::awaitable<Err> Check(platform::http::Ctx& c);
    asio::awaitable<std::shared_ptr<const Keys>> RefreshForUnknownKid(std::shared_ptr<const Keys> seen);
    asio::awaitable<std::pair<std::shared_ptr<const Keys>, Err>> FetchKeys(asio::any_io_executor ex);
    void Install(std::shared_ptr<const Keys> keys);
    std::shared_ptr<const Keys> Current();
    void Run();

    config::AuthConfig cfg_;
    Protection protection_;
    platform::jwt::Expect expect_;
    const uint64_t id_;  // tells this instance's remembered tokens from another's

    std::mutex mu_;
    std::shared_ptr<const Keys> keys_;  // null while none can be had
    std::atomic<uint64_t> generation_{0};
    std::atomic<int64_t> usable_until_{0};  // of keys_, in steady seconds; remembered tokens pass only until then
    std::atomic<int64_t> last_unknown_refresh_{INT64_MIN / 2};  // steady seconds
    std::atomic<bool> outage_{false};

    std::mutex wake_mu_;
    std::condition_variable wake_;
    bool stop_ = false;
    asio::io_context* io_ = nullptr;  // the fetch in progress on the thread
    std::thread thread_;
};

}  // namespace app::middleware

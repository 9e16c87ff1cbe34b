/*
 * Guards protected routes with bearer tokens and keeps the identity provider's signing keys fresh
 * for that. Run fetches the key set in a loop on one worker and installs it in the KeySetSlot,
 * which requests on all threads read. Check looks a token up in its thread's cache first;
 * otherwise it decodes it, finds the key, verifies signature and claims, and remembers the result.
 * A generation number ties each cache to the keys that verified its tokens. Start needs an
 * instance owned by a shared_ptr, and Stop ends the loop.
 */
#include "app/middleware/auth.hpp"

#include "app/middleware/pprof.hpp"
#include "config/logger/logger.hpp"
#include "platform/core/text.hpp"
#include "platform/http/client.hpp"
#include "platform/http/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <ctime>

namespace app::middleware {

namespace json = boost::json;
using platform::Err;
using platform::MakeError;

namespace {

// Key set ages and deadlines use this clock, so a change of the wall clock neither expires nor
// prolongs them. Its values must not be compared with a token's exp.
int64_t SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One cache per thread, so lookups need no lock; the Auth instances that serve on a thread share
// it, which is why it records an owner.
thread_local AcceptedTokens t_tokens;

std::atomic<uint64_t> g_next_id{1};

// The token of "Authorization: Bearer <token>"; nullopt when the header
// holds no bearer credential.
std::optional<std::string_view> BearerToken(std::string_view header) {
    constexpr std::string_view kScheme = "bearer";
    if (header.size() < kScheme.size() || !platform::EqualFold(header.substr(0, kScheme.size()), kScheme))
        return std::nullopt;
    std::string_view rest = header.substr(kScheme.size());
    // The scheme must end at a space or at the header's end: "Bearerabc" is no bearer credential,
    // while "Bearer" alone gives an empty token rather than nullopt.
    if (!rest.empty() && rest.front() != ' ') return std::nullopt;
    return platform::Trim(rest, " ");
}

// Keys read over plain http can be swapped on the way: `url` must be https
// unless http is allowed.
Err HttpsOnly(std::string_view what, const std::string& url, bool allow_http) {
    if (url.starts_with("https://") || allow_http) return Err{};
    return MakeError(std::string(what) + " \"" + platform::RedactUserInfo(url) +
                     "\" is not an https URL (auth.allow-http is off)");
}

}  // namespace

// Must run before Find: a token verified with other keys, or by another Auth instance, must not
// pass here. Any change of owner or generation empties the cache.
void AcceptedTokens::Use(uint64_t owner, uint64_t generation) {
    if (owner == owner_ && generation == generation_) return;
    tokens_.clear();
    owner_ = owner;
    generation_ = generation;
}

const AcceptedTokens::Entry* AcceptedTokens::Find(std::string_view token, int64_t valid_after) const {
    const auto it = tokens_.find(token);
    return it != tokens_.end() && it->second.exp > valid_after ? &it->second : nullptr;
}

// Expired entries are swept only when the cache is full. With a capacity of 1000 and 200 expired,
// 800 stay and the new one makes 801; with none expired, all are dropped, which only costs
// verifying those tokens again.
void AcceptedTokens::Remember(std::string token, Entry entry, int64_t valid_after, size_t capacity) {
    if (tokens_.size() >= capacity) {
        std::erase_if(tokens_, [&](const auto& e) { return e.second.exp <= valid_after; });
        if (tokens_.size() >= capacity) tokens_.clear();
    }
    tokens_.insert_or_assign(std::move(token), std::move(entry));
}

// Paths, the configured ones included, are compared as the routes match them.
bool Protected(const Protection& p, std::string_view method, std::string_view path) {
    using platform::EqualFold;
    using platform::StartsWithFold;
    using platform::http::RouteKey;
    const std::string_view key = RouteKey(path);
    // The diagnostic routes are tested before the general rule, so they need a token whatever the
    // method and even when p.all is off.
    if (p.pprof && StartsWithFold(key, RouteKey(kPprofPrefix))) return true;
    if (!p.monitor_path.empty() && EqualFold(key, RouteKey(p.monitor_path))) return true;
    if (!p.metrics_path.empty() && EqualFold(key, RouteKey(p.metrics_path))) return true;
    // With p.all everything needs a token but these few: "swagger/x" stays open, "swaggerx" does
    // not. Without it only the writing methods below do, so a GET passes unchecked.
    if (p.all)
        return !(EqualFold(key, "ping") || EqualFold(key, "swagger") || StartsWithFold(key, "swagger/") ||
                 (p.openapi && EqualFold(key, "openapi.json")));
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

Auth::Auth(const config::AuthConfig& cfg, Protection protection)
    : cfg_(cfg), protection_(std::move(protection)), id_(g_next_id++) {
    expect_.issuer = cfg_.Issuer;
    expect_.audience = cfg_.Audience;
    expect_.leeway = cfg_.LeewaySeconds;
}

// The coroutine's frame holds a shared_ptr to the instance, so the instance lives at least as long
// as the loop. Start may not be called from the constructor, where shared_from_this throws.
void Auth::Start(asio::io_context& worker) { asio::co_spawn(worker, Run(shared_from_this()), asio::detached); }

void Auth::Stop() {
    std::lock_guard lock(run_mu_);
    stop_ = true;
    // The timer belongs to the worker's thread: it is cancelled there. While
    // the coroutine runs, its context lives, and it holds the instance; one
    // that has not begun yet sees the flag when it does.
    if (worker_)
        asio::post(worker_, [self = shared_from_this()] {
            // The loop may have ended between the post and this call; its guard has then set the
            // pointer to null.
            if (self->wait_) self->wait_->cancel();
        });
}

bool Auth::Stopping() {
    std::lock_guard lock(run_mu_);
    return stop_;
}

// Returns the set in force afterwards, which may not be the one passed in. Run and
// RefreshForUnknownKid can fetch at the same time, and a fetch that began earlier but ended later
// must not replace newer keys.
std::shared_ptr<const InstalledKeys> KeySetSlot::Install(std::shared_ptr<InstalledKeys> keys) {
    std::lock_guard lock(mu_);
    if (keys_ && keys->fetch < keys_->fetch) return keys_;
    // Unchanged keys keep their generation, so the remembered tokens stay valid. If fetch 3 is
    // installed with generation 3 and fetch 5 brings the same keys, it stays 3; with different
    // keys it becomes 5.
    keys->generation = keys_ && keys_->set.SameKeys(keys->set) ? keys_->generation : keys->fetch;
    keys_ = std::move(keys);
    generation_.store(keys_->generation, std::memory_order_release);
    usable_until_.store(keys_->usable_until, std::memory_order_release);
    return keys_;
}

std::shared_ptr<const InstalledKeys> KeySetSlot::Latest() const {
    std::lock_guard lock(mu_);
    return keys_;
}

std::shared_ptr<const InstalledKeys> KeySetSlot::Current(int64_t now) {
    std::lock_guard lock(mu_);
    return keys_ && now <= keys_->usable_until ? keys_ : nullptr;
}

// Reads the discovery document, then the key set it points to, and returns the result without
// installing it. A failure at any step therefore leaves the installed keys as they were.
asio::awaitable<std::pair<std::shared_ptr<InstalledKeys>, Err>> Auth::FetchKeys(asio::any_io_executor ex,
                                                                                std::string traceparent) {
    using Result = std::pair<std::shared_ptr<InstalledKeys>, Err>;
    // Taken before the first request, so that Install orders fetches by when they began, not by
    // when they ended.
    const uint64_t fetch = keys_.StartFetch();
    const platform::http::FetchLimits limits{std::chrono::milliseconds(cfg_.FetchTimeoutMs),
                                             static_cast<size_t>(cfg_.MaxDocumentBytes)};
    // Trailing slashes go only for building the URL; the document's issuer is compared with the
    // configured text as it stands, slash included.
    std::string base = cfg_.Issuer;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (Err e = HttpsOnly("issuer", base, cfg_.AllowHttp)) co_return Result{nullptr, e};
    auto [discovery, derr] = co_await platform::http::Fetch(ex, base + "/.well-known/openid-configuration", limits, traceparent);
    if (derr) co_return Result{nullptr, derr};
    if (discovery.status != 200)
        co_return Result{nullptr, MakeError("discovery document: status " + std::to_string(discovery.status))};
    boost::system::error_code ec;
    const json::value doc = json::parse(discovery.body, ec);
    const json::value* issuer = !ec && doc.is_object() ? doc.get_object().if_contains("issuer") : nullptr;
    const json::value* jwks_uri = !ec && doc.is_object() ? doc.get_object().if_contains("jwks_uri") : nullptr;
    if (!issuer || !issuer->is_string() || issuer->get_string() != cfg_.Issuer)
        co_return Result{nullptr, MakeError("discovery document: its issuer is not " + platform::RedactUserInfo(cfg_.Issuer))};
    if (!jwks_uri || !jwks_uri->is_string()) co_return Result{nullptr, MakeError("discovery document: no jwks_uri")};
    const std::string uri(jwks_uri->get_string());
    // This address comes from the document, not from the configuration, so it needs its own check.
    if (Err e = HttpsOnly("discovery document: jwks_uri", uri, cfg_.AllowHttp)) co_return Result{nullptr, e};

    auto [jwks, jerr] = co_await platform::http::Fetch(ex, uri, limits, traceparent);
    if (jerr) co_return Result{nullptr, jerr};
    if (jwks.status != 200) co_return Result{nullptr, MakeError("key set: status " + std::to_string(jwks.status))};
    auto [set, perr] = platform::jwt::KeySet::Parse(jwks.body);
    if (perr) co_return Result{nullptr, perr};
    if (set.Size() == 0) co_return Result{nullptr, MakeError("key set: no RS256 or ES256 signing key")};
    auto keys = std::make_shared<InstalledKeys>();
    keys->set = std::move(set);
    keys->interval = platform::jwt::RefreshSeconds(jwks.cache_control, cfg_.RefreshMinSeconds, cfg_.RefreshMaxSeconds);
    // Twice the interval leaves time for retries: with 300 seconds the next fetch is due after
    // 300, and if it fails the keys still serve until 600.
    keys->usable_until = SteadySeconds() + 2 * keys->interval;
    keys->fetch = fetch;
    keys->fetched = SteadySeconds();
    co_return Result{std::move(keys), Err{}};
}

asio::awaitable<void> Auth::Run(std::shared_ptr<Auth> self) {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    // Whether the coroutine ends or its context destroys it, Stop no longer
    // posts to that context: this goes before `self` does.
    struct Running {
        Auth& auth;
        Running(Auth& a, asio::any_io_executor ex, asio::steady_timer& timer) : auth(a) {
            std::lock_guard lock(auth.run_mu_);
            auth.worker_ = std::move(ex);
            auth.wait_ = &timer;
        }
        // The guard is declared after the timer and so destroyed before it: the pointer is cleared
        // while the timer still exists.
        ~Running() {
            std::lock_guard lock(auth.run_mu_);
            auth.worker_ = {};
            auth.wait_ = nullptr;
        }
    } running{*this, ex, timer};
    const auto& log = config::logger::Log();
    while (!Stopping()) {
        std::pair<std::shared_ptr<InstalledKeys>, Err> result;
        // An exception that escaped would end the loop, and the keys would no longer be renewed;
        // it becomes an ordinary failure with a retry instead.
        try {
            result = co_await FetchKeys(ex);
        } catch (const std::exception& e) {
            result.second = MakeError(std::string("key set fetch: ") + e.what());
        }
        if (Stopping()) co_return;
        auto& [keys, err] = result;
        int64_t wait = cfg_.RetrySeconds;
        if (err) {
            // The exchange logs the first failure of an outage only; the first success after it
            // logs the recovery.
            if (!outage_.exchange(true))
                log.Error().Err(err).Msg(
                    "identity provider's key set cannot be had: protected routes answer 503 once the last one is out of "
                    "date");
        } else {
            // Read before the move below, which leaves keys null.
            wait = keys->interval;
            keys_.Install(std::move(keys));
            if (outage_.exchange(false)) log.Info().Msg("identity provider's key set fetched again");
        }
        // Stop's cancel runs on this thread after the check, so it finds the wait.
        if (Stopping()) co_return;
        timer.expires_after(std::chrono::seconds(wait));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// Lets a newly rotated key work before the next scheduled fetch, at most one try per
// UnknownKidSeconds, so that tokens with made-up key ids cannot cause a fetch each.
asio::awaitable<Auth::Keys> Auth::RefreshForUnknownKid(Keys seen, std::string traceparent) {
    const int64_t now = SteadySeconds();
    int64_t last = last_unknown_refresh_.load();
    // Of several requests that arrive together, one wins the exchange and fetches; the others go
    // on with the current set. The time is taken before the fetch, so a failed one counts too.
    if (now - last < cfg_.UnknownKidSeconds || !last_unknown_refresh_.compare_exchange_strong(last, now))
        co_return keys_.Current(now);
    auto [keys, err] = co_await FetchKeys(co_await asio::this_coro::executor, std::move(traceparent));
    if (err) {
        config::logger::Log().Error().Err(err).Msg("identity provider's key set could not be refreshed for an unknown key");
        co_return seen;
    }
    co_return keys_.Install(std::move(keys));
}

asio::awaitable<Err> Auth::Check(platform::http::Ctx& c) {
    if (!Protected(protection_, c.Method(), c.Path())) co_return co_await c.Next();
    const std::optional<std::string_view> text = BearerToken(c.Get("Authorization"));
    if (!text) co_return Refuse(c, false);

    AcceptedTokens& mine = t_tokens;
    mine.Use(id_, keys_.Generation());
    // Wall clock time, as the token's claims are in it; the key set's deadline is checked with the
    // steady clock.
    const int64_t now = std::time(nullptr);
    // A view into the request's head, which outlives the request's handling.
    const std::string_view token = *text;
    // Without a usable key set nothing passes, remembered tokens neither.
    const bool usable = SteadySeconds() <= keys_.UsableUntil();
    // A token passes while exp is above now less the leeway: with exp 1000 and leeway 30 it is
    // found at 1029 and no longer at 1030.
    const AcceptedTokens::Entry* known = usable ? mine.Find(token, now - cfg_.LeewaySeconds) : nullptr;
    // The references point into the thread's cache, which other requests may change once this one
    // suspends; Accept uses both before it awaits the next handler.
    if (known) co_return co_await Accept(c, known->sub, known->username);

    auto [decoded, derr] = platform::jwt::Decode(token);
    if (derr) co_return Refuse(c, true);
    Keys keys = keys_.Current(SteadySeconds());
    // Without usable keys the token cannot be judged, so the answer is 503 and the refused counter
    // stays as it is.
    if (!keys) co_return platform::http::HttpError(503, "Service Unavailable");
    const platform::jwt::Key* key = keys->set.Find(decoded.kid);
    if (!key) {
        keys = co_await RefreshForUnknownKid(keys, c.OutgoingTraceparent());
        key = keys ? keys->set.Find(decoded.kid) : nullptr;
    }
    if (!key || !platform::jwt::Verify(decoded, *key)) co_return Refuse(c, true);
    auto [id, cerr] = platform::jwt::CheckClaims(decoded.claims, expect_, now);
    if (cerr) co_return Refuse(c, true);

    // The cache was matched to a generation before the awaits above; if the verifying keys are of
    // another one, the token is not remembered and the next request verifies it again.
    if (mine.Generation() == keys->generation)
        mine.Remember(std::string(token), {id.sub, id.preferred_username, id.exp}, now - cfg_.LeewaySeconds,
                      static_cast<size_t>(cfg_.CacheEntries));
    co_return co_await Accept(c, id.sub, id.preferred_username);
}

asio::awaitable<Err> Auth::Accept(platform::http::Ctx& c, const std::string& sub, const std::string& username) {
    accepted_.Add();
    c.AddLogField("sub", sub);
    if (!username.empty()) c.AddLogField("preferred_username", username);
    co_return co_await c.Next();
}

// `sent` tells whether a bearer token came with the request: only then does the challenge name
// invalid_token.
Err Auth::Refuse(platform::http::Ctx& c, bool sent) {
    refused_.Add();
    c.Set("WWW-Authenticate", sent ? "Bearer error=\"invalid_token\"" : "Bearer");
    return platform::http::HttpError(401, "Unauthorized");
}

void Auth::WriteMetrics(platform::metrics::Exposition& out) const {
    out.Family("portal_auth_tokens_total", "counter", "Bearer tokens checked on protected routes, by outcome.");
    out.Sample("portal_auth_tokens_total", {{"outcome", "accepted"}}, accepted_.Value());
    out.Sample("portal_auth_tokens_total", {{"outcome", "refused"}}, refused_.Value());
    // Latest also returns keys past their deadline, so the age keeps growing through an outage.
    // Before the first install the gauge is left out.
    if (const auto keys = keys_.Latest()) {
        out.Family("portal_auth_key_set_age_seconds", "gauge", "Time since the identity provider's key set in use arrived.");
        out.Sample("portal_auth_key_set_age_seconds", {}, SteadySeconds() - keys->fetched);
    }
}

platform::http::Handler Auth::Handler() {
    // Captures a plain pointer, so the instance has to outlive the handler.
    return [this](platform::http::Ctx& c) { return Check(c); };
}

}  // namespace app::middleware

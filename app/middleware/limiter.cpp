/*
 * Counts requests per client in fixed windows and refuses those above the limit. The stage from
 * Handler asks Decide, which counts either in the in-memory LimiterStore, at the second
 * SecondClock last published, or in Redis through HitRedis. Without Redis, the clock's thread also
 * sweeps ended windows out of the store after each tick; with Redis there is no clock, and the
 * store merely supplies the limit and the window length. Only the Redis path can come back without
 * a decision, and the request then passes.
 */
#include "app/middleware/limiter.hpp"

#include "config/logger/logger.hpp"
#include "platform/core/text.hpp"

#include <charconv>
#include <chrono>

namespace app::middleware {

namespace {

int64_t UnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Formats without allocating; 24 characters hold any int64_t, sign included. The view points into
// `buf`, so the next call with the same buffer overwrites it.
std::string_view Decimal(char (&buf)[24], int64_t v) {
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return {buf, static_cast<size_t>(r.ptr - buf)};
}

// Sweeping gives the lock back after this many records, so requests never
// wait long behind a large expiry.
constexpr size_t kSweepBatch = 4096;

}  // namespace

// ---------------------------------------------------------------- store

LimiterStore::LimiterStore(int64_t max, int64_t window_seconds)
    : max_(max <= 0 ? 5 : max), window_(window_seconds <= 0 ? 60 : window_seconds) {}

// Refused requests are counted too but do not lengthen the window. With max 5 and window 60, a
// first hit at 1000 sets the expiry to 1060; a sixth at 1010 has remaining -1 and reset 50 and is
// refused; a hit at 1060 opens a new window.
LimiterDecision LimiterStore::Hit(std::string_view key, int64_t now) {
    LimiterDecision d;
    d.limit = max_;
    std::lock_guard lock(mu_);
    auto it = records_.find(key);
    if (it == records_.end()) it = records_.emplace(std::string(key), Record{}).first;
    Record& r = it->second;
    // A record whose window has ended counts as a fresh one: both start a new
    // window at `now` with no hits.
    if (r.expiry == 0 || now >= r.expiry) {
        r.hits = 0;
        r.expiry = now + window_;
        // Each window start adds one entry, so a key whose record was reopened before a sweep can
        // be queued twice.
        expiries_.emplace_back(r.expiry, it->first);
    }
    ++r.hits;
    d.remaining = max_ - r.hits;
    d.reset = r.expiry - now;
    d.allowed = d.remaining >= 0;
    return d;
}

// Works from the front of the queue, where the earliest ends are. With 10000 ended windows it
// takes 4096, 4096 and 1808, releasing the lock between batches; a batch that is not full ends the
// loop.
void LimiterStore::Sweep(int64_t now) {
    bool more = true;
    while (more) {
        std::lock_guard lock(mu_);
        size_t n = 0;
        while (!expiries_.empty() && expiries_.front().first <= now && n < kSweepBatch) {
            // References into the front entry, which is why it is popped only after the record has
            // been dealt with.
            auto& [expiry, key] = expiries_.front();
            auto it = records_.find(key);
            // A record that began a later window since has a later entry.
            if (it != records_.end() && it->second.expiry == expiry) records_.erase(it);
            expiries_.pop_front();
            ++n;
        }
        more = n == kSweepBatch;
    }
}

size_t LimiterStore::Size() const {
    std::lock_guard lock(mu_);
    return records_.size();
}

// ---------------------------------------------------------------- clock

SecondClock::SecondClock(std::function<void(int64_t)> on_tick) : now_(UnixSeconds()), on_tick_(std::move(on_tick)) {
    // Started in the body, when the members Run uses are initialised; now_ already holds the time,
    // so Now() is valid before the first tick.
    thread_ = std::thread([this] { Run(); });
}

SecondClock::~SecondClock() { Stop(); }

// Sets the flag under the mutex so that Run cannot miss it between its check and its wait, then
// joins without the lock, which Run needs to wake. A callback in progress is waited for, so the
// callback must not call this. A second call finds nothing to join.
void SecondClock::Stop() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SecondClock::Run() {
    using namespace std::chrono;
    std::unique_lock lock(mu_);
    while (!stop_) {
        // Wake just after the next whole second.
        const auto now = system_clock::now();
        const auto next = time_point_cast<seconds>(now) + seconds(1);
        // At 10.250 the next second is 11.000, so the wait is 751 ms; the extra millisecond avoids
        // waking just before the second changes. The time is read afresh after each wake, so
        // delays do not add up.
        cv_.wait_for(lock, next - now + milliseconds(1), [this] { return stop_; });
        if (stop_) break;
        const int64_t t = UnixSeconds();
        now_.store(t, std::memory_order_relaxed);
        if (on_tick_) {
            // The callback runs unlocked, so a long sweep does not keep Stop from setting the
            // flag.
            lock.unlock();
            on_tick_(t);
            lock.lock();
        }
    }
}

// ---------------------------------------------------------------- stage

Limiter::Limiter(int64_t max, int64_t window_seconds, platform::http::Networks trusted)
    : store_(max, window_seconds),
      trusted_(std::move(trusted)),
      clock_(std::make_unique<SecondClock>([this](int64_t now) { store_.Sweep(now); })) {}

// Redis keeps the windows: no clock, nothing to sweep here.
Limiter::Limiter(int64_t max, int64_t window_seconds, platform::http::Networks trusted, platform::Runtime& runtime,
                 platform::redis::Target redis, platform::redis::Options options)
    : store_(max, window_seconds),
      trusted_(std::move(trusted)),
      redis_(std::make_unique<platform::redis::Client>(runtime, std::move(redis), options)) {}

// Without this call the thread ends with the clock, which is declared after store_ and so
// destroyed before the store its callback sweeps.
void Limiter::Stop() {
    if (clock_) clock_->Stop();
}

void Limiter::Close() {
    if (redis_) redis_->Close();
}

boost::asio::awaitable<std::optional<LimiterDecision>> Limiter::Decide(std::string_view key) {
    if (!redis_) co_return store_.Hit(key, clock_->Now());
    co_return co_await HitRedis(key);
}

// One fixed window per key in Redis: the first hit starts it (the key's
// expiry), every hit counts in it; a key left without an expiry gets one.
boost::asio::awaitable<std::optional<LimiterDecision>> Limiter::HitRedis(std::string_view key) {
    // Redis runs a script as one step, so no other client's command falls between the count and
    // the expiry. INCR creates a missing key at 1 without an expiry; TTL is then negative and the
    // window is set.
    static const std::string kScript =
        "local n = redis.call('INCR', KEYS[1]) "
        "local ttl = redis.call('TTL', KEYS[1]) "
        "if ttl < 0 then redis.call('EXPIRE', KEYS[1], ARGV[1]) ttl = tonumber(ARGV[1]) end "
        "return {n, ttl}";
    std::vector<std::string> command{"EVAL", kScript, "1", "limiter:" + std::string(key), std::to_string(store_.Window())};
    auto [reply, err] = co_await redis_->Command(std::move(command));
    // Both items are checked before they are read, so an error or a reply of another shape counts
    // as a failure of the store.
    const bool read = !err && reply.items.size() == 2 && reply.items[0].kind == platform::redis::Reply::Kind::Integer &&
                      reply.items[1].kind == platform::redis::Reply::Kind::Integer;
    if (!read) {
        store_errors_.Add();
        // exchange returns the old value, so of many requests failing together only one logs the
        // outage; the same holds for the recovery below.
        if (!outage_.exchange(true)) {
            config::logger::Log().Error().Err(err ? err.Text() : std::string("redis: unexpected reply")).Msg(
                "rate limiter store unreachable: requests pass until it answers");
        }
        co_return std::nullopt;
    }
    if (outage_.exchange(false)) config::logger::Log().Info().Msg("rate limiter store answers again");
    LimiterDecision d;
    d.limit = store_.Max();
    // With max 5, a reply of {6, 42} gives remaining -1 and reset 42: refused, with 42 seconds to
    // wait.
    d.remaining = store_.Max() - reply.items[0].integer;
    d.reset = reply.items[1].integer;
    d.allowed = d.remaining >= 0;
    co_return d;
}

// shared_from_this needs the limiter to be owned by a shared_ptr already; otherwise it throws.
platform::http::Handler Limiter::Handler() {
    return [self = shared_from_this()](platform::http::Ctx& c) -> boost::asio::awaitable<platform::Err> {
        const std::optional<LimiterDecision> decided = co_await self->Decide(c.Client(self->trusted_));
        if (!decided) {  // no store to count in: the request passes
            self->allowed_.Add();
            co_return co_await c.Next();
        }
        const LimiterDecision& d = *decided;
        char buf[24];
        (d.allowed ? self->allowed_ : self->refused_).Add();
        // A refused request ends here: the later handlers do not run, and the client gets the
        // seconds left in its window.
        if (!d.allowed) {
            c.Set("Retry-After", Decimal(buf, d.reset));
            c.Status(429);
            c.Type("text/plain; charset=utf-8");
            c.SendString("Too Many Requests");
            co_return platform::Err{};
        }
        // The error is held back until the headers are set, then handed on unchanged.
        platform::Err err = co_await c.Next();
        // Also on failure: the error handler writes its answer afterwards and
        // keeps these headers.
        c.Set("X-RateLimit-Limit", Decimal(buf, d.limit));
        c.Set("X-RateLimit-Remaining", Decimal(buf, d.remaining));
        c.Set("X-RateLimit-Reset", Decimal(buf, d.reset));
        co_return err;
    };
}

// "allowed" includes the requests that passed because Redis could not count them; these also
// appear in the store error count, which is written only when Redis is used.
void Limiter::WriteMetrics(platform::metrics::Exposition& out) const {
    out.Family("portal_limiter_requests_total", "counter", "Requests the rate limiter counted, by outcome.");
    out.Sample("portal_limiter_requests_total", {{"outcome", "allowed"}}, allowed_.Value());
    out.Sample("portal_limiter_requests_total", {{"outcome", "refused"}}, refused_.Value());
    if (!redis_) return;
    out.Family("portal_limiter_store_errors_total", "counter",
               "Requests let through because the limiter's store (Redis) could not count them.");
    out.Sample("portal_limiter_store_errors_total", {}, store_errors_.Value());
}

}  // namespace app::middleware

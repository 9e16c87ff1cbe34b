#include "app/middleware/limiter.hpp"

#include "platform/core/text.hpp"

#include <charconv>
#include <chrono>

namespace app::middleware {

namespace {

int64_t UnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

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
        expiries_.emplace_back(r.expiry, it->first);
    }
    ++r.hits;
    d.remaining = max_ - r.hits;
    d.reset = r.expiry - now;
    d.allowed = d.remaining >= 0;
    return d;
}

void LimiterStore::Sweep(int64_t now) {
    bool more = true;
    while (more) {
        std::lock_guard lock(mu_);
        size_t n = 0;
        while (!expiries_.empty() && expiries_.front().first <= now && n < kSweepBatch) {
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
    thread_ = std::thread([this] { Run(); });
}

SecondClock::~SecondClock() { Stop(); }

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
        cv_.wait_for(lock, next - now + milliseconds(1), [this] { return stop_; });
        if (stop_) break;
        const int64_t t = UnixSeconds();
        now_.store(t, std::memory_order_relaxed);
        if (on_tick_) {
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

void Limiter::Stop() { clock_->Stop(); }

std::string_view Limiter::Client(const platform::http::Ctx& c) const {
    if (trusted_.Empty()) return c.IP();
    std::vector<std::string_view> forwarded;
    c.ForEachHeader([&](std::string_view name, std::string_view value) {
        if (platform::EqualFold(name, "X-Forwarded-For")) forwarded.push_back(value);
    });
    return platform::http::ClientAddress(trusted_, c.IP(), forwarded);
}

platform::http::Handler Limiter::Handler() {
    return [self = shared_from_this()](platform::http::Ctx& c) -> boost::asio::awaitable<platform::Err> {
        const LimiterDecision d = self->store_.Hit(self->Client(c), self->clock_->Now());
        char buf[24];
        if (!d.allowed) {
            c.Set("Retry-After", Decimal(buf, d.reset));
            c.Status(429);
            c.Type("text/plain; charset=utf-8");
            c.SendString("Too Many Requests");
            co_return platform::Err{};
        }
        platform::Err err = co_await c.Next();
        // Also on failure: the error handler writes its answer afterwards and
        // keeps these headers.
        c.Set("X-RateLimit-Limit", Decimal(buf, d.limit));
        c.Set("X-RateLimit-Remaining", Decimal(buf, d.remaining));
        c.Set("X-RateLimit-Reset", Decimal(buf, d.reset));
        co_return err;
    };
}

}  // namespace app::middleware

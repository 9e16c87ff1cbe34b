/*
 * Routes a request's reads to a standby or to the primary, and keeps the per-standby flags that
 * choice rests on. Watch samples the primary's position, turns the samples into a lag bound and
 * spawns a Poll per standby, which stores `up`, `within_lag` and `replayed`; Reads looks at those
 * atomics and hands out a Reader. The Reader runs statements on the chosen pool and, when an error
 * says the server is gone, calls Failed and repeats them on the primary. Position yields what
 * ReadToken makes into a client's token, which returns through ReadTokenPosition as the `after` of
 * Reads.
 */
#include "platform/pg/replicas.hpp"

#include "platform/core/event.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <deque>

namespace platform::pg {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<uint64_t> Hex(std::string_view text) {
    uint64_t v = 0;
    // Sixteen hex digits fill 64 bits exactly, so no accepted length can overflow.
    if (text.empty() || text.size() > 16) return std::nullopt;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    // The whole text must be digits: "1G" stops at the G and is refused, as is a "0x" prefix.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

const Statement kPrimaryPosition{"replicas_primary_position", "SELECT pg_current_wal_insert_lsn()::text", {}};
const Statement kStandbyPosition{"replicas_standby_position",
                                 "SELECT pg_is_in_recovery(), coalesce(pg_last_wal_replay_lsn()::text, '')", {}};

}  // namespace

std::optional<Lsn> ParseLsn(std::string_view text) {
    // "16/B374D848" becomes 0x16 << 32 | 0xB374D848 = 0x16B374D848. A second slash lands in the
    // low half, where Hex refuses it.
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto high = Hex(text.substr(0, slash)), low = Hex(text.substr(slash + 1));
    // Each half must fit 32 bits, or the low one would spill into the high one when they are
    // joined.
    if (!high || !low || *high > 0xffffffffu || *low > 0xffffffffu) return std::nullopt;
    return *high << 32 | *low;
}

std::string ReadToken(Lsn position) {
    // Sixteen digits at most; to_chars writes no terminator, so the string is built from the range
    // up to r.ptr. Position 0x16B374D848 gives "1.16b374d848".
    char hex[17];
    const auto r = std::to_chars(hex, hex + sizeof hex, position, 16);
    return "1." + std::string(hex, r.ptr);
}

std::optional<Lsn> ReadTokenPosition(std::string_view token) {
    if (!token.starts_with("1.")) return std::nullopt;
    return Hex(token.substr(2));
}

// ---------------------------------------------------------------- the standbys' state

struct Replicas::State {
    // The flags are atomic because polls write them while Reads, Failed and WriteMetrics may run
    // on other workers.
    std::atomic<bool> up{false};         // reachable, and still a standby
    std::atomic<bool> within_lag{false};  // up, and no further behind than the bound
    // Keeps its last value when the standby fails, so for routing it counts only together with
    // `up`.
    std::atomic<Lsn> replayed{0};
    std::atomic<bool> polling{false};     // a poll of it is under way
    metrics::Counter reads;
    bool announced_in = false;  // of the watcher alone: what was last logged
};

// The primary's positions of the last few seconds, oldest first (of the watcher alone).
struct Replicas::Samples {
    std::deque<std::pair<Clock::time_point, Lsn>> points;

    void Add(Clock::time_point at, Lsn lsn, std::chrono::milliseconds keep) {
        // With a bound of 1000 ms and samples at 0, 100, ... 1100, adding the last drops the one
        // at 0: the one at 100 is now old enough to measure against.
        points.emplace_back(at, lsn);
        // One older than the bound is kept: the position the bound is measured against.
        while (points.size() > 2 && points[1].first <= at - keep) points.pop_front();
    }
    // What a standby within the bound has replayed: the position the primary
    // had `ago` before now (the newest sample at least that old; the oldest
    // while none is).
    Lsn At(Clock::time_point now, std::chrono::milliseconds ago) const {
        // With no sample the result is 0, a bound that any replay position meets.
        Lsn found = points.empty() ? 0 : points.front().second;
        for (const auto& [t, lsn] : points)
            if (t <= now - ago) found = lsn;
        return found;
    }
};

// The position reads of one worker: one at a time, each answering every
// write that ended before it was sent.
struct Replicas::Positions {
    explicit Positions(asio::io_context& context) : io(&context) {}
    asio::io_context* io;
    // Since one read runs at a time, `started` is either equal to `answered` or one ahead of it.
    uint64_t started = 0, answered = 0;  // reads sent, and answered, so far
    std::pair<Lsn, Err> last;           // the answer of the last
    std::shared_ptr<Event> next;        // set when the read in flight is answered; none while none is
};

// The states are counted from the member standbys_, since the parameter has been moved from by
// then; this relies on standbys_ being declared before states_.
Replicas::Replicas(Runtime& runtime, std::shared_ptr<Pool> primary, std::vector<Standby> standbys, ReplicaOptions options,
                   Log log)
    : primary_(std::move(primary)),
      standbys_(std::move(standbys)),
      states_(std::make_unique<State[]>(standbys_.size())),
      options_(options),
      log_(std::move(log)),
      samples_(std::make_unique<Samples>()),
      positions_(std::make_unique<PerWorker<Positions>>(
          runtime, [](size_t, asio::io_context& io) { return Positions(io); })) {}

// Defined here because the unique_ptr members need State, Samples and Positions complete to
// destroy them.
Replicas::~Replicas() = default;

Reader Replicas::Reads(std::optional<Lsn> after) {
    const size_t n = standbys_.size(), servers = n + (options_.primary_reads ? 1 : 0);
    // The shared counter moves the starting server on by one per call. With two standbys and
    // primary_reads, start 4 tries standby 1 first, then reaches index 2, the primary. With no
    // server in the rotation the loop does not run, so there is no modulo by zero.
    const uint64_t start = next_.fetch_add(1, std::memory_order_relaxed);
    for (size_t k = 0; k < servers; ++k) {
        const size_t i = (start + k) % servers;
        if (i == n) break;  // the primary's turn
        State& s = states_[i];
        // A token read needs `up` and a replay position at or past the token, not the lag bound: a
        // standby far behind can still serve an old token.
        const bool fit = after ? s.up.load(std::memory_order_relaxed) && s.replayed.load(std::memory_order_relaxed) >= *after
                               : s.within_lag.load(std::memory_order_relaxed);
        if (!fit) continue;
        s.reads.Add();
        // The Reader holds plain pointers to both pools and to this object, so they must outlive
        // it.
        return Reader(*standbys_[i].pool, *primary_, this, i);
    }
    primary_reads_->Add();
    return Reader(*primary_);
}

asio::awaitable<std::pair<Lsn, Err>> Replicas::Position() {
    Positions* mine = positions_->Here();
    // With no per-worker slot there is nothing to share, and the caller gets a read of its own.
    if (!mine) co_return co_await ReadPosition();
    // A read sent from now on comes after the caller's commit: the next one to start.
    const uint64_t wanted = mine->started + 1;
    while (mine->answered < wanted) {
        // A read in flight may have been sent before the caller's commit, so its answer does not
        // count. If read 5 is under way, the caller wants 6: it waits for 5, then either sends 6
        // or waits for whoever did. The local copy keeps the event alive after `next` is reset.
        if (mine->next) {
            const std::shared_ptr<Event> next = mine->next;
            co_await next->Wait();
            continue;
        }
        const auto next = std::make_shared<Event>(*mine->io);
        mine->next = next;
        // Counted before the suspension, so that callers arriving while it runs ask for a later
        // read.
        const uint64_t number = ++mine->started;
        auto answer = co_await ReadPosition();
        mine->last = std::move(answer);
        // Advances on an error too: those waiting for this read get its error instead of looping
        // on. The answer, the count and `next` are all settled before Set, so a woken caller finds
        // a consistent state.
        mine->answered = number;
        mine->next.reset();
        next->Set();
    }
    co_return mine->last;
}

asio::awaitable<std::pair<Lsn, Err>> Replicas::ReadPosition() {
    auto [rows, err] = co_await primary_->Exec(kPrimaryPosition, Params());
    if (err) co_return std::pair<Lsn, Err>{0, err};
    const auto lsn = ParseLsn(rows.Text(0, 0));
    if (!lsn) co_return std::pair<Lsn, Err>{0, DbError("the primary's position does not read: " + std::string(rows.Text(0, 0)))};
    co_return std::pair<Lsn, Err>{*lsn, Err{}};
}

void Replicas::Close() {
    for (size_t i = 0; i < standbys_.size(); ++i) {
        // Taken out of the rotation before its pool closes, so that Reads stops choosing it first.
        Failed(i);
        standbys_[i].pool->Close();
    }
}

void Replicas::Failed(size_t standby) {
    State& s = states_[standby];
    // Both flags are cleared, as token reads test one and the others test the other.
    // `announced_in` stays, so a standby found well at the next poll is back without a log line.
    s.up = false;
    s.within_lag = false;
}

asio::awaitable<void> Replicas::Watch(std::shared_ptr<Replicas> self, std::shared_ptr<std::atomic<bool>> running) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    Samples& samples = *self->samples_;
    while (running->load()) {
        // Taken before the read, so the position covers at least all that was written up to this
        // time.
        const auto now = Clock::now();
        auto [position, err] = co_await self->Position();
        if (!err) {
            self->primary_position_ = position;
            samples.Add(now, position, self->options_.max_lag);
        }
        // When the primary's read fails the old samples still serve, and with time the bound rises
        // to the newest of them.
        const Lsn bound = samples.At(now, self->options_.max_lag);
        for (size_t i = 0; i < self->standbys_.size(); ++i) {
            // A standby that does not answer holds up no other: each is polled on its own.
            if (self->states_[i].polling.exchange(true)) continue;
            // The bound is fixed at the spawn: a slow answer is judged by the bound of its own
            // round. Until it comes, the standby keeps its earlier flags.
            asio::co_spawn(executor, Poll(self, i, bound), asio::detached);
        }
        // The wait begins after the position read, so a round lasts `poll` plus that read. A
        // cleared `running` is noticed once the wait ends.
        timer.expires_after(self->options_.poll);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<void> Replicas::Poll(std::shared_ptr<Replicas> self, size_t i, Lsn bound) {
    State& s = self->states_[i];
    auto [rows, err] = co_await self->standbys_[i].pool->Exec(kStandbyPosition, Params());
    std::string why;
    bool up = false, within = false;
    if (err) {
        why = "unreachable: " + err.Text();
    } else if (!rows.Bool(0, 0)) {
        why = "no longer a standby (promoted)";
    } else if (const auto replayed = ParseLsn(rows.Text(0, 1)); !replayed) {
        why = "no replay position";
    } else {
        up = true;
        s.replayed = *replayed;
        // With a bound of 0x5000, a replay position of 0x4ff0 leaves the standby up but not
        // within: tokens up to 0x4ff0 can still use it.
        within = *replayed >= bound;
        if (!within) why = "further behind the primary than the lag bound";
    }
    s.up = up;
    s.within_lag = within;
    // Logs changes alone. As `announced_in` starts false, a standby that is unreachable from the
    // start is not reported. `why` is a view of a local string, valid during the call.
    if (within != s.announced_in) {
        s.announced_in = within;
        if (self->log_) self->log_(self->standbys_[i].name, within, within ? std::string_view() : std::string_view(why));
    }
    // Released last, after `announced_in`, so two polls of one standby do not overlap.
    s.polling = false;
}

void Replicas::WriteMetrics(metrics::Exposition& out) const {
    out.Family("portal_db_standby_in_rotation", "gauge", "Whether a standby takes reads without a token (1) or not (0).");
    for (size_t i = 0; i < standbys_.size(); ++i) {
        out.Sample("portal_db_standby_in_rotation", {{"standby", standbys_[i].name}},
                   int64_t{states_[i].within_lag.load() ? 1 : 0});
    }
    out.Family("portal_db_standby_replay_behind_bytes", "gauge",
               "How far a standby's replay was behind the primary's position at the last poll, in bytes of WAL.");
    const Lsn primary = primary_position_.load();
    for (size_t i = 0; i < standbys_.size(); ++i) {
        const Lsn replayed = states_[i].replayed.load();
        // The positions are read at different moments, so a standby can be ahead of the stored
        // one; the unsigned difference would then wrap, hence the 0.
        out.Sample("portal_db_standby_replay_behind_bytes", {{"standby", standbys_[i].name}},
                   static_cast<int64_t>(primary > replayed ? primary - replayed : 0));
    }
    out.Family("portal_db_reads_total", "counter", "Requests whose reads went to each server.");
    out.Sample("portal_db_reads_total", {{"server", "primary"}}, primary_reads_->Value());
    // Counted when Reads chooses: a read repeated on the primary still counts for its standby.
    for (size_t i = 0; i < standbys_.size(); ++i)
        out.Sample("portal_db_reads_total", {{"server", standbys_[i].name}}, states_[i].reads.Value());
}

// ---------------------------------------------------------------- a request's reads

bool Reader::Gone(const Err& err) {
    if (!err || OnPrimary()) return false;
    const auto* db = err.As<DbError>();
    const std::string state = db ? db->SqlState() : std::string();
    // A connection's failure, the server going away or starting, or a
    // conflict with what the standby replays: another server answers.
    const bool gone = !db || state.empty() || state.starts_with("08") || state.starts_with("57P") || state == "40001";
    if (!gone) return false;
    if (replicas_) replicas_->Failed(standby_);
    // Makes OnPrimary true, so the rest of the request stays on the primary.
    pool_ = primary_;
    return true;
}

asio::awaitable<std::pair<Rows, Err>> Reader::Exec(const Statement& stmt, Params params) {
    std::vector<std::pair<const Statement*, Params>> batch;
    batch.emplace_back(&stmt, std::move(params));
    auto results = co_await ExecAll(std::move(batch));
    co_return std::move(results.front());
}

asio::awaitable<std::vector<std::pair<Rows, Err>>> Reader::ExecAll(std::vector<std::pair<const Statement*, Params>> batch) {
    if (OnPrimary()) co_return co_await pool_->ExecAll(std::move(batch));
    // Copied because the first attempt consumes the batch. The repeat runs the whole batch, so its
    // results all come from one server.
    auto again = batch;
    auto results = co_await pool_->ExecAll(std::move(batch));
    bool gone = false;
    for (const auto& r : results) gone = gone || Gone(r.second);
    if (!gone) co_return results;
    co_return co_await primary_->ExecAll(std::move(again));
}

asio::awaitable<std::pair<std::vector<std::pair<Rows, Err>>, RowStream>> Reader::Stream(
    std::vector<std::pair<const Statement*, Params>> before, const Statement& stmt, Params params) {
    if (OnPrimary()) co_return co_await pool_->Stream(std::move(before), stmt, std::move(params));
    auto before_again = before;
    // `stmt` is not copied but held by reference, so it must outlive both attempts.
    Params params_again = params;
    auto result = co_await pool_->Stream(std::move(before), stmt, std::move(params));
    bool gone = false;
    for (const auto& r : result.first) gone = gone || Gone(r.second);
    if (!gone) co_return result;
    co_return co_await primary_->Stream(std::move(before_again), stmt, std::move(params_again));
}

}  // namespace platform::pg

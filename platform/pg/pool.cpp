// The pool: one slice of connections per worker of the runtime.
#include "platform/pg/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <functional>
#include <span>
#include <tuple>

namespace platform::pg {

struct Pool::Slice {
    // A connection kept for streamed statements; taken while it is being
    // opened for one (once it carries the stream, its load tells).
    struct StreamSlot {
        std::shared_ptr<Connection> conn;
        bool taken = false;
    };

    asio::io_context* io = nullptr;
    std::vector<std::shared_ptr<Connection>> conns;
    std::vector<StreamSlot> streams;
    std::shared_ptr<PoolStats> stats;
    std::shared_ptr<Reach> reach;

    // Where a statement goes: to the connection gathering this turn's
    // statements (one round trip for all of them) unless an earlier turn's
    // commit waits there (for a read: any commit); else, for a write, to the
    // open connection with the fewest commits in flight, the least loaded
    // among those; for a read, to the least loaded of the first few
    // connections where no commit waits, else of the others. So the writes
    // of one turn share a round trip, those of later turns go out beside
    // them rather than behind them (the database commits together what is in
    // flight together), and reads gather on few connections, many to a sync
    // point. Opens another connection in a free slot when the pick is busy;
    // none while the back-off of a failed connect runs, when only an open
    // (or opening) connection is picked, or none.
    std::shared_ptr<Connection> Pick(Need need, const std::shared_ptr<const Target>& target, const Options& opts) {
        std::shared_ptr<Connection> best, connecting;
        size_t free_slot = conns.size();
        const auto rank = [&](const Connection& c, size_t slot) {
            if (need == Need::Write) return std::tuple(c.Writes(), size_t{0}, c.Load());
            return std::tuple(size_t{c.Writes() > 0}, size_t{slot >= opts.read_connections}, c.Load());
        };
        size_t best_slot = 0;
        for (size_t i = 0; i < conns.size(); ++i) {
            auto& c = conns[i];
            if (!c || c->state() == Connection::State::Closed) {
                if (free_slot == conns.size()) free_slot = i;
            } else if (c->state() == Connection::State::Connecting) {
                connecting = c;
            } else if (c->Gathering() && (need == Need::Write ? c->EarlierWrites() : c->Writes()) == 0) {
                return c;
            } else if (!best || rank(*c, i) < rank(*best, best_slot)) {
                best = c;
                best_slot = i;
            }
        }
        const bool may_open = reach->MayConnect();
        if (best) {
            const bool busy = need == Need::Write ? best->Writes() > 0 : best->Load() > 0;
            if (busy && free_slot < conns.size() && !connecting && may_open) Open(conns[free_slot], target, opts)->Open();
            return best;
        }
        if (connecting || !may_open) return connecting;
        return Open(conns[free_slot < conns.size() ? free_slot : 0], target, opts);
    }

    // An open connection for streams that carries none, else a slot to open
    // one in; neither when every slot carries a stream (or is being opened).
    std::pair<std::shared_ptr<Connection>, StreamSlot*> IdleStream() {
        StreamSlot* free = nullptr;
        for (auto& slot : streams) {
            if (slot.taken) continue;
            const auto state = slot.conn ? slot.conn->state() : Connection::State::Closed;
            if (state == Connection::State::Ready && slot.conn->Load() == 0) return {slot.conn, nullptr};
            if (state == Connection::State::Closed && !free) free = &slot;
        }
        return {nullptr, free};
    }

    const std::shared_ptr<Connection>& Open(std::shared_ptr<Connection>& slot, const std::shared_ptr<const Target>& target,
                                            const Options& opts) {
        slot = std::make_shared<Connection>(*io, target, opts, stats, reach);
        return slot;
    }
};

std::pair<std::shared_ptr<Pool>, Err> Pool::Open(std::string dsn, Runtime* runtime, Options options) {
    auto [target, err] = ParseTarget(std::move(dsn));
    if (err) return {nullptr, err};
    return {std::shared_ptr<Pool>(new Pool(std::move(target), options, *runtime)), {}};
}

Pool::Pool(std::shared_ptr<const Target> target, Options options, Runtime& runtime)
    : target_(std::move(target)),
      options_(options),
      outage_(std::make_shared<Outage>(options)),
      slices_(runtime, [&](size_t, asio::io_context& io) {
          auto s = std::make_unique<Slice>();
          s->io = &io;
          s->stats = stats_;
          s->reach = std::make_shared<Reach>(options, outage_);
          s->conns.resize(std::max<size_t>(1, options.connections_per_worker));
          s->streams.resize(std::max<size_t>(1, options.stream_connections));
          return s;
      }) {}

Pool::~Pool() = default;

// The calling worker's slice; an error when the pool is closed or the
// caller is not one of the runtime's workers.
Pool::Caller Pool::Here() {
    if (Closed()) return Caller{nullptr, nullptr, DbError("sql: database is closed")};
    auto* slice = slices_.Here();
    if (!slice) return Caller{nullptr, nullptr, DbError("database used outside its workers")};
    return Caller{(*slice)->io, slice->get(), {}};
}

bool Pool::Closed() const { return closed_.load(std::memory_order_relaxed); }

// Waits until `pick` gives a connection that is open. A connect that fails
// is tried again, on whatever connection `pick` gives then, at the pace of
// the back-off, until the reconnect wait has passed: nothing has been sent
// yet, so nothing can reach the database twice. While the back-off runs and
// `pick` has no open connection, the statement fails at once.
asio::awaitable<Pool::Connected> Pool::Opened(const Caller& caller, std::function<std::shared_ptr<Connection>()> pick) {
    struct Waiting {
        metrics::Counter& gauge;
        explicit Waiting(metrics::Counter& g) : gauge(g) { gauge.Add(1); }
        ~Waiting() { gauge.Add(-1); }
    } waiting(stats_->waiting);
    const auto until = Clock::now() + options_.reconnect_wait;
    for (;;) {
        Err err = DbError(kConnectFailed);
        if (auto conn = pick()) {
            err = co_await conn->EnsureReady();
            if (!err) co_return Connected{std::move(conn), Err{}};
        }
        const auto retry = caller.slice->reach->RetryAt();
        if (Closed() || retry > until || retry <= Clock::now()) co_return Connected{nullptr, std::move(err)};
        asio::steady_timer pause(*caller.io, retry);
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<Pool::Connected> Pool::Connect(const Caller& caller, Need need) {
    if (caller.err) co_return Connected{nullptr, caller.err};
    co_return co_await Opened(caller, [&] { return caller.slice->Pick(need, target_, options_); });
}

// A connection for streams of the caller's slice that carries none: an open
// one, else one opened in a free slot. None when every slot carries a
// stream (or is being opened for one): StreamsBusy.
asio::awaitable<Pool::Connected> Pool::ConnectStream(const Caller& caller) {
    if (caller.err) co_return Connected{nullptr, caller.err};
    auto [idle, free] = caller.slice->IdleStream();
    Slice::StreamSlot* slot = free;  // a lambda may not name a structured binding (clang 14)
    if (idle) co_return Connected{std::move(idle), Err{}};
    if (!slot) co_return Connected{nullptr, StreamsBusy()};
    slot->taken = true;  // the slots never move: the slice made them all at once
    auto connected = co_await Opened(caller, [&]() -> std::shared_ptr<Connection> {
        if (!caller.slice->reach->MayConnect()) return nullptr;
        return caller.slice->Open(slot->conn, target_, options_);
    });
    slot->taken = false;
    co_return connected;
}

void Pool::Refused(const Caller& caller, size_t n, const Err& err) {
    stats_->errors.Add(static_cast<int64_t>(n));
    const auto* db = err.As<DbError>();
    if (caller.slice && db && db->Text() == kConnectFailed) caller.slice->reach->Refused(n);
}

// Sends the operations on the connection, in order, and waits for each.
asio::awaitable<void> Pool::Run(Connection& conn, std::span<Op> ops) {
    for (Op& op : ops) conn.Submit(&op);
    stats_->in_flight.Add(static_cast<int64_t>(ops.size()));
    for (Op& op : ops) {
        co_await op.done.Wait();
        Finished(op);
    }
}

void Pool::Finished(const Op& op) {
    const auto took = Clock::now() - op.start;
    stats_->in_flight.Add(-1);
    stats_->durations.Observe(0, took);
    if (op.err) stats_->errors.Add();
    if (op.err || took >= options_.slow_statement) {
        LogStatement(op.stmt ? op.stmt->sql : op.sql, took, op.err ? 0 : op.rows.Count() ? op.rows.Count() : op.rows.Affected(),
                     op.err ? op.err.Text() : std::string());
    }
}

std::string Pool::Where() const { return pg::Where(*target_, target_->hosts); }

void Pool::WriteMetrics(metrics::Exposition& out) const {
    out.Family("portal_db_connections_open", "gauge", "Database connections open.");
    out.Sample("portal_db_connections_open", {}, stats_->open.Value());
    out.Family("portal_db_statements_in_flight", "gauge", "Statements sent to the database whose answers have not arrived.");
    out.Sample("portal_db_statements_in_flight", {}, stats_->in_flight.Value());
    out.Family("portal_db_statements_waiting", "gauge", "Statements waiting for a database connection to open.");
    out.Sample("portal_db_statements_waiting", {}, stats_->waiting.Value());
    out.Family("portal_db_statement_errors_total", "counter", "Statements that failed, those that found no connection included.");
    out.Sample("portal_db_statement_errors_total", {}, stats_->errors.Value());
    out.Family("portal_db_statement_duration_seconds", "histogram", "Time from a statement's issue until its answer.");
    out.Histogram("portal_db_statement_duration_seconds", {}, stats_->durations.Buckets(), stats_->durations.Snapshot(0));
}

asio::awaitable<std::vector<std::pair<Rows, Err>>> Pool::ExecAll(std::vector<std::pair<const Statement*, Params>> batch) {
    const Caller caller = Here();
    const bool reads = std::ranges::all_of(batch, [](const auto& entry) { return OnlyReads(entry.first); });
    auto [conn, err] = co_await Connect(caller, reads ? Need::Read : Need::Write);
    std::vector<std::pair<Rows, Err>> out(batch.size());
    if (err) {
        for (auto& o : out) o.second = err;
        Refused(caller, out.size(), err);
        co_return out;
    }
    std::vector<Op> ops;
    ops.reserve(batch.size());  // the connection holds pointers to them
    for (auto& [stmt, params] : batch) {
        ops.emplace_back(*caller.io);
        ops.back().stmt = stmt;
        ops.back().params = std::move(params);
    }
    for (Op& op : ops) conn->Submit(&op);
    stats_->in_flight.Add(static_cast<int64_t>(ops.size()));
    for (Op& op : ops) {
        co_await op.done.Wait();
        Finished(op);
    }
    for (size_t i = 0; i < ops.size(); ++i) out[i] = {std::move(ops[i].rows), std::move(ops[i].err)};
    co_return out;
}

asio::awaitable<std::pair<std::vector<std::pair<Rows, Err>>, RowStream>> Pool::Stream(
    std::vector<std::pair<const Statement*, Params>> before, const Statement& stmt, Params params) {
    auto& io = static_cast<asio::io_context&>(asio::query(co_await asio::this_coro::executor, asio::execution::context));
    auto op = std::make_shared<Op>(io);
    op->stmt = &stmt;
    if (stmt.shaped) op->stmt = &op->own.emplace(stmt);  // the request's own statement may go before the rows end
    op->params = std::move(params);
    op->alone = true;  // its own sync point: no other read's failure can abort it
    op->stream = std::make_unique<StreamedRows>(io);
    const Caller caller = Here();
    auto [conn, err] = co_await ConnectStream(caller);
    std::vector<std::pair<Rows, Err>> results;
    if (err) {
        results.resize(before.size());
        for (auto& r : results) r.second = err;
        Refused(caller, before.size() + 1, err);
        op->Finished(err);
    } else {
        op->stream->conn = conn;
        op->keep = op;  // held by its connection until it is done
        conn->Submit(op.get());
        // Beside it, on the connections for statements: nothing of theirs
        // waits behind rows its reader has not taken yet (a statement sent
        // again, a read aborted by another's failure or one whose prepared
        // form went stale, would wait there for ever).
        if (!before.empty()) results = co_await ExecAll(std::move(before));
    }
    co_return std::pair{std::move(results), RowStream(std::move(op))};
}

asio::awaitable<std::pair<Rows, Err>> Pool::Exec(const Statement& stmt, Params params) {
    std::vector<std::pair<const Statement*, Params>> batch;
    batch.emplace_back(&stmt, std::move(params));
    auto results = co_await ExecAll(std::move(batch));
    co_return std::move(results.front());
}

asio::awaitable<std::pair<Rows, Err>> Pool::Query(std::string sql) {
    const Caller caller = Here();
    auto [conn, err] = co_await Connect(caller, Need::Write);
    if (err) {
        Refused(caller, 1, err);
        co_return std::pair<Rows, Err>{Rows(), err};
    }
    Op op(*caller.io);
    op.sql = std::move(sql);
    co_await Run(*conn, std::span<Op>(&op, 1));
    co_return std::pair<Rows, Err>{std::move(op.rows), std::move(op.err)};
}

asio::awaitable<Err> Pool::Fill() {
    auto [io, slice, err] = Here();
    if (err) co_return err;
    auto& conns = slice->conns;
    for (auto& conn : conns) {
        if (!conn || conn->state() == Connection::State::Closed) slice->Open(conn, target_, options_)->Open();
    }
    for (size_t i = 0; i < conns.size(); ++i) {
        auto conn = conns[i];  // held: a failed attempt may be replaced in its slot meanwhile
        Err e = co_await conn->EnsureReady();
        if (!err) err = std::move(e);
    }
    co_return err;
}

void Pool::Close() {
    closed_ = true;
    for (size_t i = 0; i < slices_.Size(); ++i) {
        slices_.runtime().RunOn(i, [slice = slices_[i].get()] {
            for (auto& c : slice->conns)
                if (c) c->Close();
            for (auto& s : slice->streams)
                if (s.conn) s.conn->Close();
        });
    }
}

}  // namespace platform::pg

namespace platform::pg {

// ---------------------------------------------------------------- streamed rows

RowStream& RowStream::operator=(RowStream&& o) noexcept {
    if (this != &o) {
        Abandon();
        op_ = std::move(o.op_);
    }
    return *this;
}

RowStream::~RowStream() { Abandon(); }

void RowStream::Abandon() {
    if (!op_) return;
    StreamedRows& s = *op_->stream;
    s.abandoned = true;
    s.rows.clear();
    s.bytes = 0;
    if (auto conn = s.conn.lock()) conn->Resume();
    op_.reset();
}

asio::awaitable<std::pair<std::vector<Rows>, Err>> RowStream::Next() {
    std::vector<Rows> batch;
    if (!op_) co_return std::pair{std::move(batch), Err{}};
    Op& op = *op_;
    StreamedRows& s = *op.stream;
    // The rows have ended once the last result came without an error; an
    // error is final only once the statement is done (a stale prepared
    // statement is prepared and run again before that).
    const auto ended = [&] { return op.phase == Phase::Done || (op.phase == Phase::Answered && !op.err); };
    while (s.rows.empty() && !ended()) co_await s.arrived.Wait();
    if (!s.rows.empty()) {
        batch.reserve(s.rows.size());
        for (Rows& r : s.rows) batch.push_back(std::move(r));
        s.rows.clear();
        s.bytes = 0;
        if (auto conn = s.conn.lock()) conn->Resume();
        co_return std::pair{std::move(batch), Err{}};
    }
    if (op.err) {
        // One that never reached a connection is no statement's failure.
        if (op.sent != Clock::time_point{}) {
            LogStatement(op.stmt ? op.stmt->sql : op.sql, Clock::now() - op.start, 0, op.err.Text());
        }
        co_return std::pair{std::move(batch), op.err};
    }
    co_return std::pair{std::move(batch), Err{}};
}

}  // namespace platform::pg

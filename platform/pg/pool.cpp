// The pool: one slice of connections per worker of the runtime.
#include "platform/pg/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <span>
#include <tuple>

namespace platform::pg {

struct Pool::Slice {
    asio::io_context* io = nullptr;
    std::vector<std::shared_ptr<Connection>> conns;
    std::shared_ptr<PoolStats> stats;

    // Where a statement goes: to the connection gathering this turn's
    // statements (one round trip for all of them) unless an earlier turn's
    // commit waits there (for a read: any commit); else, for a write, to the
    // open connection with the fewest commits in flight, the least loaded
    // among those; for a read, to the least loaded of the first few
    // connections where no commit waits, else of the others. So the writes
    // of one turn share a round trip, those of later turns go out beside
    // them rather than behind them (the database commits together what is in
    // flight together), and reads gather on few connections, many to a sync
    // point. Opens another connection in a free slot when the pick is busy.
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
        if (best) {
            const bool busy = need == Need::Write ? best->Writes() > 0 : best->Load() > 0;
            if (busy && free_slot < conns.size() && !connecting) Open(free_slot, target, opts)->Open();
            return best;
        }
        if (connecting) return connecting;
        return Open(free_slot < conns.size() ? free_slot : 0, target, opts);
    }

    std::shared_ptr<Connection> Open(size_t slot, const std::shared_ptr<const Target>& target, const Options& opts) {
        conns[slot] = std::make_shared<Connection>(*io, target, opts, stats);
        return conns[slot];
    }
};

std::pair<std::shared_ptr<Pool>, Err> Pool::Open(std::string dsn, Runtime* runtime, Options options) {
    auto [target, err] = ParseTarget(std::move(dsn));
    if (err) return {nullptr, err};
    return {std::shared_ptr<Pool>(new Pool(std::move(target), options, *runtime)), {}};
}

Pool::Pool(std::shared_ptr<const Target> target, Options options, Runtime& runtime)
    : target_(std::move(target)), options_(options), slices_(runtime, [&](size_t, asio::io_context& io) {
          auto s = std::make_unique<Slice>();
          s->io = &io;
          s->stats = stats_;
          s->conns.resize(std::max<size_t>(1, options.connections_per_worker));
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

// Picks a connection and waits until it is open. A connect that fails is
// tried again, on whatever connection the slice picks then, until the
// reconnect wait has passed: nothing has been sent yet, so nothing can
// reach the database twice.
asio::awaitable<std::pair<std::shared_ptr<Connection>, Err>> Pool::Connected(const Caller& caller, Need need) {
    if (caller.err) co_return std::pair<std::shared_ptr<Connection>, Err>{nullptr, caller.err};
    struct Waiting {
        metrics::Counter& gauge;
        explicit Waiting(metrics::Counter& g) : gauge(g) { gauge.Add(1); }
        ~Waiting() { gauge.Add(-1); }
    } waiting(stats_->waiting);
    const auto until = Clock::now() + options_.reconnect_wait;
    for (;;) {
        auto conn = caller.slice->Pick(need, target_, options_);
        Err err = co_await conn->EnsureReady();
        if (!err || Closed() || Clock::now() + options_.reconnect_pause > until) {
            co_return std::pair<std::shared_ptr<Connection>, Err>{std::move(conn), std::move(err)};
        }
        asio::steady_timer pause(*caller.io, options_.reconnect_pause);
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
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
    co_return co_await Batch(std::move(batch), nullptr);
}

asio::awaitable<std::vector<std::pair<Rows, Err>>> Pool::Batch(std::vector<std::pair<const Statement*, Params>> batch,
                                                                 std::shared_ptr<Op> then) {
    std::vector<std::pair<Rows, Err>> out(batch.size());
    const Caller caller = Here();
    const bool reads = std::ranges::all_of(batch, [](const auto& entry) { return OnlyReads(entry.first); }) &&
                       (!then || OnlyReads(then->stmt));
    auto [conn, err] = co_await Connected(caller, reads ? Need::Read : Need::Write);
    if (err) {
        for (auto& o : out) o.second = err;
        stats_->errors.Add(static_cast<int64_t>(out.size()));
        if (then) then->Finished(err);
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
    if (then) {
        then->stream->conn = conn;
        then->keep = then;  // held by its connection until it is done
        conn->Submit(then.get());
    }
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
    op->alone = true;  // its own sync point: no other read's failure can abort it, and no read waits behind it
    op->stream = std::make_unique<StreamedRows>(io);
    auto results = co_await Batch(std::move(before), op);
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
    auto [conn, err] = co_await Connected(caller, Need::Write);
    if (err) co_return std::pair<Rows, Err>{Rows(), err};
    Op op(*caller.io);
    op.sql = std::move(sql);
    co_await Run(*conn, std::span<Op>(&op, 1));
    co_return std::pair<Rows, Err>{std::move(op.rows), std::move(op.err)};
}

asio::awaitable<Err> Pool::Fill() {
    auto [io, slice, err] = Here();
    if (err) co_return err;
    auto& conns = slice->conns;
    for (size_t i = 0; i < conns.size(); ++i) {
        if (!conns[i] || conns[i]->state() == Connection::State::Closed) slice->Open(i, target_, options_)->Open();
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
        LogStatement(op.stmt ? op.stmt->sql : op.sql, Clock::now() - op.start, 0, op.err.Text());
        co_return std::pair{std::move(batch), op.err};
    }
    co_return std::pair{std::move(batch), Err{}};
}

}  // namespace platform::pg

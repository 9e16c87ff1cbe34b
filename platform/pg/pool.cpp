// The pool: one slice of connections per worker of the runtime.
#include "platform/pg/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <future>

namespace platform::pg {

namespace {

asio::awaitable<void> AwaitOp(Op& op) { co_await op.done.Wait(); }

void LogOp(const Op& op, const Options& opts) {
    const auto took = Clock::now() - op.start;
    if (op.err || took >= opts.slow_statement) {
        LogStatement(op.stmt ? op.stmt->sql : op.sql, took, op.err ? 0 : op.rows.Count() ? op.rows.Count() : op.rows.Affected(),
                     op.err ? op.err.Text() : std::string());
    }
}

}  // namespace

struct Pool::Slice {
    asio::io_context* io = nullptr;
    std::vector<std::shared_ptr<Connection>> conns;
    bool closed = false;

    // The open connection already gathering this turn's write (one round trip
    // for all of the turn's statements), else the least loaded one; opens
    // another when all open ones are busy.
    std::shared_ptr<Connection> Pick(const std::shared_ptr<const Target>& target, const Options& opts) {
        std::shared_ptr<Connection> best, connecting;
        size_t closed_slot = conns.size();
        for (size_t i = 0; i < conns.size(); ++i) {
            auto& c = conns[i];
            if (!c || c->state() == Connection::State::Closed) {
                if (closed_slot == conns.size()) closed_slot = i;
            } else if (c->state() == Connection::State::Connecting) {
                connecting = c;
            } else if (c->Gathering()) {
                return c;  // joins this turn's write: one round trip, and reads share a sync point
            } else if (!best || c->Load() < best->Load()) {
                best = c;
            }
        }
        if (best) {
            if (best->Load() > 0 && closed_slot < conns.size() && !connecting) {
                auto fresh = std::make_shared<Connection>(*io, target, opts);
                conns[closed_slot] = fresh;
                asio::co_spawn(*io, [fresh]() -> asio::awaitable<void> { co_await fresh->EnsureReady(); }, asio::detached);
            }
            return best;
        }
        if (connecting) return connecting;
        auto fresh = std::make_shared<Connection>(*io, target, opts);
        conns[closed_slot < conns.size() ? closed_slot : 0] = fresh;
        return fresh;
    }
};

std::pair<std::shared_ptr<Pool>, Err> Pool::Open(std::string dsn, Runtime* runtime, Options options) {
    auto [target, err] = ParseTarget(std::move(dsn));
    if (err) return {nullptr, err};
    std::shared_ptr<Pool> pool(new Pool());
    pool->target_ = std::move(target);
    pool->options_ = options;
    pool->runtime_ = runtime;
    for (size_t i = 0; i < runtime->Size(); ++i) {
        auto s = std::make_unique<Slice>();
        s->io = &runtime->Context(i);
        s->conns.resize(std::max<size_t>(1, options.connections_per_worker));
        pool->slices_.push_back(std::move(s));
    }
    return {pool, {}};
}

Pool::~Pool() = default;

Pool::Slice& Pool::SliceFor(asio::io_context& io) {
    for (auto& s : slices_)
        if (s->io == &io) return *s;
    // Called from outside the runtime: use the first worker's slice through its context.
    return *slices_.front();
}

asio::awaitable<std::vector<std::pair<Rows, Err>>> Pool::ExecAll(std::vector<std::pair<const Statement*, Params>> batch) {
    std::vector<std::pair<Rows, Err>> out(batch.size());
    auto ex = co_await asio::this_coro::executor;
    auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    Slice& slice = SliceFor(io);
    if (slice.closed || slice.io != &io) {
        for (auto& o : out) o.second = DbError(slice.closed ? "sql: database is closed" : "database used outside its workers");
        co_return out;
    }
    auto conn = slice.Pick(target_, options_);
    if (Err e = co_await conn->EnsureReady()) {
        for (auto& o : out) o.second = e;
        co_return out;
    }
    std::vector<std::unique_ptr<Op>> ops;
    ops.reserve(batch.size());
    for (auto& [stmt, params] : batch) {
        auto op = std::make_unique<Op>(io);
        op->stmt = stmt;
        op->params = std::move(params);
        ops.push_back(std::move(op));
    }
    for (auto& op : ops) conn->Submit(op.get());
    for (size_t i = 0; i < ops.size(); ++i) {
        co_await AwaitOp(*ops[i]);
        LogOp(*ops[i], options_);
        out[i] = {std::move(ops[i]->rows), std::move(ops[i]->err)};
    }
    co_return out;
}

asio::awaitable<std::pair<Rows, Err>> Pool::Exec(const Statement& stmt, Params params) {
    std::vector<std::pair<const Statement*, Params>> batch;
    batch.emplace_back(&stmt, std::move(params));
    auto results = co_await ExecAll(std::move(batch));
    co_return std::move(results.front());
}

asio::awaitable<std::pair<Rows, Err>> Pool::Query(std::string sql) {
    auto ex = co_await asio::this_coro::executor;
    auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    Slice& slice = SliceFor(io);
    if (slice.closed || slice.io != &io) co_return std::pair<Rows, Err>{Rows(), DbError("sql: database is closed")};
    auto conn = slice.Pick(target_, options_);
    if (Err e = co_await conn->EnsureReady()) co_return std::pair<Rows, Err>{Rows(), e};
    Op op(io);
    op.sql = std::move(sql);
    conn->Submit(&op);
    co_await AwaitOp(op);
    LogOp(op, options_);
    co_return std::pair<Rows, Err>{std::move(op.rows), std::move(op.err)};
}

asio::awaitable<Err> Pool::Ping() {
    auto ex = co_await asio::this_coro::executor;
    auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    Slice& slice = SliceFor(io);
    if (slice.closed) co_return DbError("sql: database is closed");
    auto conn = slice.Pick(target_, options_);
    co_return co_await conn->EnsureReady();
}

void Pool::Close() {
    for (auto& s : slices_) {
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        asio::post(*s->io, [slice = s.get(), done] {
            slice->closed = true;
            for (auto& c : slice->conns)
                if (c) c->Close();
            done->set_value();
        });
        fut.wait_for(std::chrono::seconds(2));
    }
}

}  // namespace platform::pg

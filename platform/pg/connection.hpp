// One connection of a pool's slice: libpq in pipeline mode, driven by Asio
// on its socket (internal to platform/pg).
//
// Statements leave in the order they are submitted and their answers come
// back in that order. A statement new on the connection is sent behind its
// prepare. A read (a SELECT) joins the group of reads sent in the same turn
// of the loop, which ends with one sync point when the turn's write leaves;
// anything else ends with a sync point of its own, and first closes the
// group before it.
#pragma once

#include "platform/core/event.hpp"
#include "platform/core/peer.hpp"
#include "platform/pg/pg.hpp"
#include "platform/pg/reach.hpp"
#include "platform/pg/target.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <libpq-fe.h>

#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace platform::pg {

using platform::ConnectGate;
using platform::Event;
using platform::Signal;

// Where an operation is on its way through a connection.
enum class Phase {
    Queued,     // not sent yet (or to be sent again)
    Preparing,  // sent behind the prepare of its statement (and the close of another), whose answers come first
    Executing,  // sent; its result is due
    Answered,   // its result has arrived
    Aborted,    // its result has arrived: aborted by an earlier failure among the statements of its sync point
    Done,       // its rows or its error are final and its waiter is woken
};

// How an operation's answer ends: with a sync point of its own, or (a read
// that shares its sync point with the other reads of its turn) with the end
// of its results.
enum class Sync { Own, Group };

class Connection;

// The rows of a streamed statement on their way from its connection to its
// reader (RowStream).
struct StreamedRows {
    explicit StreamedRows(asio::io_context& io) : arrived(io) {}
    std::deque<Rows> rows;   // arrived and not yet taken
    size_t bytes = 0;        // the memory they hold
    bool delivered = false;  // rows have been handed over: the statement cannot be sent again
    bool abandoned = false;  // nobody reads them any more: they are thrown away as they come
    bool row_by_row = false; // libpq hands its rows over one at a time
    std::weak_ptr<Connection> conn;
    Signal arrived;  // rows arrived, or the statement ended
};

// One statement, or plain SQL, and what became of it.
struct Op {
    explicit Op(asio::io_context& io) : done(io) {}
    // Its result has arrived (it may still be followed by its sync point).
    bool Answered() const { return phase == Phase::Answered || phase == Phase::Aborted; }

    const Statement* stmt = nullptr;  // null: plain SQL in `sql`
    std::string sql;
    Params params;
    Rows rows;
    Err err;
    Phase phase = Phase::Queued;
    Sync sync = Sync::Own;
    int preludes = 0;      // while Preparing: answers due before its own (prepare, close)
    bool retried = false;  // already prepared again once after meeting a stale prepared statement
    bool alone = false;    // aborted once in a group by another read's failure: now always sent with its own sync
    Clock::time_point start = Clock::now();
    Clock::time_point sent;  // when it went in flight (for a streamed one, when it last sent rows); its answer is due a statement deadline later
    Event done;
    std::unique_ptr<StreamedRows> stream;  // a streamed statement's rows
    std::optional<Statement> own;          // a streamed statement made for its request, kept as long as it runs
    std::shared_ptr<Op> keep;              // a streamed statement holds itself until it is done

    // Ends it with `err` without sending it.
    void Finished(Err e) {
        err = std::move(e);
        phase = Phase::Done;
        done.Set();
        if (stream) stream->arrived.Notify();
        keep.reset();
    }
};

// One entry of the pipeline, in the order the answers come: an operation,
// or the sync point that ends a group of reads.
struct InFlight {
    enum class Kind { Statement, GroupSync };
    static InFlight Of(Op* op) { return {Kind::Statement, op}; }
    static InFlight SyncOfGroup() { return {Kind::GroupSync}; }
    bool IsStatement() const { return kind == Kind::Statement; }

    Kind kind;
    Op* op = nullptr;  // the operation of a Kind::Statement entry
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using State = ConnectGate::State;

    Connection(asio::io_context& io, std::shared_ptr<const Target> target, const Options& opts,
               std::shared_ptr<PoolStats> stats, std::shared_ptr<Reach> reach)
        : io_(io),
          target_(std::move(target)),
          opts_(opts),
          stats_(std::move(stats)),
          reach_(std::move(reach)),
          where_(Where(*target_, target_->hosts)),
          deadline_(io),
          resume_(io) {}
    ~Connection() { Drop(); }

    State state() const { return gate_.state(); }
    size_t Load() const { return inflight_.size(); }
    // Statements in flight that end with a sync point of their own: writes
    // (and plain SQL), each waiting for its commit; and those of them sent in
    // an earlier turn of the loop.
    size_t Writes() const { return writes_; }
    size_t EarlierWrites() const { return writes_ - turn_writes_; }
    // Statements issued during this turn of the loop wait to leave in one write.
    bool Gathering() const { return flush_scheduled_; }

    // Starts connecting when closed, without waiting.
    void Open();
    // Connects if needed; every caller waits for the same attempt.
    asio::awaitable<Err> EnsureReady();
    // Sends an operation; its completion is signalled through its `done`.
    void Submit(Op* op);
    void Close();
    // The reader of a streamed statement took its rows (or left): reading goes on.
    void Resume();

private:
    using Attempt = ConnectGate::Attempt;
    using Prepared = std::unordered_map<const Statement*, std::string>;  // statement -> its name here

    // Shaped statements prepared here, found by their text, most recently
    // used first; at most `Options::statement_cache` of them.
    class Shapes {
    public:
        // The name of a statement prepared here, now the most recently used; null if none.
        const std::string* Find(const std::string& sql);
        // Keeps a new statement under a new name; the name of the one it
        // pushes out (to be closed), if the cache was full.
        std::pair<const std::string*, std::string> Add(const std::string& sql, size_t capacity);
        void Forget(const std::string& sql);
        void Clear();

    private:
        std::list<std::pair<std::string, std::string>> order_;  // text, name
        std::unordered_map<std::string_view, decltype(order_)::iterator> by_text_;
        uint64_t next_ = 0;
    };

    // Connecting (connection.cpp).
    void StartAttempt();
    static asio::awaitable<void> Connect(std::shared_ptr<Connection> self, std::shared_ptr<Attempt> attempt);
    asio::awaitable<void> Connecting(std::shared_ptr<Attempt> attempt);
    void AttemptFailed(const std::shared_ptr<Attempt>& attempt, const std::string& reason);
    void EndAttempt(const std::shared_ptr<Attempt>& attempt, Err err);
    bool Adopt();

    // The deadlines.
    void ArmDeadline(Clock::time_point due);
    void CheckDeadline();
    const Op* Oldest() const;

    // Sending.
    bool Send(Op& op);
    Prepared::iterator Prepare(const Statement& s);
    bool SendPrepare(const std::string& name, const Statement& s);
    bool SendShaped(Op& op);
    void Forget(const Statement& s);
    bool SendPrepared(const std::string& name, const Params& params);
    bool CloseGroup();
    void ScheduleFlush();
    void Flush();

    // Reading.
    void StartReading();
    static asio::awaitable<void> Read(std::shared_ptr<Connection> self, uint64_t generation);
    asio::awaitable<void> ReadLoop(uint64_t generation);
    void Drain();
    void SelectRowByRow();
    bool Held() const;
    bool Deliver(Op& op, PGresult* r);
    void Take(Op& op, PGresult* r);
    void Finish(Op* op);
    void FinishGrouped(Op* op);
    void Complete(Op* op);

    // Failing and closing.
    std::string LastError() const;
    void Fail(const std::string& reason, Op* also = nullptr);
    void Drop();

    asio::io_context& io_;
    const std::shared_ptr<const Target> target_;
    const Options opts_;
    const std::shared_ptr<PoolStats> stats_;  // counts this connection while it is open
    const std::shared_ptr<Reach> reach_;      // told how each connect ends
    std::string where_;                       // where the last connect went (Where)
    bool counted_ = false;
    ConnectGate gate_;
    PGconn* conn_ = nullptr;
    std::unique_ptr<asio::posix::stream_descriptor> sock_;
    std::deque<InFlight> inflight_;
    Prepared prepared_;
    Shapes shapes_;
    std::unordered_map<const Statement*, int> generation_;
    platform::Deadline deadline_;
    uint64_t reader_ = 0;  // the generation of the link whose socket a read loop watches
    bool group_open_ = false;  // reads sent whose sync point is not yet
    bool flush_scheduled_ = false;
    bool write_waiting_ = false;
    size_t writes_ = 0;       // entries of inflight_ with Sync::Own
    size_t turn_writes_ = 0;  // of them, those submitted during this turn
    Signal resume_;  // a streamed statement's reader took its rows
};

// Whether a statement only reads: such statements share sync points.
inline bool OnlyReads(const Statement* stmt) { return stmt && stmt->sql.starts_with("SELECT"); }

}  // namespace platform::pg

#include "platform/pg/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <vector>

namespace platform::pg {

namespace {

using asio::use_awaitable;

// A streamed statement's rows waiting for their reader hold at most about
// this much memory: past it the connection reads no more until they are taken.
constexpr size_t kStreamHeldBytes = 1u << 20;

DbError ResultError(const PGresult* r) {
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    if (!primary) return DbError(TrimmedMessage(PQresultErrorMessage(r)), state ? state : "");
    std::string text = std::string(severity ? severity : "ERROR") + ": " + primary;
    if (state) text += std::string(" (SQLSTATE ") + state + ")";
    return DbError(std::move(text), state ? state : "");
}

void IgnoreNotice(void*, const char*) {}

}  // namespace

// ---------------------------------------------------------------- connecting

void Connection::Open() {
    if (gate_.state() == State::Closed) StartAttempt();
}

asio::awaitable<Err> Connection::EnsureReady() {
    if (gate_.state() == State::Ready) co_return Err{};
    auto self = shared_from_this();
    Open();
    co_return co_await gate_.Wait();
}

// The attempt runs on its own, holding the connection: its deadline can
// end it while one of its steps (a name being resolved) is under way, and
// what that step leaves behind finds the attempt ended and touches nothing.
void Connection::StartAttempt() {
    const auto attempt = gate_.Begin(io_, opts_.connect_timeout);
    ArmDeadline(attempt->due);
    asio::co_spawn(io_, Connect(shared_from_this(), attempt), asio::detached);
}

asio::awaitable<void> Connection::Connect(std::shared_ptr<Connection> self, std::shared_ptr<Attempt> attempt) {
    co_await self->Connecting(attempt);
}

// Resolves the host names, then drives libpq's connect on its socket.
// After every wait the attempt may have ended (its deadline, Close): then
// it leaves at once.
asio::awaitable<void> Connection::Connecting(std::shared_ptr<Attempt> attempt) {
    std::vector<std::string> notes;  // hosts passed over
    const auto hosts = co_await ResolveHosts(*target_, notes);
    if (!gate_.Current(attempt)) co_return;
    if (!target_->hosts.empty()) where_ = Where(*target_, hosts.empty() ? target_->hosts : hosts);
    if (hosts.empty() && !target_->hosts.empty()) {
        AttemptFailed(attempt, JoinList(notes, "\n"));
        co_return;
    }
    const ConnectParams params(*target_, hosts);
    conn_ = PQconnectStartParams(params.Keywords(), params.Values(), 1);
    if (!conn_) {
        AttemptFailed(attempt, "out of memory");
        co_return;
    }
    PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
    PostgresPollingStatusType poll = PQstatus(conn_) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    PQsetnonblocking(conn_, 1);
    while (poll != PGRES_POLLING_OK) {
        if (poll == PGRES_POLLING_FAILED || !Adopt()) {
            notes.push_back(LastError());
            AttemptFailed(attempt, JoinList(notes, "\n"));
            co_return;
        }
        // The connect is through once libpq waits for an answer: a socket
        // that reached itself goes at once.
        if (poll == PGRES_POLLING_READING && ConnectedToItself(PQsocket(conn_))) {
            DropAtOnce(PQsocket(conn_));
            AttemptFailed(attempt, "the connect reached itself: nothing listens on the port");
            co_return;
        }
        boost::system::error_code ec;
        const auto wait = poll == PGRES_POLLING_READING ? asio::posix::stream_descriptor::wait_read
                                                        : asio::posix::stream_descriptor::wait_write;
        co_await sock_->async_wait(wait, asio::redirect_error(use_awaitable, ec));
        if (!gate_.Current(attempt)) co_return;
        poll = PQconnectPoll(conn_);
    }
    if (!Adopt() || !PQenterPipelineMode(conn_)) {
        AttemptFailed(attempt, "cannot enter pipeline mode: " + LastError());
        co_return;
    }
    EndAttempt(attempt, Err{});
}

// Tells the worker why a connect failed (the statement log hears of it
// once per outage), once for everyone waiting for it; they are told only
// that it failed.
void Connection::AttemptFailed(const std::shared_ptr<Attempt>& attempt, const std::string& reason) {
    if (!gate_.Current(attempt)) return;
    reach_->Failed(where_, WithoutQuotedValues(reason), Clock::now() - attempt->start);
    EndAttempt(attempt, DbError(kConnectFailed));
}

void Connection::EndAttempt(const std::shared_ptr<Attempt>& attempt, Err err) {
    if (err) {
        Drop();
    } else {
        gate_.LinkUp();
        reach_->Connected(where_);
        if (!std::exchange(counted_, true) && stats_) stats_->open.Add(1);
    }
    gate_.End(attempt, std::move(err));
    if (gate_.state() == State::Ready) StartReading();
}

// Watches libpq's current socket. While connecting libpq may close it and
// open another under the same number, so it is registered afresh each time.
bool Connection::Adopt() {
    if (sock_) {
        sock_->release();
        sock_.reset();
    }
    const int fd = PQsocket(conn_);
    if (fd < 0) return false;
    sock_ = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
    return true;
}

// ---------------------------------------------------------------- deadlines

// The connection's one timer: the connect deadline while connecting, the
// answer deadline of the oldest statement in flight once ready.
void Connection::ArmDeadline(Clock::time_point due) {
    deadline_.Arm(due, [self = shared_from_this()] { self->CheckDeadline(); });
}

void Connection::CheckDeadline() {
    const auto now = Clock::now();
    if (gate_.state() == State::Connecting) {
        const auto attempt = gate_.attempt();
        if (now < attempt->due) return ArmDeadline(attempt->due);
        return AttemptFailed(attempt, "timeout expired");
    }
    const Op* oldest = gate_.state() == State::Ready ? Oldest() : nullptr;
    if (!oldest || opts_.statement_timeout.count() <= 0) return;
    // While a streamed statement's reader holds the connection back, the
    // database is not the one who is late.
    if (Held()) return ArmDeadline(now + opts_.statement_timeout);
    const auto due = oldest->sent + opts_.statement_timeout;
    if (now < due) return ArmDeadline(due);
    Fail("database did not answer within " + DurationText(opts_.statement_timeout));
}

// The statement in flight longest, if any (passing over the sync points of groups).
const Op* Connection::Oldest() const {
    for (const InFlight& entry : inflight_)
        if (entry.IsStatement()) return entry.op;
    return nullptr;
}

// ---------------------------------------------------------------- sending

void Connection::Submit(Op* op) {
    if (gate_.state() != State::Ready) {
        op->err = DbError("connection to the database is not open");
        Complete(op);
        return;
    }
    const bool groupable = !op->alone && OnlyReads(op->stmt);
    if (!groupable && !CloseGroup()) return Fail(LastError(), op);
    op->sync = groupable ? Sync::Group : Sync::Own;
    // A statement of its own ends with its own sync point; a group's ends
    // when the group is flushed.
    if (!Send(*op) || (!groupable && !PQpipelineSync(conn_))) return Fail(LastError(), op);
    group_open_ = group_open_ || groupable;
    writes_ += groupable ? 0 : 1;
    turn_writes_ += groupable ? 0 : 1;
    op->sent = Clock::now();
    inflight_.push_back(InFlight::Of(op));
    if (inflight_.size() == 1) SelectRowByRow();
    if (opts_.statement_timeout.count() > 0) ArmDeadline(op->sent + opts_.statement_timeout);
    ScheduleFlush();
    StartReading();
}

// Queues the operation's statement in libpq's output, behind its prepare
// when the statement is new on this connection; false when that fails.
bool Connection::Send(Op& op) {
    op.phase = Phase::Executing;
    op.preludes = 0;
    if (!op.stmt) return PQsendQueryParams(conn_, op.sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    if (op.stmt->shaped) return SendShaped(op);
    auto it = prepared_.find(op.stmt);
    if (it == prepared_.end()) {
        it = Prepare(*op.stmt);
        if (it == prepared_.end()) return false;
        op.phase = Phase::Preparing;
        op.preludes = 1;
    }
    return SendPrepared(it->second, op.params);
}

// A shaped statement: its name here if prepared, else prepared under a new
// one, behind the close of the least recently used when the cache is full.
bool Connection::SendShaped(Op& op) {
    const Statement& s = *op.stmt;
    if (const std::string* name = shapes_.Find(s.sql)) return SendPrepared(*name, op.params);
    auto [name, evicted] = shapes_.Add(s.sql, std::max<size_t>(1, opts_.statement_cache));
    op.phase = Phase::Preparing;
    if (!evicted.empty()) {
        const std::string close = "DEALLOCATE \"" + evicted + "\"";
        if (!PQsendQueryParams(conn_, close.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) return false;
        ++op.preludes;
    }
    if (!SendPrepare(*name, s)) return false;
    ++op.preludes;
    return SendPrepared(*name, op.params);
}

// A statement whose prepared form here failed or went stale is prepared
// again on its next use.
void Connection::Forget(const Statement& s) {
    if (s.shaped) {
        shapes_.Forget(s.sql);
    } else {
        prepared_.erase(&s);
    }
}

const std::string* Connection::Shapes::Find(const std::string& sql) {
    auto it = by_text_.find(sql);
    if (it == by_text_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
}

std::pair<const std::string*, std::string> Connection::Shapes::Add(const std::string& sql, size_t capacity) {
    std::string evicted;
    if (order_.size() >= capacity) {
        evicted = std::move(order_.back().second);
        by_text_.erase(order_.back().first);
        order_.pop_back();
    }
    order_.emplace_front(sql, "q_" + std::to_string(next_++));
    by_text_.emplace(order_.front().first, order_.begin());
    return {&order_.front().second, std::move(evicted)};
}

void Connection::Shapes::Forget(const std::string& sql) {
    auto it = by_text_.find(sql);
    if (it == by_text_.end()) return;
    order_.erase(it->second);
    by_text_.erase(it);
}

void Connection::Shapes::Clear() {
    by_text_.clear();
    order_.clear();
}

// Queues the prepare of a statement under a name of its own on this
// connection (a statement that had to be prepared again gets a new
// generation); the end of `prepared_` when that fails.
Connection::Prepared::iterator Connection::Prepare(const Statement& s) {
    const std::string name = "s_" + s.name + "_" + std::to_string(generation_[&s]);
    if (!SendPrepare(name, s)) return prepared_.end();
    return prepared_.emplace(&s, name).first;
}

bool Connection::SendPrepare(const std::string& name, const Statement& s) {
    std::vector<::Oid> types;
    types.reserve(s.types.size());
    for (Oid t : s.types) types.push_back(static_cast<::Oid>(t));
    return PQsendPrepare(conn_, name.c_str(), s.sql.c_str(), static_cast<int>(types.size()), types.data());
}

// Queues a run of a prepared statement: parameters and results in binary form.
bool Connection::SendPrepared(const std::string& name, const Params& params) {
    static constexpr auto kBinary = [] {
        std::array<int, 64> formats{};
        formats.fill(1);
        return formats;
    }();
    const auto values = params.Values();
    std::vector<int> formats;
    const int* fmts = kBinary.data();
    if (values.size() > kBinary.size()) {
        formats.assign(values.size(), 1);
        fmts = formats.data();
    }
    return PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(values.size()), values.data(),
                               params.Lengths().data(), fmts, 1);
}

// Ends the open group of reads with its sync point (which libpq sends at
// once); false when that fails.
bool Connection::CloseGroup() {
    if (!group_open_) return true;
    group_open_ = false;
    if (!PQpipelineSync(conn_)) return false;
    inflight_.push_back(InFlight::SyncOfGroup());
    return true;
}

void Connection::ScheduleFlush() {
    if (flush_scheduled_) return;
    flush_scheduled_ = true;
    // Statements issued during this turn of the loop leave in one write.
    asio::post(io_, [self = shared_from_this()] {
        self->flush_scheduled_ = false;
        self->turn_writes_ = 0;
        self->Flush();
    });
}

void Connection::Flush() {
    if (gate_.state() != State::Ready || !conn_) return;
    if (!CloseGroup()) return Fail(LastError());
    const int r = PQflush(conn_);
    if (r < 0) {
        Fail(LastError());
    } else if (r == 1 && !write_waiting_) {
        write_waiting_ = true;
        sock_->async_wait(asio::posix::stream_descriptor::wait_write,
                          [self = shared_from_this()](boost::system::error_code ec) {
                              self->write_waiting_ = false;
                              if (!ec) self->Flush();
                          });
    }
}

// ---------------------------------------------------------------- reading

void Connection::StartReading() {
    if (reader_ == gate_.Generation()) return;
    reader_ = gate_.Generation();
    asio::co_spawn(io_, Read(shared_from_this(), reader_), asio::detached);
}

asio::awaitable<void> Connection::Read(std::shared_ptr<Connection> self, uint64_t generation) {
    co_await self->ReadLoop(generation);
}

// Runs while the connection is open, also while nothing is in flight: a
// connection the server closes (a restart, a fail-over) is given up at once,
// before a statement is sent to it. It ends with the link it watches.
asio::awaitable<void> Connection::ReadLoop(uint64_t generation) {
    while (gate_.Generation() == generation) {
        if (Held()) {
            // Rows already read stay in libpq until their reader takes some.
            co_await resume_.Wait();
            if (gate_.Generation() != generation) co_return;
            Drain();
            if (gate_.Generation() == generation) Flush();
            continue;
        }
        boost::system::error_code ec;
        co_await sock_->async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(use_awaitable, ec));
        if (gate_.Generation() != generation) co_return;
        if (ec) {
            Fail("connection to the database lost: " + ec.message());
            co_return;
        }
        if (!PQconsumeInput(conn_)) {
            Fail(LastError());
            co_return;
        }
        Drain();
        // Reading may have made room for more output.
        if (gate_.Generation() == generation) Flush();
    }
}

// Takes every result that has fully arrived. libpq ends the results of each
// statement with a null (a sync point has none); a null right after another
// one means the next result has not arrived yet.
void Connection::Drain() {
    bool last_was_null = false;
    while (gate_.state() == State::Ready && !inflight_.empty() && !Held() && !PQisBusy(conn_)) {
        PGresult* r = PQgetResult(conn_);
        const InFlight front = inflight_.front();
        if (!r) {
            if (front.IsStatement() && front.op->sync == Sync::Group && front.op->Answered()) {
                inflight_.pop_front();  // a grouped read's answer ends here
                FinishGrouped(front.op);
            } else if (last_was_null) {
                return;
            }
            last_was_null = true;
            SelectRowByRow();  // libpq has moved on to the next statement
            continue;
        }
        last_was_null = false;
        if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
            PQclear(r);
            inflight_.pop_front();
            if (front.IsStatement()) {
                --writes_;
                turn_writes_ = std::min(turn_writes_, writes_);
                Finish(front.op);
            }
            SelectRowByRow();
        } else if (front.IsStatement()) {
            Take(*front.op, r);
        } else {
            PQclear(r);  // not expected: a result where a group's sync point belongs
        }
    }
}

// A result for an operation: its statement's prepare's, if one was sent,
// then its own.
void Connection::Take(Op& op, PGresult* r) {
    const ExecStatusType st = PQresultStatus(r);
    if (op.phase == Phase::Preparing) {
        if (--op.preludes == 0) op.phase = Phase::Executing;
        if (st != PGRES_COMMAND_OK && !op.err) {
            op.err = ResultError(r);
            Forget(*op.stmt);
        }
        PQclear(r);
        return;
    }
    if (op.stream && !op.err && Deliver(op, r)) return;
    if (op.phase != Phase::Aborted) op.phase = st == PGRES_PIPELINE_ABORTED ? Phase::Aborted : Phase::Answered;
    if (op.stream) op.stream->arrived.Notify();
    if (op.err) {
        PQclear(r);
    } else if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
        op.rows = Rows(r);
    } else {
        op.err = st == PGRES_PIPELINE_ABORTED ? DbError("statement aborted by an earlier failure") : ResultError(r);
        PQclear(r);
    }
}

// A streamed statement's rows go to its reader one at a time (or, when
// libpq could not be switched to that, all at once, which also ends them);
// false for a result that holds none (its last, empty one, or an error).
bool Connection::Deliver(Op& op, PGresult* r) {
    const ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_SINGLE_TUPLE && !(st == PGRES_TUPLES_OK && PQntuples(r) > 0)) return false;
    StreamedRows& s = *op.stream;
    op.sent = Clock::now();  // the database is making progress
    if (st == PGRES_TUPLES_OK) op.phase = Phase::Answered;
    if (s.abandoned) {
        PQclear(r);
    } else {
        s.bytes += PQresultMemorySize(r);
        s.rows.emplace_back(r);
        s.delivered = true;
    }
    s.arrived.Notify();
    return true;
}

// Asks libpq for the rows of the statement it has just moved on to one at a
// time, when that is a streamed one whose results have not begun.
void Connection::SelectRowByRow() {
    if (inflight_.empty() || !inflight_.front().IsStatement()) return;
    Op& op = *inflight_.front().op;
    if (!op.stream || op.stream->row_by_row || op.phase != Phase::Executing) return;
    op.stream->row_by_row = PQsetSingleRowMode(conn_) == 1;
}

// Whether the statement whose results come next is a streamed one whose
// reader has not taken the rows already read.
bool Connection::Held() const {
    if (inflight_.empty() || !inflight_.front().IsStatement()) return false;
    const Op& op = *inflight_.front().op;
    return op.stream && !op.stream->abandoned && op.stream->bytes >= kStreamHeldBytes;
}

void Connection::Resume() { resume_.Notify(); }

// A statement that met a stale or missing prepared statement is prepared
// again and run once more (a streamed one only while it has handed no rows over).
void Connection::Finish(Op* op) {
    if (op->err && op->stmt && !op->retried && !(op->stream && op->stream->delivered)) {
        const auto* db = op->err.As<DbError>();
        if (db && (db->SqlState() == "0A000" || db->SqlState() == "26000")) {
            op->retried = true;
            op->err = Err{};
            op->rows = Rows();
            if (op->stream) op->stream->row_by_row = false;
            if (!op->stmt->shaped) ++generation_[op->stmt];  // a shaped one gets a new name anyway
            Forget(*op->stmt);
            Submit(op);
            return;
        }
    }
    Complete(op);
}

// A grouped read that another one's failure aborted runs again alone.
void Connection::FinishGrouped(Op* op) {
    if (op->phase == Phase::Aborted) {
        op->alone = true;
        op->err = Err{};
        op->rows = Rows();
        Submit(op);
        return;
    }
    Finish(op);
}

void Connection::Complete(Op* op) {
    op->phase = Phase::Done;
    op->done.Set();
    if (op->stream) op->stream->arrived.Notify();
    auto last = std::move(op->keep);  // may end the operation: nothing touches it after this
}

// ---------------------------------------------------------------- failing and closing

std::string Connection::LastError() const { return TrimmedMessage(PQerrorMessage(conn_)); }

// Fails every operation in flight (and `also`, not yet in flight) and
// closes the connection.
void Connection::Fail(const std::string& reason, Op* also) {
    auto entries = std::move(inflight_);
    inflight_.clear();
    if (also) entries.push_back(InFlight::Of(also));
    gate_.Closed();
    group_open_ = false;
    writes_ = turn_writes_ = 0;
    Drop();
    for (const InFlight& entry : entries) {
        if (!entry.IsStatement()) continue;
        if (!entry.op->err) entry.op->err = DbError(reason);
        Complete(entry.op);
    }
}

void Connection::Close() {
    if (gate_.state() == State::Connecting) EndAttempt(gate_.attempt(), DbError("sql: database is closed"));
    if (gate_.state() == State::Ready) Fail("sql: database is closed");
    Drop();
}

void Connection::Drop() {
    deadline_.Cancel();
    resume_.Notify();  // a read loop waiting for a streamed statement's reader ends
    if (sock_) {
        sock_->release();  // libpq owns the socket
        sock_.reset();
    }
    if (conn_) {
        PQfinish(conn_);
        conn_ = nullptr;
    }
    if (std::exchange(counted_, false) && stats_) stats_->open.Add(-1);
    prepared_.clear();
    shapes_.Clear();
    generation_.clear();
}

}  // namespace platform::pg

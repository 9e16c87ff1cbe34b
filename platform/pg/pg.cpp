#include "platform/pg/pg.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <libpq-fe.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace platform::pg {

namespace {

using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

// Microseconds between 1970-01-01 and 2000-01-01, PostgreSQL's epoch.
constexpr int64_t kPgEpochUnix = 946684800;

uint32_t Be32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
uint64_t Be64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

std::string TrimmedMessage(const char* m) {
    std::string s = m ? m : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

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

// libpq quotes pieces of a connection string it cannot read in its error
// text, and such a piece may be (or hold) the password. Everything from the
// first quoted piece that is not one of libpq's own ("=" and "]") to the last
// quote is left out.
std::string RedactConnectionString(std::string_view message) {
    size_t first = std::string_view::npos;
    for (size_t at = message.find('"'); at != std::string_view::npos; at = message.find('"', at + 1)) {
        const std::string_view piece = message.substr(at, 3);
        if (piece == "\"=\"" || piece == "\"]\"") {
            at += 2;
            continue;
        }
        first = at;
        break;
    }
    if (first == std::string_view::npos) return std::string(message);
    const size_t last = message.rfind('"');
    std::string out(message.substr(0, first));
    out += "\"...\"";
    if (last > first) out += message.substr(last + 1);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- Params

void Params::Append(const void* p, size_t n) {
    offsets_.push_back(buf_.size());
    lengths_.push_back(static_cast<int>(n));
    buf_.append(static_cast<const char*>(p), n);
}

void Params::Null() {
    offsets_.push_back(buf_.size());
    lengths_.push_back(-1);
}

void Params::Int4(int32_t v) {
    const uint32_t be = __builtin_bswap32(static_cast<uint32_t>(v));
    Append(&be, 4);
}

void Params::Int8(int64_t v) {
    const uint64_t be = __builtin_bswap64(static_cast<uint64_t>(v));
    Append(&be, 8);
}

void Params::Bool(bool v) {
    const char c = v ? 1 : 0;
    Append(&c, 1);
}

void Params::Text(std::string_view v) { Append(v.data(), v.size()); }

void Params::Timestamp(const Time& t, bool with_zone) {
    const int64_t secs = (with_zone ? t.unix : t.unix + t.offset) - kPgEpochUnix;
    const int64_t micros = secs * 1'000'000 + (t.nsec + 500) / 1000;
    Int8(micros);
}

std::vector<const char*> Params::Values() const {
    std::vector<const char*> v(lengths_.size());
    for (size_t i = 0; i < lengths_.size(); ++i) v[i] = lengths_[i] < 0 ? nullptr : buf_.data() + offsets_[i];
    return v;
}

// ---------------------------------------------------------------- Rows

Rows::Rows(pg_result* r) : r_(r) {}
Rows::Rows(Rows&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
Rows& Rows::operator=(Rows&& o) noexcept {
    if (this != &o) {
        if (r_) PQclear(r_);
        r_ = std::exchange(o.r_, nullptr);
    }
    return *this;
}
Rows::~Rows() {
    if (r_) PQclear(r_);
}

int Rows::Count() const { return r_ ? PQntuples(r_) : 0; }
int64_t Rows::Affected() const {
    if (!r_) return 0;
    const char* n = PQcmdTuples(r_);
    return (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
}
bool Rows::IsNull(int row, int col) const { return PQgetisnull(r_, row, col); }

int32_t Rows::Int4(int row, int col) const {
    if (IsNull(row, col)) return 0;
    return static_cast<int32_t>(Be32(PQgetvalue(r_, row, col)));
}
int64_t Rows::Int8(int row, int col) const {
    if (IsNull(row, col)) return 0;
    if (PQgetlength(r_, row, col) == 4) return static_cast<int32_t>(Be32(PQgetvalue(r_, row, col)));
    return static_cast<int64_t>(Be64(PQgetvalue(r_, row, col)));
}
bool Rows::Bool(int row, int col) const {
    if (IsNull(row, col)) return false;
    return PQgetvalue(r_, row, col)[0] != 0;
}
std::string_view Rows::Text(int row, int col) const {
    return {PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col))};
}
Time Rows::Timestamp(int row, int col, bool with_zone) const {
    if (IsNull(row, col)) return Time{};
    const int64_t micros = static_cast<int64_t>(Be64(PQgetvalue(r_, row, col)));
    int64_t secs = micros / 1'000'000;
    int64_t rem = micros % 1'000'000;
    if (rem < 0) {
        rem += 1'000'000;
        --secs;
    }
    const int64_t unix = secs + kPgEpochUnix;
    const auto nsec = static_cast<int32_t>(rem * 1000);
    return with_zone ? Time::Local(unix, nsec) : Time{unix, nsec, 0};
}

// ---------------------------------------------------------------- statement log

void LogStatement(std::string_view sql, std::chrono::nanoseconds took, int64_t rows, std::string_view error) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
    const double ms = static_cast<double>(took.count()) / 1e6;
    char timing[64];
    std::snprintf(timing, sizeof timing, "[%.3fms] ", ms);
    std::string line = "\n\x1b[31m";
    line += when;
    if (!error.empty()) {
        line += " \x1b[1;31m[error] ";
        line += error;
    } else {
        line += " \x1b[1;33m[SLOW SQL >= 200ms]";
    }
    line += "\n\x1b[0m\x1b[33m";
    line += timing;
    line += "\x1b[34;1m[rows:" + (rows < 0 ? std::string("-") : std::to_string(rows)) + "]\x1b[0m ";
    line += sql;
    line += '\n';
    size_t off = 0;
    while (off < line.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
}

// ---------------------------------------------------------------- connection

namespace {

// A one-shot signal a coroutine can wait for.
class Event {
public:
    explicit Event(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}
    void Set() {
        set_ = true;
        timer_.cancel();
    }
    bool IsSet() const { return set_; }
    asio::awaitable<void> Wait() {
        while (!set_) {
            boost::system::error_code ec;
            co_await timer_.async_wait(asio::redirect_error(use_awaitable, ec));
        }
    }

private:
    asio::steady_timer timer_;
    bool set_ = false;
};

struct Op {
    explicit Op(asio::io_context& io) : done(io) {}
    const Statement* stmt = nullptr;  // null: plain SQL in `sql`
    std::string sql;
    Params params;
    Rows rows;
    Err err;
    bool prepare_sent = false;
    bool prepare_seen = false;
    bool retried = false;
    // Reads issued in the same turn of the loop share one sync point (one
    // implicit transaction, one round trip); a read aborted there by another
    // one's failure runs again alone.
    bool grouped = false;
    bool answered = false;  // a grouped read's result has arrived
    bool aborted = false;
    bool alone = false;
    Clock::time_point start = Clock::now();
    Event done;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class State { Closed, Connecting, Ready };

    Connection(asio::io_context& io, const std::string& dsn, const Options& opts) : io_(io), dsn_(dsn), opts_(opts) {}
    ~Connection() { Drop(); }

    State state() const { return state_; }
    size_t Load() const { return inflight_.size(); }
    // Statements issued during this turn of the loop wait to leave in one write.
    bool Gathering() const { return flush_scheduled_; }

    // Connects if needed; every caller waits for the same attempt.
    asio::awaitable<Err> EnsureReady() {
        auto self = shared_from_this();
        if (state_ == State::Ready) co_return Err{};
        if (state_ == State::Connecting) {
            auto attempt = attempt_;
            co_await attempt->done.Wait();
            co_return attempt->err;
        }
        state_ = State::Connecting;
        auto attempt = std::make_shared<Attempt>(io_);
        attempt_ = attempt;
        Err err = co_await Connect();
        state_ = err ? State::Closed : State::Ready;
        if (err) Drop();
        attempt->err = err;
        attempt->done.Set();
        co_return err;
    }

    // Sends an operation; its completion is signalled through Complete.
    void Submit(Op* op) {
        if (state_ != State::Ready) {
            op->err = DbError("connection to the database is not open");
            Complete(op);
            return;
        }
        int ok = 1;
        const bool groupable = op->stmt && !op->alone && op->stmt->sql.starts_with("SELECT");
        if (!groupable && !CloseGroup()) return Fail(TrimmedMessage(PQerrorMessage(conn_)), op);
        op->grouped = groupable;
        op->answered = op->aborted = false;
        if (op->stmt) {
            const Statement& s = *op->stmt;
            op->prepare_sent = false;
            op->prepare_seen = false;
            auto it = prepared_.find(&s);
            if (it == prepared_.end()) {
                // Prepared under a name of its own on this connection; a statement
                // that had to be prepared again gets a new generation.
                const std::string name = "s_" + s.name + "_" + std::to_string(generation_[&s]);
                std::vector<::Oid> types;
                types.reserve(s.types.size());
                for (Oid t : s.types) types.push_back(static_cast<::Oid>(t));
                ok = PQsendPrepare(conn_, name.c_str(), s.sql.c_str(), static_cast<int>(types.size()), types.data());
                if (ok) {
                    it = prepared_.emplace(&s, name).first;
                    op->prepare_sent = true;
                }
            }
            if (ok) {
                static constexpr int kBinary[64] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
                const auto values = op->params.Values();
                std::vector<int> formats;
                const int* fmts = kBinary;
                if (values.size() > 64) {
                    formats.assign(values.size(), 1);
                    fmts = formats.data();
                }
                ok = PQsendQueryPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()), values.data(),
                                         op->params.Lengths().data(), fmts, 1);
            }
        } else {
            ok = PQsendQueryParams(conn_, op->sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
        }
        // A statement of its own ends with its own sync point; a group's ends
        // when the group is flushed.
        if (ok && !groupable) ok = PQpipelineSync(conn_);
        if (!ok) return Fail(TrimmedMessage(PQerrorMessage(conn_)), op);
        group_open_ = group_open_ || groupable;
        inflight_.push_back(op);
        ScheduleFlush();
        if (!reading_) {
            reading_ = true;
            asio::co_spawn(io_, Read(shared_from_this()), asio::detached);
        }
    }

    void Close() {
        if (state_ == State::Ready) Fail("sql: database is closed");
        Drop();
        state_ = State::Closed;
    }

private:
    asio::awaitable<Err> Connect() {
        conn_ = PQconnectStart(dsn_.c_str());
        if (!conn_) co_return DbError("failed to connect: out of memory");
        PQsetNoticeProcessor(conn_, IgnoreNotice, nullptr);
        if (PQstatus(conn_) == CONNECTION_BAD) co_return DbError("failed to connect: " + TrimmedMessage(PQerrorMessage(conn_)));
        PQsetnonblocking(conn_, 1);

        asio::steady_timer deadline(io_);
        bool timed_out = false;
        deadline.expires_after(opts_.connect_timeout);
        deadline.async_wait([this, &timed_out, self = shared_from_this()](boost::system::error_code ec) {
            if (ec) return;
            timed_out = true;
            if (sock_) {
                boost::system::error_code ignore;
                sock_->cancel(ignore);
            }
        });

        PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
        while (true) {
            if (!Adopt()) {
                deadline.cancel();
                co_return DbError("failed to connect: " + TrimmedMessage(PQerrorMessage(conn_)));
            }
            boost::system::error_code ec;
            if (poll == PGRES_POLLING_READING) {
                co_await sock_->async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(use_awaitable, ec));
            } else if (poll == PGRES_POLLING_WRITING) {
                co_await sock_->async_wait(asio::posix::stream_descriptor::wait_write, asio::redirect_error(use_awaitable, ec));
            }
            if (timed_out) co_return DbError("failed to connect: timeout expired");
            poll = PQconnectPoll(conn_);
            if (poll == PGRES_POLLING_FAILED) {
                deadline.cancel();
                co_return DbError("failed to connect: " + TrimmedMessage(PQerrorMessage(conn_)));
            }
            if (poll == PGRES_POLLING_OK) break;
        }
        deadline.cancel();
        Adopt();
        if (!PQenterPipelineMode(conn_)) co_return DbError("failed to enter pipeline mode: " + TrimmedMessage(PQerrorMessage(conn_)));
        co_return Err{};
    }

    // Watches libpq's current socket. While connecting libpq may close it and
    // open another under the same number, so it is registered afresh each time.
    bool Adopt() {
        if (sock_) {
            sock_->release();
            sock_.reset();
        }
        const int fd = PQsocket(conn_);
        if (fd < 0) return false;
        sock_ = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
        return true;
    }

    void ScheduleFlush() {
        if (flush_scheduled_) return;
        flush_scheduled_ = true;
        // Statements issued during this turn of the loop leave in one write.
        asio::post(io_, [self = shared_from_this()] {
            self->flush_scheduled_ = false;
            self->Flush();
        });
    }

    // Ends the open group of reads with its sync point (which libpq sends at
    // once); false when that fails.
    bool CloseGroup() {
        if (!group_open_) return true;
        group_open_ = false;
        if (!PQpipelineSync(conn_)) return false;
        inflight_.push_back(nullptr);  // the group's sync point
        return true;
    }

    void Flush() {
        if (state_ != State::Ready || !conn_) return;
        if (!CloseGroup()) return Fail(TrimmedMessage(PQerrorMessage(conn_)));
        const int r = PQflush(conn_);
        if (r < 0) {
            Fail(TrimmedMessage(PQerrorMessage(conn_)));
        } else if (r == 1 && !write_waiting_) {
            write_waiting_ = true;
            sock_->async_wait(asio::posix::stream_descriptor::wait_write,
                              [self = shared_from_this()](boost::system::error_code ec) {
                                  self->write_waiting_ = false;
                                  if (!ec) self->Flush();
                              });
        }
    }

    static asio::awaitable<void> Read(std::shared_ptr<Connection> self) {
        co_await self->ReadLoop();
        self->reading_ = false;
    }

    asio::awaitable<void> ReadLoop() {
        while (state_ == State::Ready && !inflight_.empty()) {
            boost::system::error_code ec;
            co_await sock_->async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(use_awaitable, ec));
            if (state_ != State::Ready) co_return;
            if (ec) {
                Fail("connection to the database lost: " + ec.message());
                co_return;
            }
            if (!PQconsumeInput(conn_)) {
                Fail(TrimmedMessage(PQerrorMessage(conn_)));
                co_return;
            }
            Drain();
            // Reading may have made room for more output.
            if (state_ == State::Ready && conn_) Flush();
        }
    }

    // Takes every result that has fully arrived.
    void Drain() {
        bool last_was_null = false;
        while (state_ == State::Ready && !inflight_.empty() && !PQisBusy(conn_)) {
            PGresult* r = PQgetResult(conn_);
            Op* op = inflight_.front();
            if (!r) {
                if (op && op->grouped && op->answered) {
                    // The end of a grouped read's results.
                    inflight_.pop_front();
                    last_was_null = true;
                    FinishGrouped(op);
                    continue;
                }
                if (last_was_null) return;  // the next result has not arrived yet
                last_was_null = true;
                continue;
            }
            last_was_null = false;
            const ExecStatusType st = PQresultStatus(r);
            if (st == PGRES_PIPELINE_SYNC) {
                PQclear(r);
                inflight_.pop_front();
                if (op) Finish(op);  // none: the sync point of a group
                continue;
            }
            if (!op) {  // not expected: a result where a group's sync point belongs
                PQclear(r);
                continue;
            }
            if (op->prepare_sent && !op->prepare_seen) {
                op->prepare_seen = true;
                if (st != PGRES_COMMAND_OK) {
                    op->err = ResultError(r);
                    prepared_.erase(op->stmt);
                }
                PQclear(r);
                continue;
            }
            op->answered = true;
            if (st == PGRES_PIPELINE_ABORTED) op->aborted = true;
            if (op->err) {
                PQclear(r);
            } else if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
                op->rows = Rows(r);
            } else if (st == PGRES_PIPELINE_ABORTED) {
                op->err = DbError("statement aborted by an earlier failure");
                PQclear(r);
            } else {
                op->err = ResultError(r);
                PQclear(r);
            }
        }
    }

    // A statement that met a stale or missing prepared statement is prepared
    // again and run once more.
    void Finish(Op* op) {
        if (op->err && op->stmt && !op->retried) {
            const auto* db = op->err.As<DbError>();
            if (db && (db->SqlState() == "0A000" || db->SqlState() == "26000")) {
                op->retried = true;
                op->err = Err{};
                op->rows = Rows();
                ++generation_[op->stmt];
                prepared_.erase(op->stmt);
                Submit(op);
                return;
            }
        }
        Complete(op);
    }

    // A grouped read that another one's failure aborted runs again alone.
    void FinishGrouped(Op* op) {
        if (op->aborted) {
            op->alone = true;
            op->err = Err{};
            op->rows = Rows();
            Submit(op);
            return;
        }
        Finish(op);
    }

    void Complete(Op* op) { op->done.Set(); }

    // Fails every operation in flight (and `also`, not yet in flight) and
    // closes the connection.
    void Fail(const std::string& reason, Op* also = nullptr) {
        auto ops = std::move(inflight_);
        inflight_.clear();
        if (also) ops.push_back(also);
        state_ = State::Closed;
        group_open_ = false;
        Drop();
        for (Op* op : ops) {
            if (!op) continue;
            if (!op->err) op->err = DbError(reason);
            Complete(op);
        }
    }

    void Drop() {
        if (sock_) {
            sock_->release();  // libpq owns the socket
            sock_.reset();
        }
        if (conn_) {
            PQfinish(conn_);
            conn_ = nullptr;
        }
        prepared_.clear();
        generation_.clear();
    }

    asio::io_context& io_;
    const std::string dsn_;
    const Options opts_;
    State state_ = State::Closed;
    PGconn* conn_ = nullptr;
    std::unique_ptr<asio::posix::stream_descriptor> sock_;
    std::deque<Op*> inflight_;
    std::unordered_map<const Statement*, std::string> prepared_;  // statement -> its name here
    std::unordered_map<const Statement*, int> generation_;
    // One connection attempt; everyone who needs the connection meanwhile waits for it.
    struct Attempt {
        explicit Attempt(asio::io_context& io) : done(io) {}
        Event done;
        Err err;
    };
    std::shared_ptr<Attempt> attempt_;
    bool reading_ = false;
    bool group_open_ = false;  // reads sent whose sync point is not yet
    bool flush_scheduled_ = false;
    bool write_waiting_ = false;
};

asio::awaitable<void> AwaitOp(Op& op) { co_await op.done.Wait(); }

void LogOp(const Op& op, const Options& opts) {
    const auto took = Clock::now() - op.start;
    if (op.err || took >= opts.slow_statement) {
        LogStatement(op.stmt ? op.stmt->sql : op.sql, took, op.err ? 0 : op.rows.Count() ? op.rows.Count() : op.rows.Affected(),
                     op.err ? op.err.Text() : std::string());
    }
}

}  // namespace

// ---------------------------------------------------------------- pool

struct Pool::Slice {
    asio::io_context* io = nullptr;
    std::vector<std::shared_ptr<Connection>> conns;
    bool closed = false;

    // The open connection already gathering this turn's write (one round trip
    // for all of the turn's statements), else the least loaded one; opens
    // another when all open ones are busy.
    std::shared_ptr<Connection> Pick(const std::string& dsn, const Options& opts) {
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
                auto fresh = std::make_shared<Connection>(*io, dsn, opts);
                conns[closed_slot] = fresh;
                asio::co_spawn(*io, [fresh]() -> asio::awaitable<void> { co_await fresh->EnsureReady(); }, asio::detached);
            }
            return best;
        }
        if (connecting) return connecting;
        auto fresh = std::make_shared<Connection>(*io, dsn, opts);
        conns[closed_slot < conns.size() ? closed_slot : 0] = fresh;
        return fresh;
    }
};

std::pair<std::shared_ptr<Pool>, Err> Pool::Open(std::string dsn, Runtime* runtime, Options options) {
    char* errmsg = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), &errmsg);
    if (!parsed) {
        std::string reason = errmsg ? RedactConnectionString(TrimmedMessage(errmsg)) : "invalid connection string";
        if (errmsg) PQfreemem(errmsg);
        return {nullptr, DbError("cannot parse the connection string: " + reason)};
    }
    PQconninfoFree(parsed);
    std::shared_ptr<Pool> pool(new Pool());
    pool->dsn_ = std::move(dsn);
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
    auto conn = slice.Pick(dsn_, options_);
    if (Err e = co_await conn->EnsureReady()) {
        LogStatement(batch.empty() || !batch[0].first ? "" : batch[0].first->sql, {}, 0, e.Text());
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
    auto conn = slice.Pick(dsn_, options_);
    if (Err e = co_await conn->EnsureReady()) {
        LogStatement(sql, {}, 0, e.Text());
        co_return std::pair<Rows, Err>{Rows(), e};
    }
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
    auto conn = slice.Pick(dsn_, options_);
    Err e = co_await conn->EnsureReady();
    if (e) LogStatement("", {}, 0, e.Text());
    co_return e;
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

// Asynchronous PostgreSQL on libpq.
//
// Each worker of the runtime owns a slice of the pool: a few connections in
// pipeline mode, driven by Asio on their sockets. A statement is a named
// prepared statement, prepared on a connection the first time it is used
// there. Statements issued by concurrent requests of one worker share round
// trips; each one is followed by its own sync, so each runs in its own
// implicit transaction. Values travel in binary form, always as parameters.
// A broken connection fails what it carried and is replaced on the next use;
// so does one whose oldest statement waits for its answer longer than the
// statement deadline. Host names are resolved off the worker.
#pragma once

#include "platform/core/error.hpp"
#include "platform/core/metrics.hpp"
#include "platform/core/runtime.hpp"
#include "platform/core/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

struct pg_result;

namespace platform::pg {

namespace asio = boost::asio;

// Type OIDs of the values the service binds and reads.
enum class Oid : unsigned {
    Bool = 16,
    Int8 = 20,
    Int4 = 23,
    Text = 25,
    Varchar = 1043,
    Timestamp = 1114,
    Timestamptz = 1184,
    Record = 2249,       // a ROW(...) of any columns
    RecordArray = 2287,  // an array of them
};

// The type of an array of `element`s.
Oid ArrayOf(Oid element);

// A time in binary form: microseconds since 2000-01-01 (timestamptz: of the
// instant; timestamp: of the clock time in the value's own zone), the
// fraction rounded to the microsecond; INT64_MAX and INT64_MIN for
// "infinity" and "-infinity". None for a time the database cannot hold
// (before 4714-11-24T00:00:00Z BC, from 294277-01-01 on).
std::optional<int64_t> TimestampMicros(const Time& t, bool with_zone);
// A time read in binary form: timestamptz shown in the host's zone,
// timestamp as UTC clock time.
Time TimestampTime(int64_t micros, bool with_zone);

// A statement prepared under its name on every connection that runs it.
// A `shaped` one is built per request from a few parts (a list's filters
// and order): each connection finds it by its text and keeps a bounded
// number of them prepared, the least recently used closed first.
struct Statement {
    std::string name;
    std::string sql;
    std::vector<Oid> types;  // parameter types, in order
    bool shaped = false;
};

// Parameters in binary form.
class Params {
public:
    void Null();
    void Int4(int32_t v);
    void Int8(int64_t v);
    void Bool(bool v);
    void Text(std::string_view v);
    // timestamptz: the instant; timestamp: the clock time in the value's own zone.
    void Timestamp(const Time& t, bool with_zone);
    // A one-dimensional array of `element`s without NULLs, its values those of `items`.
    void Array(Oid element, const Params& items);
    // Appends every value of `other`.
    void Extend(const Params& other);

    size_t Size() const { return lengths_.size(); }
    // Pointers are valid until the next change.
    std::vector<const char*> Values() const;
    const std::vector<int>& Lengths() const { return lengths_; }

private:
    void Append(const void* p, size_t n);
    std::string buf_;
    std::vector<size_t> offsets_;
    std::vector<int> lengths_;  // -1: NULL
};

// A table's or column's name as SQL writes it: in double quotes.
std::string Quoted(std::string_view name);
// Text as an SQL string literal: in single quotes, its own doubled.
std::string Literal(std::string_view text);

// Appends `text` read as a value of a column of `type` (integers in base 10,
// booleans "true" or "false", times as a list writes them: RFC 3339, the
// years beyond it and the infinities of ParseTime, within what the database
// holds); false if it does not read.
bool BindText(Params& p, Oid type, std::string_view text);

// An error of the database or of the connection to it.
class DbError final : public ErrorBase {
public:
    DbError(std::string message, std::string sqlstate = {}) : message_(std::move(message)), sqlstate_(std::move(sqlstate)) {}
    std::string Text() const override { return message_; }
    const std::string& SqlState() const { return sqlstate_; }

private:
    std::string message_;
    std::string sqlstate_;
};

// One value of a result (a row's column, a field of a record, an element of
// an array): its type, and its bytes in binary form unless `binary` is false.
struct Value {
    unsigned type = 0;  // the type's OID
    const char* data = nullptr;
    int size = -1;  // -1: NULL
    bool binary = true;
    bool IsNull() const { return size < 0; }
    std::string_view Bytes() const { return IsNull() ? std::string_view() : std::string_view(data, static_cast<size_t>(size)); }
};

// Checked reads of one value: it must be of the type read (int8 also takes
// int4, text also varchar), in binary form with that type's size. Otherwise
// a DbError saying what was found, and `out` is left as it was. NULL reads
// as zero (an empty string, the zero time).
Err Read(const Value& v, int32_t& out);
Err Read(const Value& v, int64_t& out);
Err Read(const Value& v, bool& out);
Err Read(const Value& v, std::string& out);
// timestamptz is shown in the host's zone, timestamp as UTC clock time.
Err Read(const Value& v, Time& out, bool with_zone);

// The fields of a record (none for NULL) and the elements of a one-dimensional
// array of records (none for NULL or an empty one), each a value that refers
// to the bytes of `v`.
std::pair<std::vector<Value>, Err> Fields(const Value& v);
std::pair<std::vector<Value>, Err> Elements(const Value& v);

// What a streamed statement fails with when every connection its worker
// keeps for streams carries one.
class StreamsBusy final : public ErrorBase {
public:
    std::string Text() const override { return "every database connection for streamed lists is in use"; }
};

// The rows of one statement, read in binary form.
class Rows {
public:
    Rows() = default;
    explicit Rows(pg_result* r);
    Rows(Rows&&) noexcept;
    Rows& operator=(Rows&&) noexcept;
    ~Rows();

    int Count() const;
    int Columns() const;
    int64_t Affected() const;  // rows touched by INSERT/UPDATE/DELETE
    bool IsNull(int row, int col) const;
    // The value at (row, col), which must be one of the result's.
    Value At(int row, int col) const;

    // The checked reads of a value (above), at (row, col); a place outside
    // the result is an error too.
    Err Read(int row, int col, int32_t& out) const;
    Err Read(int row, int col, int64_t& out) const;
    Err Read(int row, int col, bool& out) const;
    Err Read(int row, int col, std::string& out) const;
    // timestamptz is shown in the host's zone, timestamp as UTC clock time.
    Err Read(int row, int col, Time& out, bool with_zone) const;

    // Unchecked forms: a value that cannot be read as asked reads as zero.
    int32_t Int4(int row, int col) const;
    int64_t Int8(int row, int col) const;
    bool Bool(int row, int col) const;
    std::string_view Text(int row, int col) const;
    // timestamptz is shown in the host's zone, timestamp as UTC clock time.
    Time Timestamp(int row, int col, bool with_zone) const;

private:
    pg_result* r_ = nullptr;
};

struct Options {
    // Each worker's connections: reads share round trips on the first
    // `read_connections` of them (while no commit waits there); writes spread
    // over all, so that the database can group their commits.
    size_t connections_per_worker = 2;
    size_t read_connections = 2;
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds slow_statement{200};
    // How long the oldest statement in flight on a connection may wait for
    // its answer before the connection is given up, failing everything it
    // carries; 0: no limit.
    std::chrono::milliseconds statement_timeout{30000};
    // Shaped statements each connection keeps prepared.
    size_t statement_cache = 64;
    // After a connect failed, a worker connects again only after a wait
    // that starts at `reconnect_backoff` and doubles with each failure in a
    // row up to `reconnect_backoff_max` (a little longer at random, within
    // it); meanwhile its statements that find no open connection fail at once.
    std::chrono::milliseconds reconnect_backoff{50};
    std::chrono::milliseconds reconnect_backoff_max{5000};
    // How long a statement that finds no connection it can open (the
    // database restarting, a standby being promoted) keeps trying, at the
    // pace of the back-off, before it fails; 0: it fails at once.
    std::chrono::milliseconds reconnect_wait{0};
    // Connections each worker keeps for streamed statements (whole lists),
    // opened when one is first needed and kept open for the next: a stream
    // never holds up the worker's other statements. A stream that finds all
    // of them carrying one fails at once (StreamsBusy).
    size_t stream_connections = 2;
};

// What a pool counts for the metrics page, over all its workers.
struct PoolStats {
    metrics::Counter open;       // connections open
    metrics::Counter in_flight;  // statements handed to a connection whose answers have not arrived
    metrics::Counter waiting;    // statements waiting for a connection to open
    metrics::Counter errors;     // statements that failed (connections that could not be had included)
    metrics::HistogramSet durations{metrics::DurationBounds(), 1};
};

// Where the connections of a pool go (target.hpp), one of them and one
// operation on it, and what the connections tell of the database's
// reachability (connection.hpp).
struct Target;
class Connection;
struct Op;
class Reach;
struct Outage;

// The rows of a streamed statement, taken as they arrive. It runs on a
// connection of its own (Options::stream_connections), which reads on only
// while the rows waiting here stay under a bound, so a whole table never
// waits in memory at once. Dropped before its end, the rest of the rows are
// read and thrown away.
class RowStream {
public:
    RowStream() = default;
    explicit RowStream(std::shared_ptr<Op> op) : op_(std::move(op)) {}
    RowStream(RowStream&&) noexcept = default;
    RowStream& operator=(RowStream&&) noexcept;
    ~RowStream();

    // The rows that have arrived (one row each), waiting for some; none
    // once the statement's rows have ended. An error ends the stream.
    asio::awaitable<std::pair<std::vector<Rows>, Err>> Next();

private:
    void Abandon();
    std::shared_ptr<Op> op_;
};

class Pool {
public:
    // Checks the connection string and prepares one slice per worker of the
    // runtime. Opens nothing yet. Operations must run on the runtime's workers.
    static std::pair<std::shared_ptr<Pool>, Err> Open(std::string dsn, Runtime* runtime, Options options = {});
    ~Pool();

    // Runs one statement.
    asio::awaitable<std::pair<Rows, Err>> Exec(const Statement& stmt, Params params);
    // Runs several statements in one round trip; each has its own result and
    // runs in its own transaction.
    asio::awaitable<std::vector<std::pair<Rows, Err>>> ExecAll(std::vector<std::pair<const Statement*, Params>> batch);
    // Runs `stmt`, whose rows are handed over as they arrive, on one of the
    // worker's connections for streams (with StreamsBusy when all of them
    // carry one), and meanwhile `before` as ExecAll does.
    asio::awaitable<std::pair<std::vector<std::pair<Rows, Err>>, RowStream>> Stream(
        std::vector<std::pair<const Statement*, Params>> before, const Statement& stmt, Params params);
    // Runs plain SQL without parameters (for schema work).
    asio::awaitable<std::pair<Rows, Err>> Query(std::string sql);
    // Opens every connection of the calling worker's slice (all at once) and
    // waits for them; the first failure, if any.
    asio::awaitable<Err> Fill();

    // Closes every connection; later operations fail.
    void Close();

    // The pool's gauges, counters and statement durations.
    void WriteMetrics(metrics::Exposition& out) const;

    // Where its connections go, for logs and metrics ("127.0.0.1:5432"),
    // without any piece of the connection string that may hold a secret.
    std::string Where() const;

    struct Slice;

private:
    struct Caller {
        asio::io_context* io;
        Slice* slice;  // null with an error
        Err err;
    };

    // What a statement needs of its connection.
    enum class Need {
        Read,   // shares a sync point with the reads of its turn
        Write,  // a commit of its own: the database groups the commits in flight together
    };

    Pool(std::shared_ptr<const Target> target, Options options, Runtime& runtime);
    Caller Here();
    bool Closed() const;
    using Connected = std::pair<std::shared_ptr<Connection>, Err>;
    // The connection `pick` gives, once it is open (connects tried again at
    // the back-off's pace for up to the reconnect wait).
    asio::awaitable<Connected> Opened(const Caller& caller, std::function<std::shared_ptr<Connection>()> pick);
    // A connection of the caller's slice ready for a statement of that need.
    asio::awaitable<Connected> Connect(const Caller& caller, Need need);
    // One of the caller's connections for streams, open and carrying none.
    asio::awaitable<Connected> ConnectStream(const Caller& caller);
    // `n` statements fail with `err` before reaching a connection.
    void Refused(const Caller& caller, size_t n, const Err& err);
    asio::awaitable<void> Run(Connection& conn, std::span<Op> ops);
    // Logs a failed or slow statement and counts it.
    void Finished(const Op& op);

    std::shared_ptr<const Target> target_;
    Options options_;
    std::shared_ptr<PoolStats> stats_ = std::make_shared<PoolStats>();  // connections hold it too
    std::shared_ptr<Outage> outage_;  // and this, which every worker's connects tell
    PerWorker<std::unique_ptr<Slice>> slices_;
    std::atomic<bool> closed_{false};
};

// The statement log: failed statements and slow ones, coloured, on standard
// output; a connect that failed is an error without a statement.
void LogStatement(std::string_view sql, std::chrono::nanoseconds took, int64_t rows, std::string_view error);
// An entry of the statement log that is good news: the database answers again.
void LogRecovered(std::string_view text);

}  // namespace platform::pg

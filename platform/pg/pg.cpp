#include "platform/pg/pg.hpp"

#include "platform/core/output.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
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

namespace {

std::string TypeName(::Oid type) {
    switch (type) {
        case 16: return "bool";
        case 17: return "bytea";
        case 20: return "int8";
        case 21: return "int2";
        case 23: return "int4";
        case 25: return "text";
        case 700: return "float4";
        case 701: return "float8";
        case 1042: return "bpchar";
        case 1043: return "varchar";
        case 1082: return "date";
        case 1114: return "timestamp";
        case 1184: return "timestamptz";
        case 1700: return "numeric";
        default: return "type " + std::to_string(type);
    }
}

// A column type a read accepts, and the size of its values in binary form
// (-1: any).
struct Form {
    Oid type;
    int size;
};

// Whether the value at (row, col) is one `forms` accepts; otherwise what it
// is instead.
Err Check(const PGresult* r, int row, int col, std::initializer_list<Form> forms, std::string_view want) {
    if (!r || row < 0 || row >= PQntuples(r) || col < 0 || col >= PQnfields(r)) {
        return DbError("no value at row " + std::to_string(row) + ", column " + std::to_string(col));
    }
    const ::Oid type = PQftype(r, col);
    const bool null = PQgetisnull(r, row, col);
    const int size = PQgetlength(r, row, col);
    if (PQfformat(r, col) == 1) {
        for (const Form& f : forms) {
            if (static_cast<::Oid>(f.type) == type && (null || f.size < 0 || f.size == size)) return {};
        }
    }
    std::string found = TypeName(type) + (PQfformat(r, col) == 1 ? "" : " text");
    found += null ? " NULL" : " value (" + std::to_string(size) + " bytes)";
    return DbError(found + " where " + std::string(want) + " is expected");
}

}  // namespace

Err Rows::Read(int row, int col, int32_t& out) const {
    if (Err e = Check(r_, row, col, {{Oid::Int4, 4}}, "int4")) return e;
    out = IsNull(row, col) ? 0 : static_cast<int32_t>(Be32(PQgetvalue(r_, row, col)));
    return {};
}

Err Rows::Read(int row, int col, int64_t& out) const {
    if (Err e = Check(r_, row, col, {{Oid::Int8, 8}, {Oid::Int4, 4}}, "int8")) return e;
    if (IsNull(row, col)) {
        out = 0;
    } else if (PQftype(r_, col) == static_cast<::Oid>(Oid::Int4)) {
        out = static_cast<int32_t>(Be32(PQgetvalue(r_, row, col)));
    } else {
        out = static_cast<int64_t>(Be64(PQgetvalue(r_, row, col)));
    }
    return {};
}

Err Rows::Read(int row, int col, bool& out) const {
    if (Err e = Check(r_, row, col, {{Oid::Bool, 1}}, "bool")) return e;
    out = !IsNull(row, col) && PQgetvalue(r_, row, col)[0] != 0;
    return {};
}

Err Rows::Read(int row, int col, std::string& out) const {
    if (Err e = Check(r_, row, col, {{Oid::Text, -1}, {Oid::Varchar, -1}}, "text")) return e;
    out.assign(Text(row, col));
    return {};
}

Err Rows::Read(int row, int col, Time& out, bool with_zone) const {
    const Form form{with_zone ? Oid::Timestamptz : Oid::Timestamp, 8};
    if (Err e = Check(r_, row, col, {form}, with_zone ? "timestamptz" : "timestamp")) return e;
    if (IsNull(row, col)) {
        out = Time{};
        return {};
    }
    const int64_t micros = static_cast<int64_t>(Be64(PQgetvalue(r_, row, col)));
    int64_t secs = micros / 1'000'000;
    int64_t rem = micros % 1'000'000;
    if (rem < 0) {
        rem += 1'000'000;
        --secs;
    }
    const int64_t unix = secs + kPgEpochUnix;
    const auto nsec = static_cast<int32_t>(rem * 1000);
    out = with_zone ? Time::Local(unix, nsec) : Time{unix, nsec, 0};
    return {};
}

int32_t Rows::Int4(int row, int col) const {
    int32_t v = 0;
    return Read(row, col, v) ? 0 : v;
}
int64_t Rows::Int8(int row, int col) const {
    int64_t v = 0;
    return Read(row, col, v) ? 0 : v;
}
bool Rows::Bool(int row, int col) const {
    bool v = false;
    return Read(row, col, v) ? false : v;
}
std::string_view Rows::Text(int row, int col) const {
    return {PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col))};
}
Time Rows::Timestamp(int row, int col, bool with_zone) const {
    Time v;
    return Read(row, col, v, with_zone) ? Time{} : v;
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
    WriteAll(STDOUT_FILENO, line);
}

// ---------------------------------------------------------------- connection target

// Where the connections of a pool go: the connection string, and the
// entries of its host list, so that each connect can resolve the names
// first and hand libpq the addresses (libpq would resolve them itself, on
// the worker, stalling every connection there).
struct Target {
    struct Host {
        std::string name;      // a host name, an address, a socket directory, or empty (the default socket)
        std::string hostaddr;  // the address the connection string gives for it, else empty
        std::string port;      // its own port when the string gives one per host, else empty
    };
    std::string dsn;
    std::vector<Host> hosts;  // empty: nothing to resolve, libpq reads the string alone
    bool per_host_ports = false;
};

namespace {

// Defaults for every connection, which the connection string overrides. A
// peer that vanished (a dead host, a partition) is noticed within about the
// default statement deadline: keep-alive probes after 10 s of silence, 5 s
// apart, 4 unanswered end the connection, and so do data left
// unacknowledged for 30 s.
constexpr std::pair<const char*, const char*> kConnectionDefaults[] = {
    {"keepalives", "1"},       {"keepalives_idle", "10"},    {"keepalives_interval", "5"},
    {"keepalives_count", "4"}, {"tcp_user_timeout", "30000"},
};

// What clients are told of any failed connect; the reason goes to the statement log.
constexpr const char* kConnectFailed = "failed to connect to the database";

// The entries of a comma-separated list of libpq's (no escapes).
std::vector<std::string> SplitList(std::string_view list) {
    std::vector<std::string> out;
    if (list.empty()) return out;
    for (size_t from = 0;;) {
        const size_t comma = list.find(',', from);
        out.emplace_back(list.substr(from, comma - from));
        if (comma == std::string_view::npos) return out;
        from = comma + 1;
    }
}

std::string JoinList(const std::vector<std::string>& entries, std::string_view separator = ",") {
    std::string out;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += separator;
        out += entries[i];
    }
    return out;
}

// An option of a parsed connection string, else the environment variable
// libpq would read for it.
std::string OptionOrEnv(const PQconninfoOption* options, std::string_view keyword, const char* env) {
    for (const PQconninfoOption* o = options; o->keyword; ++o) {
        if (keyword == o->keyword && o->val) return o->val;
    }
    const char* v = std::getenv(env);
    return v ? v : "";
}

Target MakeTarget(std::string dsn, const PQconninfoOption* options) {
    Target t;
    t.dsn = std::move(dsn);
    const auto names = SplitList(OptionOrEnv(options, "host", "PGHOST"));
    const auto addrs = SplitList(OptionOrEnv(options, "hostaddr", "PGHOSTADDR"));
    const auto ports = SplitList(OptionOrEnv(options, "port", "PGPORT"));
    // Lists of lengths that do not match are refused by libpq before it
    // resolves anything; they are left to it.
    if ((!addrs.empty() && addrs.size() != names.size()) || (ports.size() > 1 && ports.size() != names.size())) return t;
    t.per_host_ports = ports.size() > 1;
    for (size_t i = 0; i < names.size(); ++i) {
        t.hosts.push_back({names[i], addrs.empty() ? "" : addrs[i], t.per_host_ports ? ports[i] : ""});
    }
    return t;
}

bool IsSocketDirectory(std::string_view host) { return host.empty() || host.front() == '/' || host.front() == '@'; }

// The host entries with an address beside every name: one entry per address
// a name resolves to, in order, as libpq would try them. The resolver runs
// getaddrinfo on a thread of its own. A name that cannot be resolved is
// passed over, as libpq passes over a host it cannot reach; why goes to
// `notes`.
asio::awaitable<std::vector<Target::Host>> ResolveHosts(const Target& target, std::vector<std::string>& notes) {
    std::vector<Target::Host> out;
    std::optional<asio::ip::tcp::resolver> resolver;
    for (const auto& h : target.hosts) {
        boost::system::error_code ec;
        if (!h.hostaddr.empty() || IsSocketDirectory(h.name)) {
            out.push_back(h);
            continue;
        }
        if (const auto address = asio::ip::make_address(h.name, ec); !ec) {
            out.push_back({h.name, address.to_string(), h.port});
            continue;
        }
        if (!resolver) resolver.emplace(co_await asio::this_coro::executor);
        const auto found = co_await resolver->async_resolve(h.name, "", asio::ip::resolver_base::flags(),
                                                            asio::redirect_error(use_awaitable, ec));
        if (ec) {
            notes.push_back("could not translate host name \"…\" to address: " + ec.message());
            continue;
        }
        std::vector<std::string> seen;
        for (const auto& entry : found) {
            std::string address = entry.endpoint().address().to_string();
            if (std::find(seen.begin(), seen.end(), address) != seen.end()) continue;
            seen.push_back(address);
            out.push_back({h.name, std::move(address), h.port});
        }
    }
    co_return out;
}

// The keywords and values of one connect: the defaults, then the connection
// string (which overrides them), then the host list with its addresses
// (which overrides the string's).
class ConnectParams {
public:
    ConnectParams(const Target& target, const std::vector<Target::Host>& hosts) {
        for (const auto& [k, v] : kConnectionDefaults) Add(k, v);
        Add("dbname", target.dsn);
        if (!hosts.empty()) {
            std::vector<std::string> names, addrs, ports;
            for (const auto& h : hosts) {
                names.push_back(h.name);
                addrs.push_back(h.hostaddr);
                ports.push_back(h.port);
            }
            Add("host", JoinList(names));
            Add("hostaddr", JoinList(addrs));
            if (target.per_host_ports) Add("port", JoinList(ports));
        }
        keywords_.push_back(nullptr);
        values_.push_back(nullptr);
    }
    const char* const* Keywords() const { return keywords_.data(); }
    const char* const* Values() const { return values_.data(); }

private:
    void Add(std::string keyword, std::string value) {
        strings_.push_back(std::move(keyword));
        keywords_.push_back(strings_.back().c_str());
        strings_.push_back(std::move(value));
        values_.push_back(strings_.back().c_str());
    }
    std::deque<std::string> strings_;  // keeps its elements in place as it grows
    std::vector<const char*> keywords_, values_;
};

// libpq names the host, user and database names and the option values it
// was given in double quotes in its errors, and such a value may be a piece
// of a mistyped password (a URL whose password holds "@" or "/" is read with
// part of the password as the host name, the port or the database). Every
// quoted value is left out. A value holding a quote leaves an odd number of
// them: then everything from the first quote to the last goes.
std::string WithoutQuotedValues(std::string_view message) {
    if (std::count(message.begin(), message.end(), '"') % 2 != 0) {
        const size_t first = message.find('"'), last = message.rfind('"');
        return std::string(message.substr(0, first)) + "\"…\"" + std::string(message.substr(last + 1));
    }
    std::string out;
    bool quoted = false;
    for (char c : message) {
        if (c == '"') {
            out += quoted ? "…\"" : "\"";
            quoted = !quoted;
        } else if (!quoted) {
            out += c;
        }
    }
    return out;
}

std::string DurationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

}  // namespace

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
    Clock::time_point sent;  // when it went in flight; its answer is due a statement deadline later
    Event done;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class State { Closed, Connecting, Ready };

    Connection(asio::io_context& io, std::shared_ptr<const Target> target, const Options& opts)
        : io_(io), target_(std::move(target)), opts_(opts), deadline_(io) {}
    ~Connection() { Drop(); }

    State state() const { return state_; }
    size_t Load() const { return inflight_.size(); }
    // Statements issued during this turn of the loop wait to leave in one write.
    bool Gathering() const { return flush_scheduled_; }

    // Connects if needed; every caller waits for the same attempt.
    asio::awaitable<Err> EnsureReady() {
        auto self = shared_from_this();
        if (state_ == State::Ready) co_return Err{};
        if (state_ == State::Closed) StartAttempt();
        auto attempt = attempt_;
        co_await attempt->done.Wait();
        co_return attempt->err;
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
        op->sent = Clock::now();
        inflight_.push_back(op);
        if (opts_.statement_timeout.count() > 0) ArmDeadline(op->sent + opts_.statement_timeout);
        ScheduleFlush();
        if (!reading_) {
            reading_ = true;
            asio::co_spawn(io_, Read(shared_from_this()), asio::detached);
        }
    }

    void Close() {
        if (state_ == State::Connecting) EndAttempt(attempt_, DbError("sql: database is closed"));
        if (state_ == State::Ready) Fail("sql: database is closed");
        Drop();
        state_ = State::Closed;
    }

private:
    // One connection attempt; everyone who needs the connection meanwhile
    // waits for it.
    struct Attempt {
        Attempt(asio::io_context& io, Clock::duration timeout) : due(start + timeout), done(io) {}
        const Clock::time_point start = Clock::now();
        const Clock::time_point due;
        Event done;
        Err err;
    };

    // The attempt runs on its own, holding the connection: its deadline can
    // end it while one of its steps (a name being resolved) is under way, and
    // what that step leaves behind finds the attempt ended and touches nothing.
    void StartAttempt() {
        state_ = State::Connecting;
        attempt_ = std::make_shared<Attempt>(io_, opts_.connect_timeout);
        ArmDeadline(attempt_->due);
        asio::co_spawn(io_, Connect(shared_from_this(), attempt_), asio::detached);
    }

    bool Current(const std::shared_ptr<Attempt>& attempt) const {
        return attempt == attempt_ && state_ == State::Connecting;
    }

    static asio::awaitable<void> Connect(std::shared_ptr<Connection> self, std::shared_ptr<Attempt> attempt) {
        co_await self->Connecting(attempt);
    }

    // Resolves the host names, then drives libpq's connect on its socket.
    // After every wait the attempt may have ended (its deadline, Close): then
    // it leaves at once.
    asio::awaitable<void> Connecting(std::shared_ptr<Attempt> attempt) {
        std::vector<std::string> notes;  // hosts passed over
        const auto hosts = co_await ResolveHosts(*target_, notes);
        if (!Current(attempt)) co_return;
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
                notes.push_back(TrimmedMessage(PQerrorMessage(conn_)));
                AttemptFailed(attempt, JoinList(notes, "\n"));
                co_return;
            }
            boost::system::error_code ec;
            const auto wait = poll == PGRES_POLLING_READING ? asio::posix::stream_descriptor::wait_read
                                                            : asio::posix::stream_descriptor::wait_write;
            co_await sock_->async_wait(wait, asio::redirect_error(use_awaitable, ec));
            if (!Current(attempt)) co_return;
            poll = PQconnectPoll(conn_);
        }
        if (!Adopt() || !PQenterPipelineMode(conn_)) {
            AttemptFailed(attempt, "cannot enter pipeline mode: " + TrimmedMessage(PQerrorMessage(conn_)));
            co_return;
        }
        EndAttempt(attempt, Err{});
    }

    // Logs why a connect failed, once for everyone waiting for it; they are
    // told only that it failed.
    void AttemptFailed(const std::shared_ptr<Attempt>& attempt, const std::string& reason) {
        if (!Current(attempt)) return;
        LogStatement("", Clock::now() - attempt->start, -1,
                     std::string(kConnectFailed) + ": " + WithoutQuotedValues(reason));
        EndAttempt(attempt, DbError(kConnectFailed));
    }

    void EndAttempt(std::shared_ptr<Attempt> attempt, Err err) {
        state_ = err ? State::Closed : State::Ready;
        if (err) Drop();
        attempt->err = std::move(err);
        attempt->done.Set();
    }

    // The connection's one timer: the connect deadline while connecting, the
    // answer deadline of the oldest statement in flight once ready. It is
    // moved only to an earlier time. Its handler holds the connection and
    // decides from the state it finds, so a wait that completed just before
    // a cancel or a change of state does no harm.
    void ArmDeadline(Clock::time_point due) {
        if (deadline_armed_ && deadline_.expiry() <= due) return;
        deadline_.expires_at(due);  // a wait pending ends as cancelled
        deadline_armed_ = true;
        deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec == asio::error::operation_aborted) return;  // replaced, or dropped with the connection
            self->deadline_armed_ = false;
            self->CheckDeadline();
        });
    }

    void CheckDeadline() {
        const auto now = Clock::now();
        if (state_ == State::Connecting) {
            if (now < attempt_->due) return ArmDeadline(attempt_->due);
            return AttemptFailed(attempt_, "timeout expired");
        }
        const Op* oldest = state_ == State::Ready ? Oldest() : nullptr;
        if (!oldest || opts_.statement_timeout.count() <= 0) return;
        const auto due = oldest->sent + opts_.statement_timeout;
        if (now < due) return ArmDeadline(due);
        Fail("database did not answer within " + DurationText(opts_.statement_timeout));
    }

    // The statement in flight longest (entries without one are the sync
    // points of groups).
    const Op* Oldest() const {
        for (const Op* op : inflight_)
            if (op) return op;
        return nullptr;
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
        deadline_.cancel();
        deadline_armed_ = false;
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
    const std::shared_ptr<const Target> target_;
    const Options opts_;
    State state_ = State::Closed;
    PGconn* conn_ = nullptr;
    std::unique_ptr<asio::posix::stream_descriptor> sock_;
    std::deque<Op*> inflight_;
    std::unordered_map<const Statement*, std::string> prepared_;  // statement -> its name here
    std::unordered_map<const Statement*, int> generation_;
    std::shared_ptr<Attempt> attempt_;
    asio::steady_timer deadline_;
    bool deadline_armed_ = false;  // a wait on deadline_ is pending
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
    char* errmsg = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), &errmsg);
    if (!parsed) {
        std::string reason = errmsg ? RedactConnectionString(TrimmedMessage(errmsg)) : "invalid connection string";
        if (errmsg) PQfreemem(errmsg);
        return {nullptr, DbError("cannot parse the connection string: " + reason)};
    }
    std::shared_ptr<Pool> pool(new Pool());
    pool->target_ = std::make_shared<const Target>(MakeTarget(std::move(dsn), parsed));
    PQconninfoFree(parsed);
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

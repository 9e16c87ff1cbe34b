// Parameters and rows: values in PostgreSQL's binary form, bound and read.
#include "platform/pg/pg.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace platform::pg {

namespace {

// Seconds between 1970-01-01 and 2000-01-01, PostgreSQL's epoch.
constexpr int64_t kPgEpochUnix = 946684800;
// The finite times the database holds, in its binary form: from 4714-11-24
// BC (Julian day 0) to before 294277-01-01.
constexpr int64_t kFirstMicros = -211813488000000000;
// The end is exclusive, and both bounds lie inside the int64 range, so a finite time never takes
// the extreme values that PostgreSQL reserves for infinity and -infinity.
constexpr int64_t kEndMicros = 9223371331200000000;

// The bytes are copied out with memcpy because a field inside a result need not be aligned for its
// type. The swap presumes a little-endian host, as do the writers below.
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

}  // namespace

// ---------------------------------------------------------------- Params

void Params::Append(const void* p, size_t n) {
    // An offset is kept rather than a pointer, since a later append may move the buffer. It must
    // be taken before the bytes go in.
    offsets_.push_back(buf_.size());
    lengths_.push_back(static_cast<int>(n));
    buf_.append(static_cast<const char*>(p), n);
}

// A length of -1 marks the NULL. The offset is pushed all the same, so that offsets_ and lengths_
// stay in step, one entry per parameter.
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

// An infinite time already carries its marker in `unix` and passes unshifted. Without a zone the
// offset is added first, so that the wall clock is what gets stored.
std::optional<int64_t> TimestampMicros(const Time& t, bool with_zone) {
    if (t.IsInfinite()) return t.unix;
    const __int128 secs = static_cast<__int128>(with_zone ? t.unix : t.unix + t.offset) - kPgEpochUnix;
    // The product is taken in 128 bits so that a far-off second reaches the range check instead of
    // overflowing. Nanoseconds round half up: one second after 2000-01-01 with nsec 1500 gives
    // 1000000 + 2000 / 1000 = 1000002, and nsec 999999500 carries into the next second.
    const __int128 micros = secs * 1'000'000 + (t.nsec + 500) / 1000;
    if (micros < kFirstMicros || micros >= kEndMicros) return std::nullopt;
    return static_cast<int64_t>(micros);
}

// The inverse of TimestampMicros. Without a zone the wall clock comes back as `unix` with offset
// 0, which binds again to the same microseconds.
Time TimestampTime(int64_t micros, bool with_zone) {
    if (micros == Time::Infinity().unix || micros == Time::NegativeInfinity().unix) return Time{micros, 0, 0};
    int64_t secs = micros / 1'000'000;
    int64_t rem = micros % 1'000'000;
    // Division truncates toward zero, so a time before 2000 can leave a negative remainder, while
    // nsec has to be 0 or more. For micros = -1, secs 0 and rem -1 become secs -1 and rem 999999,
    // the last microsecond of 1999.
    if (rem < 0) {
        rem += 1'000'000;
        --secs;
    }
    const int64_t unix = secs + kPgEpochUnix;
    const auto nsec = static_cast<int32_t>(rem * 1000);
    return with_zone ? Time::Local(unix, nsec) : Time{unix, nsec, 0};
}

// Times that fail the range check lie far from 1970 on either side, so the sign of `unix` is
// enough to tell which end was passed.
void Params::Timestamp(const Time& t, bool with_zone) {
    // A time out of the database's range goes as one it refuses ("timestamp out of range").
    Int8(TimestampMicros(t, with_zone).value_or(t.unix < 0 ? kFirstMicros - 1 : kEndMicros));
}

// Values are copied already encoded, and Append gives them offsets in this buffer. NULL needs its
// own branch: its length of -1 cast to size_t would be an enormous count.
void Params::Extend(const Params& other) {
    for (size_t i = 0; i < other.Size(); ++i) {
        if (other.lengths_[i] < 0) {
            Null();
        } else {
            Append(other.buf_.data() + other.offsets_[i], static_cast<size_t>(other.lengths_[i]));
        }
    }
}

// Binds one parameter holding a one-dimensional array in binary form: five header words, then each
// item's length and bytes. Two int4 items take 20 + 2 * (4 + 4) = 36 bytes, and no items leave
// just the header. The items must already be encoded as `element`, since nothing here compares
// them with it.
void Params::Array(Oid element, const Params& items) {
    std::string a;
    const auto be32 = [&](uint32_t v) {
        v = __builtin_bswap32(v);
        a.append(reinterpret_cast<const char*>(&v), 4);
    };
    be32(1);  // dimensions
    be32(0);  // no NULLs
    be32(static_cast<uint32_t>(element));
    be32(static_cast<uint32_t>(items.Size()));
    be32(1);  // lower bound
    for (size_t i = 0; i < items.Size(); ++i) {
        be32(static_cast<uint32_t>(items.lengths_[i]));
        // A negative length stands for no bytes, so it is raised to 0 before it becomes a size.
        a.append(items.buf_, items.offsets_[i], static_cast<size_t>(std::max(0, items.lengths_[i])));
    }
    Append(a.data(), a.size());
}

Oid ArrayOf(Oid element) {
    switch (element) {
        case Oid::Bool: return Oid{1000};
        case Oid::Int8: return Oid{1016};
        case Oid::Int4: return Oid{1007};
        case Oid::Text: return Oid{1009};
        case Oid::Varchar: return Oid{1015};
        case Oid::Timestamp: return Oid{1115};
        case Oid::Timestamptz: return Oid{1185};
        case Oid::Record: return Oid::RecordArray;
        // No array type is given for an array of records, so it falls out of the switch and comes
        // back unchanged, as does a value not listed.
        case Oid::RecordArray: break;
    }
    return element;
}

// The pointers lead into buf_ and hold only until the next parameter is added. A null pointer is
// how libpq is told of a NULL, while an empty text gets a real pointer with length 0, so the two
// stay distinct.
std::vector<const char*> Params::Values() const {
    std::vector<const char*> v(lengths_.size());
    for (size_t i = 0; i < lengths_.size(); ++i) v[i] = lengths_[i] < 0 ? nullptr : buf_.data() + offsets_[i];
    return v;
}

// A quoted name is matched exactly, upper and lower case included, where a bare one would be
// folded to lower case.
std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Each single quote is doubled so that it does not end the literal: it's becomes 'it''s'.
std::string Literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Converts the whole text before binding anything, so a false return leaves `p` as it was and the
// numbering of later parameters intact.
bool BindText(Params& p, Oid type, std::string_view text) {
    const auto integer = [&]<class T>(T& v) {
        if (text.empty()) return false;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        // The number must use up the whole text and fit its type: "12a", "+5" and, for an int4,
        // "2147483648" are refused.
        return r.ec == std::errc() && r.ptr == text.data() + text.size();
    };
    switch (type) {
        case Oid::Int4: {
            int32_t v = 0;
            if (!integer(v)) return false;
            p.Int4(v);
            return true;
        }
        case Oid::Int8: {
            int64_t v = 0;
            if (!integer(v)) return false;
            p.Int8(v);
            return true;
        }
        case Oid::Bool:
            if (text != "true" && text != "false") return false;
            p.Bool(text == "true");
            return true;
        case Oid::Text:
        case Oid::Varchar: p.Text(text); return true;
        case Oid::Timestamp:
        case Oid::Timestamptz: {
            const auto t = ParseTime(text);
            // Unlike Params::Timestamp, which sends an out-of-range time for the database to
            // refuse, this reports it to the caller as text that does not convert.
            const auto micros = t ? TimestampMicros(*t, type == Oid::Timestamptz) : std::nullopt;
            if (!micros) return false;
            p.Int8(*micros);
            return true;
        }
        default: return false;
    }
}

// ---------------------------------------------------------------- Rows

Rows::Rows(pg_result* r) : r_(r) {}
// A Rows owns its result. The source is left null, so the result is cleared once, by its last
// holder.
Rows::Rows(Rows&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
Rows& Rows::operator=(Rows&& o) noexcept {
    // Without this check a move onto itself would clear the result and then keep the freed
    // pointer.
    if (this != &o) {
        if (r_) PQclear(r_);
        r_ = std::exchange(o.r_, nullptr);
    }
    return *this;
}
Rows::~Rows() {
    if (r_) PQclear(r_);
}

// With no result there are zero rows, so a loop over them simply does not run.
int Rows::Count() const { return r_ ? PQntuples(r_) : 0; }
int Rows::Columns() const { return r_ ? PQnfields(r_) : 0; }
int64_t Rows::Affected() const {
    if (!r_) return 0;
    const char* n = PQcmdTuples(r_);
    // libpq answers an empty string for a command that has no row count, which reads as 0 here.
    return (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
}
bool Rows::IsNull(int row, int col) const { return PQgetisnull(r_, row, col); }

// The Value points into the result's own memory, so it must not outlive this Rows. A NULL keeps
// the default data and size. The position is not checked here; the Read methods do that first.
Value Rows::At(int row, int col) const {
    Value v;
    v.type = static_cast<unsigned>(PQftype(r_, col));
    v.binary = PQfformat(r_, col) == 1;
    if (!PQgetisnull(r_, row, col)) {
        v.data = PQgetvalue(r_, row, col);
        v.size = PQgetlength(r_, row, col);
    }
    return v;
}

namespace {

// These names serve the error messages of Check; a type not listed shows as its number.
std::string TypeName(unsigned type) {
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
        case 2249: return "record";
        case 2287: return "record[]";
        default: return "type " + std::to_string(type);
    }
}

// A column type a read accepts, and the size of its values in binary form
// (-1: any).
struct Form {
    Oid type;
    int size;
};

// Whether `v` is a value `forms` accepts; otherwise what it is instead.
Err Check(const Value& v, std::initializer_list<Form> forms, std::string_view want) {
    // A value in text form is refused even when its type fits, because the readers decode raw
    // bytes. A NULL may have any size but still needs an accepted type. An int4 that came as two
    // characters gives "int4 text value (2 bytes) where int4 is expected".
    if (v.binary) {
        for (const Form& f : forms) {
            if (static_cast<unsigned>(f.type) == v.type && (v.IsNull() || f.size < 0 || f.size == v.size)) return {};
        }
    }
    std::string found = TypeName(v.type) + (v.binary ? "" : " text");
    found += v.IsNull() ? " NULL" : " value (" + std::to_string(v.size) + " bytes)";
    return DbError(found + " where " + std::string(want) + " is expected");
}

// Whether (row, col) is a value of the result.
Err InRange(const PGresult* r, int row, int col) {
    // A null result is tested first, since a failed query may leave none to ask for its size.
    if (!r || row < 0 || row >= PQntuples(r) || col < 0 || col >= PQnfields(r)) {
        return DbError("no value at row " + std::to_string(row) + ", column " + std::to_string(col));
    }
    return {};
}

}  // namespace

Err Read(const Value& v, int32_t& out) {
    if (Err e = Check(v, {{Oid::Int4, 4}}, "int4")) return e;
    // NULL reads as 0 without an error; a caller that must tell them apart asks IsNull.
    out = v.IsNull() ? 0 : static_cast<int32_t>(Be32(v.data));
    return {};
}

Err Read(const Value& v, int64_t& out) {
    if (Err e = Check(v, {{Oid::Int8, 8}, {Oid::Int4, 4}}, "int8")) return e;
    if (v.IsNull()) {
        out = 0;
    } else if (v.type == static_cast<unsigned>(Oid::Int4)) {
        // The cast to int32_t comes before the widening so that the sign is kept: the bytes ff ff
        // ff ff read as -1, not 4294967295.
        out = static_cast<int32_t>(Be32(v.data));
    } else {
        out = static_cast<int64_t>(Be64(v.data));
    }
    return {};
}

Err Read(const Value& v, bool& out) {
    if (Err e = Check(v, {{Oid::Bool, 1}}, "bool")) return e;
    out = !v.IsNull() && v.data[0] != 0;
    return {};
}

Err Read(const Value& v, std::string& out) {
    if (Err e = Check(v, {{Oid::Text, -1}, {Oid::Varchar, -1}}, "text")) return e;
    out.assign(v.Bytes());
    return {};
}

Err Read(const Value& v, Time& out, bool with_zone) {
    // The column's type must agree with `with_zone`, so a wall-clock time is never taken for an
    // instant, nor the reverse.
    const Form form{with_zone ? Oid::Timestamptz : Oid::Timestamp, 8};
    if (Err e = Check(v, {form}, with_zone ? "timestamptz" : "timestamp")) return e;
    if (v.IsNull()) {
        out = Time{};
        return {};
    }
    out = TimestampTime(static_cast<int64_t>(Be64(v.data)), with_zone);
    return {};
}

namespace {

// Reads a big-endian 32-bit word of `v` at `at`, moving past it; false past its end.
bool Word(const Value& v, size_t& at, uint32_t& out) {
    // On failure neither `at` nor `out` changes.
    if (at + 4 > static_cast<size_t>(v.size)) return false;
    out = Be32(v.data + at);
    at += 4;
    return true;
}

// Reads a value of `type` at `at` (its length, then its bytes), moving past it.
bool Item(const Value& v, size_t& at, unsigned type, std::vector<Value>& out) {
    uint32_t length = 0;
    if (!Word(v, at, length)) return false;
    Value item;
    item.type = type;
    // The length is signed on the wire: -1 is a NULL, pushed as an item without data so that
    // positions still match, and anything lower is malformed.
    if (static_cast<int32_t>(length) >= 0) {
        // Word has left `at` within the value, so the subtraction cannot wrap. The item is a view
        // into the bytes of `v`, not a copy.
        if (length > static_cast<size_t>(v.size) - at) return false;
        item.data = v.data + at;
        item.size = static_cast<int>(length);
        at += length;
    } else if (static_cast<int32_t>(length) != -1) {
        return false;
    }
    out.push_back(item);
    return true;
}

Err Malformed(std::string_view what) { return DbError("a " + std::string(what) + " value that does not read"); }

}  // namespace

// Splits a record into its fields: a count, then a type, a length and the bytes for each. A NULL
// record gives no fields and no error, and a failure midway returns an empty list rather than the
// fields read so far.
std::pair<std::vector<Value>, Err> Fields(const Value& v) {
    std::vector<Value> fields;
    if (Err e = Check(v, {{Oid::Record, -1}}, "record")) return {std::move(fields), e};
    if (v.IsNull()) return {std::move(fields), Err{}};
    size_t at = 0;
    uint32_t n = 0;
    // A field takes at least 8 bytes, its type and its length, so a larger count cannot be true.
    // Testing this before the reserve keeps a corrupt count from asking for gigabytes.
    if (!Word(v, at, n) || n > static_cast<size_t>(v.size) / 8) return {std::move(fields), Malformed("record")};
    fields.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t type = 0;
        if (!Word(v, at, type) || !Item(v, at, type, fields)) return {std::vector<Value>(), Malformed("record")};
    }
    return {std::move(fields), Err{}};
}

// Reads the layout that Params::Array writes. The element type stands once in the header and is
// given to each item, so that the items of a record array can go on to Fields.
std::pair<std::vector<Value>, Err> Elements(const Value& v) {
    std::vector<Value> items;
    if (Err e = Check(v, {{Oid::RecordArray, -1}}, "record[]")) return {std::move(items), e};
    if (v.IsNull()) return {std::move(items), Err{}};
    size_t at = 0;
    uint32_t dims = 0, flags = 0, element = 0, n = 0, lower = 0;
    if (!Word(v, at, dims) || !Word(v, at, flags) || !Word(v, at, element) || dims > 1) {
        return {std::move(items), Malformed("array")};
    }
    // PostgreSQL sends an empty array with zero dimensions and ends it after three words, so
    // reading on for a count would fail.
    if (dims == 0) return {std::move(items), Err{}};
    // An element has at least its 4-byte length, which bounds the count. The lower bound is read
    // only to move past it.
    if (!Word(v, at, n) || !Word(v, at, lower) || n > static_cast<size_t>(v.size) / 4) {
        return {std::move(items), Malformed("array")};
    }
    items.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        if (!Item(v, at, element, items)) return {std::vector<Value>(), Malformed("array")};
    }
    return {std::move(items), Err{}};
}

Err Rows::Read(int row, int col, int32_t& out) const {
    // The position is checked before At, which hands it to libpq as it is.
    if (Err e = InRange(r_, row, col)) return e;
    // The qualifier is needed because the member functions named Read hide the free ones.
    return pg::Read(At(row, col), out);
}
Err Rows::Read(int row, int col, int64_t& out) const {
    if (Err e = InRange(r_, row, col)) return e;
    return pg::Read(At(row, col), out);
}
Err Rows::Read(int row, int col, bool& out) const {
    if (Err e = InRange(r_, row, col)) return e;
    return pg::Read(At(row, col), out);
}
Err Rows::Read(int row, int col, std::string& out) const {
    if (Err e = InRange(r_, row, col)) return e;
    return pg::Read(At(row, col), out);
}
Err Rows::Read(int row, int col, Time& out, bool with_zone) const {
    if (Err e = InRange(r_, row, col)) return e;
    return pg::Read(At(row, col), out, with_zone);
}

// A true Err means failure, so a wrong type, a bad position and a NULL all come back as 0. Use
// Read where the difference matters.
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
// The raw bytes, with no check of type or format, which lets FoldCounts take a number answered in
// text. The view is valid only while this Rows holds its result.
std::string_view Rows::Text(int row, int col) const {
    return {PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col))};
}
Time Rows::Timestamp(int row, int col, bool with_zone) const {
    Time v;
    return Read(row, col, v, with_zone) ? Time{} : v;
}

}  // namespace platform::pg

/*
 * Turns JSON text into Boost.JSON values and copies single values into typed fields, checking type
 * and range. The three parse functions share ParseWith, which runs the parser, words the errors
 * and hands over the result only once the whole text has passed. Two of them drive RecordHandler
 * in place of Boost's own tree builder, so members no record needs are checked for syntax but not
 * stored. The Assign overloads then take one value each, and leave the destination as it was when
 * they return an error.
 */
#include "platform/json/reader.hpp"

#include "platform/core/utf8.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>

#include <limits>

namespace platform::json {

namespace {

std::string_view KindName(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return "bool";
        // The three number kinds share one name, since they differ only in how the parser stored
        // the number, not in the JSON type.
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_: return "number";
        case boost::json::kind::string: return "string";
        case boost::json::kind::array: return "array";
        case boost::json::kind::object: return "object";
    }
    return "value";
}

std::string NumberText(const boost::json::value& v) {
    if (v.is_int64()) return std::to_string(v.get_int64());
    if (v.is_uint64()) return std::to_string(v.get_uint64());
    // Integers above are printed exactly; a double goes through Boost's serializer, so its text
    // can differ from the spelling in the input.
    std::string s = boost::json::serialize(v);
    return s;
}

// Only a number has its value quoted; other values are named by kind alone. Assigning -1 to a
// uint32 field k of record R gives "json: cannot read number -1 into field R.k of type uint32".
Err TypeError(const boost::json::value& v, const Target& t, std::string_view type) {
    std::string what(KindName(v));
    if (v.is_number()) what += " " + NumberText(v);
    return MakeError("json: cannot read " + what + " into field " + std::string(t.record) + "." +
                     std::string(t.key) + " of type " + std::string(type));
}

template <class I>
Err AssignInteger(const boost::json::value& v, I& dst, const Target& t, std::string_view type) {
    if (v.is_int64()) {
        const int64_t x = v.get_int64();
        // A negative x is settled by the lower bound alone and must not reach the unsigned
        // comparison, where -1 would turn into 18446744073709551615. For uint32 the lower bound 0
        // refuses -1, and the upper bound admits 4294967295 but not 4294967296.
        if (x >= static_cast<int64_t>(std::numeric_limits<I>::min()) &&
            (x < 0 || static_cast<uint64_t>(x) <= static_cast<uint64_t>(std::numeric_limits<I>::max()))) {
            dst = static_cast<I>(x);
            return {};
        }
    } else if (v.is_uint64()) {
        const uint64_t x = v.get_uint64();
        if (x <= static_cast<uint64_t>(std::numeric_limits<I>::max())) {
            dst = static_cast<I>(x);
            return {};
        }
    }
    return TypeError(v, t, type);
}

}  // namespace

std::string ValidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const size_t n = utf8::Length(s, i);
        if (n == 0) {
            // One U+FFFD, three bytes long, replaces one bad byte, and the scan resumes at the
            // very next byte so that a valid character there is not lost. The result can therefore
            // be longer than s.
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    return out;
}

namespace {

// The handler of a parse that builds only what records can read (see
// ParseForRecord, ParseForRecords). The object whose members are kept is the
// top-level value (`rows` false) or each element of the top-level array
// (`rows`): the level of the records; only their members under kept keys
// are kept whole, any other value only as its kind, nothing deeper.
class RecordHandler {
public:
    // basic_parser requires these limits of its handler and fails the parse when one is exceeded.
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    RecordHandler(const std::function<bool(std::string_view)>& keep, bool rows, size_t most = 0)
        : keep_(keep), level_(rows ? 1 : 0), most_(most) {}

    boost::json::value result;

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_object_begin(boost::json::error_code&) { return Open(boost::json::object()); }
    bool on_object_end(std::size_t, boost::json::error_code&) { return Close(); }
    bool on_array_begin(boost::json::error_code&) { return Open(boost::json::array()); }
    bool on_array_end(std::size_t, boost::json::error_code&) { return Close(); }
    // Boost may deliver a key in several parts, the last of them through on_key, so the parts are
    // gathered until keep_ can be asked about the whole name. Keys at any other depth are not a
    // record's own and are skipped.
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (depth_ == level_ + 1) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (depth_ != level_ + 1) return true;
        key_.append(s.data(), s.size());
        kept_ = keep_(key_);
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (Wanted()) string_.append(s);
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        // An unwanted string still goes to Put, as an empty one: at the top level or as an array
        // element its kind is needed, and after a dropped key Put has to reset the key state.
        if (!Wanted()) return Put(boost::json::string());
        string_.append(s);
        // The exchange leaves string_ empty for the next string's parts.
        return Put(std::exchange(string_, boost::json::string()));
    }
    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) { return Put(i); }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) { return Put(u); }
    bool on_double(double d, boost::json::string_view, boost::json::error_code&) { return Put(d); }
    bool on_bool(bool b, boost::json::error_code&) { return Put(b); }
    bool on_null(boost::json::error_code&) { return Put(nullptr); }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    // Whether the value now being read is kept whole: a member of a record
    // under a kept key.
    bool Wanted() const { return depth_ == level_ + 1 && record_ && kept_; }

    // The record being read.
    boost::json::object& Record() { return level_ == 0 ? result.get_object() : result.get_array().back().get_object(); }

    // Places a value by its depth, or drops it. With "a" as the only kept key and the top-level
    // object as the record, {"a":[1],"b":2} becomes {"a":[]}: the array is stored empty when it
    // opens, its 1 arrives at depth 2 and is dropped, and so is the member b.
    bool Put(boost::json::value v) {
        if (depth_ == 0) {
            result = std::move(v);
        } else if (level_ == 1 && depth_ == 1) {
            // The size is tested before the push: with most_ at 2, elements are added at sizes 0,
            // 1 and 2, and the array stops at three.
            if (result.is_array() && result.get_array().size() <= most_) result.get_array().push_back(std::move(v));
        } else if (Wanted()) {
            // Assigning over an existing member makes the last of repeated keys win.
            Record().insert_or_assign(key_, std::move(v));
        }
        // The member's value has been placed, so the next key must start from an empty buffer. For
        // a nested container this already happens at its opening.
        if (depth_ == level_ + 1) {
            key_.clear();
            kept_ = false;
        }
        return true;
    }
    // record_ is set before Put appends the element, so both test the same array size. It is thus
    // true only for an object that really is appended, which lets Record() take the array's last
    // element. The depth grows last because the container itself belongs to the level around it.
    bool Open(boost::json::value empty) {
        // A record: the top-level object, or an object in the top-level array.
        if (depth_ == level_) record_ = empty.is_object() && (level_ == 0 || (result.is_array() && result.get_array().size() <= most_));
        Put(std::move(empty));
        ++depth_;
        return true;
    }
    bool Close() {
        --depth_;
        return true;
    }

    const std::function<bool(std::string_view)>& keep_;
    const int level_;
    const size_t most_;  // records of an array kept: one more than this tells there are more
    // Containers open around the value now being read; a record's members are at level_ + 1.
    int depth_ = 0;
    bool record_ = false;
    std::string key_;
    bool kept_ = false;
    boost::json::string string_;
};

// parse_some returns how many bytes it consumed and reports failure in ec. release is called only
// on success, so the caller's output stays untouched on an error.
template <class ParseSome, class Release>
Err ParseWith(std::string_view text, ParseSome&& parse_some, Release&& release) {
    boost::system::error_code ec;
    const size_t n = parse_some(ec);
    if (ec) {
        // Empty or blank text gets the same message as text that breaks off inside a value, such
        // as "[1,".
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos || ec == boost::json::error::incomplete) {
            return MakeError("json: unexpected end of JSON input");
        }
        return MakeError("json: " + ec.message() + " at offset " + std::to_string(n));
    }
    // The parser stops after the first value without an error, so the rest is checked here: "{} "
    // passes, "{}x" does not.
    if (text.substr(n).find_first_not_of(" \t\r\n") != std::string_view::npos) {
        return MakeError("json: invalid character after top-level value at offset " + std::to_string(n));
    }
    release();
    return {};
}

boost::json::parse_options Options() {
    boost::json::parse_options opts;
    opts.allow_invalid_utf8 = true;  // invalid sequences become U+FFFD when assigned
    return opts;
}

}  // namespace

Err Parse(std::string_view text, boost::json::value& out) {
    boost::json::parser p({}, Options());
    // p.release() needs a completed parse, which ParseWith ensures by calling it last.
    return ParseWith(
        text, [&](boost::system::error_code& ec) { return p.write_some(text.data(), text.size(), ec); },
        [&] { out = p.release(); });
}

Err ParseForRecords(std::string_view text, const std::function<bool(std::string_view)>& keep, size_t most,
                    boost::json::value& out) {
    boost::json::basic_parser<RecordHandler> p(Options(), keep, true, most);
    // The false says that no more input follows, so unfinished text is an error instead of a pause
    // to wait for the next buffer.
    return ParseWith(
        text, [&](boost::system::error_code& ec) { return p.write_some(false, text.data(), text.size(), ec); },
        [&] { out = std::move(p.handler().result); });
}

Err ParseForRecord(std::string_view text, const std::function<bool(std::string_view)>& keep, boost::json::value& out) {
    boost::json::basic_parser<RecordHandler> p(Options(), keep, false);
    return ParseWith(
        text, [&](boost::system::error_code& ec) { return p.write_some(false, text.data(), text.size(), ec); },
        [&] { out = std::move(p.handler().result); });
}

// The record parsers keep the kind of a top-level value that is not an object, which is what lets
// this message name it.
Err NotAnObject(const boost::json::value& v, std::string_view record) {
    return MakeError("json: cannot read " + std::string(KindName(v)) + " into record " + std::string(record));
}

Err Assign(const boost::json::value& v, std::string& dst, const Target& t) {
    if (!v.is_string()) return TypeError(v, t, "string");
    const auto& s = v.get_string();
    dst = ValidUtf8(std::string_view(s.data(), s.size()));
    return {};
}

Err Assign(const boost::json::value& v, int32_t& dst, const Target& t) { return AssignInteger(v, dst, t, "int32"); }
Err Assign(const boost::json::value& v, uint32_t& dst, const Target& t) { return AssignInteger(v, dst, t, "uint32"); }
Err Assign(const boost::json::value& v, int64_t& dst, const Target& t) { return AssignInteger(v, dst, t, "int64"); }

Err Assign(const boost::json::value& v, bool& dst, const Target& t) {
    if (!v.is_bool()) return TypeError(v, t, "bool");
    dst = v.get_bool();
    return {};
}

Err Assign(const boost::json::value& v, Time& dst, const Target& t) {
    if (!v.is_string()) return TypeError(v, t, "time");
    const auto& s = v.get_string();
    auto parsed = ParseRFC3339(std::string_view(s.data(), s.size()));
    if (!parsed) {
        // serialize quotes and escapes the rejected text, so control characters in it do not enter
        // the message raw.
        return MakeError("parsing time " + boost::json::serialize(v) + " as RFC 3339 for field " +
                         std::string(t.record) + "." + std::string(t.key) + ": invalid date-time");
    }
    dst = *parsed;
    return {};
}

}  // namespace platform::json

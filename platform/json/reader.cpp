#include "platform/json/reader.hpp"

#include "platform/core/utf8.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>

#include <limits>

namespace platform::json {

namespace {

std::string_view KindName(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return "bool";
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
    std::string s = boost::json::serialize(v);
    return s;
}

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
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

Err Parse(std::string_view text, boost::json::value& out) {
    boost::json::parse_options opts;
    opts.allow_invalid_utf8 = true;  // invalid sequences become U+FFFD when assigned
    boost::json::parser p({}, opts);
    boost::system::error_code ec;
    const size_t n = p.write_some(text.data(), text.size(), ec);
    if (ec) {
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos || ec == boost::json::error::incomplete) {
            return MakeError("json: unexpected end of JSON input");
        }
        return MakeError("json: " + ec.message() + " at offset " + std::to_string(n));
    }
    if (text.substr(n).find_first_not_of(" \t\r\n") != std::string_view::npos) {
        return MakeError("json: invalid character after top-level value at offset " + std::to_string(n));
    }
    out = p.release();
    return {};
}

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
        return MakeError("parsing time " + boost::json::serialize(v) + " as RFC 3339 for field " +
                         std::string(t.record) + "." + std::string(t.key) + ": invalid date-time");
    }
    dst = *parsed;
    return {};
}

}  // namespace platform::json

/*
 * Appends JSON text straight to the caller's string, one value at a time. Each method that writes
 * a value or a key first calls Separate, which adds a comma when one is due, so no stack of open
 * containers is kept. The caller must pair begins with ends and follow each key with one value, as
 * nothing here checks it. Strings and keys share AppendEscaped, and Write walks a Boost.JSON value
 * through the same methods.
 */
#include "platform/json/writer.hpp"

#include "platform/core/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that stop the plain copy: controls, '"', '\\', non-ASCII, and for
// answers '<', '>', '&'.
struct Plain {
    bool api[256];
    bool log[256];
    constexpr Plain() : api(), log() {
        for (int c = 0; c < 256; ++c) {
            // DEL (0x7F) counts as plain, since JSON requires escapes only for controls below
            // 0x20.
            log[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
            api[c] = log[c] && c != '<' && c != '>' && c != '&';
        }
    }
};
constexpr Plain kPlain;

}  // namespace

// Scans for the first byte that is not plain; without one the text is copied whole, otherwise runs
// of unchanged bytes are copied between escapes. s must not point into out, because growing out
// may move its buffer.
void AppendEscaped(std::string& out, std::string_view s, Escaping e) {
    const bool api = e == Escaping::Api;
    const bool* plain = api ? kPlain.api : kPlain.log;
    size_t i = 0;
    while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) ++i;
    const size_t at = out.size();
    if (i == s.size()) {
        // Nothing to escape (most text): quotes and text in one step.
        out.resize(at + s.size() + 2);
        char* p = out.data() + at;
        *p = '"';
        // An empty view may have a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!s.empty()) std::memcpy(p + 1, s.data(), s.size());
        p[s.size() + 1] = '"';
        return;
    }
    out.reserve(at + s.size() + 2);
    out.push_back('"');
    size_t start = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (plain[c]) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const size_t len = utf8::Length(s, i);
            if (len == 0) {
                out.append(s.data() + start, i - start);
                // Only one byte is skipped, so a valid character right after it is still read.
                out.append("\\ufffd");
                ++i;
                start = i;
                continue;
            }
            // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
            if (api && len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
                out.append(s.data() + start, i - start);
                out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
                i += 3;
                start = i;
                continue;
            }
            i += len;
            continue;
        }
        out.append(s.data() + start, i - start);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (!api && c == '\b') {
                    out.append("\\b");
                } else if (!api && c == '\f') {
                    out.append("\\f");
                } else {
                    out.append("\\u00");
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                }
        }
        ++i;
        start = i;
    }
    out.append(s.data() + start, s.size() - start);
    out.push_back('"');
}

void Writer::Int(int64_t v) {
    Separate();
    // The longest 64-bit integers take 20 characters, sign included, so the buffer suffices and
    // the conversion's error code need not be read.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
    Separate();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
    Separate();
    // JSON has no spelling for NaN or infinity.
    if (!std::isfinite(v)) {
        out_.append("null");
        return;
    }
    char buf[32];
    // Without a precision, to_chars gives the shortest text that reads back as the same double;
    // 1.0 comes out as 1.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::String(std::string_view s) {
    Separate();
    AppendEscaped(out_, s, escaping_);
}

void Writer::Time(const platform::Time& t) {
    Separate();
    out_.push_back('"');
    AppendRFC3339(out_, t);
    out_.push_back('"');
}

void Writer::Key(std::string_view k) {
    Separate();
    AppendEscaped(out_, k, escaping_);
    out_.push_back(':');
    // Makes the next Separate leave out the comma, so the value follows the colon directly.
    after_key_ = true;
}

// Recurses once for each level of nesting. An empty array is written as [] here, unlike an empty
// std::vector, which becomes null.
void Write(Writer& w, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: w.Null(); break;
        case boost::json::kind::bool_: w.Bool(v.get_bool()); break;
        case boost::json::kind::int64: w.Int(v.get_int64()); break;
        case boost::json::kind::uint64: w.Uint(v.get_uint64()); break;
        case boost::json::kind::double_: w.Double(v.get_double()); break;
        case boost::json::kind::string: w.String(v.get_string()); break;
        case boost::json::kind::array: {
            const auto& a = v.get_array();
            w.BeginArray();
            for (const auto& e : a) Write(w, e);
            w.EndArray();
            break;
        }
        case boost::json::kind::object: {
            // Objects are maps: keys in byte order.
            const auto& o = v.get_object();
            // Sorting pointers leaves the const object as it is and copies no members. Byte order
            // puts "B" before "a".
            std::vector<const boost::json::key_value_pair*> items;
            items.reserve(o.size());
            for (const auto& kv : o) items.push_back(&kv);
            std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
            w.BeginObject();
            for (const auto* kv : items) {
                w.Key(kv->key());
                Write(w, kv->value());
            }
            w.EndObject();
            break;
        }
    }
}

}  // namespace platform::json

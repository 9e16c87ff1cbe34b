// A small JSON writer with exact escaping, for answers and log lines.
//
// Answers (Escaping::Api) escape '<', '>', '&' as \u003c \u003e \u0026 and
// U+2028/U+2029; log lines (Escaping::Log) write those characters as they are.
// Both escape '"', '\\' and control characters and replace invalid UTF-8 by
// \ufffd. Records are written with their keys in declaration order, maps with
// their keys in byte order, and an empty list as null.
#pragma once

#include "platform/core/record.hpp"
#include "platform/core/time.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::json {

enum class Escaping { Api, Log };

void AppendEscaped(std::string& out, std::string_view s, Escaping e);

class Writer {
public:
    explicit Writer(std::string& out, Escaping e = Escaping::Api) : out_(out), escaping_(e) {}

    void Null() { Value("null"); }
    void Bool(bool v) { Value(v ? "true" : "false"); }
    void Int(int64_t v);
    void Uint(uint64_t v);
    void Double(double v);
    void String(std::string_view s);
    void Time(const platform::Time& t);
    // Writes already formed JSON text as one value.
    void Raw(std::string_view json) { Value(json); }

    void BeginObject() { Open('{'); }
    void EndObject() { Close('}'); }
    void BeginArray() { Open('['); }
    void EndArray() { Close(']'); }
    void Key(std::string_view k);
    // A key known to need no escaping (a record's snake_case field key).
    void PlainKey(std::string_view k) {
        Separate();
        out_.push_back('"');
        out_.append(k);
        out_.append("\":", 2);
        after_key_ = true;
    }

    std::string& out() { return out_; }

private:
    void Separate() {
        if (!first_ && !after_key_) out_.push_back(',');
        first_ = false;
        after_key_ = false;
    }
    void Value(std::string_view text) {
        Separate();
        out_.append(text);
    }
    void Open(char c) {
        Separate();
        out_.push_back(c);
        first_ = true;
    }
    void Close(char c) {
        out_.push_back(c);
        first_ = false;
    }

    std::string& out_;
    Escaping escaping_;
    bool first_ = true;
    bool after_key_ = false;
};

// ---- values ---------------------------------------------------------------

inline void Write(Writer& w, bool v) { w.Bool(v); }
inline void Write(Writer& w, std::string_view v) { w.String(v); }
inline void Write(Writer& w, const std::string& v) { w.String(v); }
inline void Write(Writer& w, const char* v) { w.String(v); }
inline void Write(Writer& w, const platform::Time& v) { w.Time(v); }
void Write(Writer& w, const boost::json::value& v);

// JSON text already formed, written as one value.
struct RawValue {
    std::string text;
};
inline void Write(Writer& w, const RawValue& v) { w.Raw(v.text); }

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void Write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
        w.Int(v);
    } else {
        w.Uint(v);
    }
}

template <class T>
void Write(Writer& w, const std::optional<T>& v);
template <class T>
void Write(Writer& w, const std::vector<T>& v);
template <class V>
void Write(Writer& w, const std::map<std::string, V>& m);
template <class T>
    requires record::Described<record::BaseOf<T>>
void Write(Writer& w, const T& rec);

template <class T>
void Write(Writer& w, const std::optional<T>& v) {
    if (v) {
        Write(w, *v);
    } else {
        w.Null();
    }
}

template <class T>
void Write(Writer& w, const std::vector<T>& v) {
    if (v.empty()) {
        w.Null();
        return;
    }
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
}

template <class V>
void Write(Writer& w, const std::map<std::string, V>& m) {
    w.BeginObject();
    for (const auto& [k, v] : m) {
        w.Key(k);
        Write(w, v);
    }
    w.EndObject();
}

template <class T>
    requires record::Described<record::BaseOf<T>>
void Write(Writer& w, const T& rec) {
    w.BeginObject();
    record::ForEachField(rec, [&](const record::Field& f, const auto& member) {
        w.PlainKey(f.key);
        Write(w, member);
    });
    w.EndObject();
}

// A value to be written later, or no value at all. It refers to the value it
// was made from, which must outlive it.
class Any {
public:
    Any() = default;
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, Any>)
    Any(const T& v) : p_(&v), fn_([](Writer& w, const void* p) { Write(w, *static_cast<const T*>(p)); }) {}

    bool HasValue() const { return fn_ != nullptr; }
    void WriteTo(Writer& w) const {
        if (fn_) {
            fn_(w, p_);
        } else {
            w.Null();
        }
    }

private:
    const void* p_ = nullptr;
    void (*fn_)(Writer&, const void*) = nullptr;
};

inline void Write(Writer& w, const Any& a) { a.WriteTo(w); }

template <class T>
std::string Encode(const T& v, Escaping e = Escaping::Api) {
    std::string out;
    Writer w(out, e);
    Write(w, v);
    return out;
}

}  // namespace platform::json

// Reading JSON text onto described records.
//
// The text must be exactly one JSON value. Object keys select fields by key,
// an exact match first and otherwise a match without regard to ASCII case;
// unknown keys are ignored, the last of repeated keys wins, a missing key or
// null leaves the field as it is. A value of the wrong type is an error; the
// other fields are still read and the first error is returned.
#pragma once

#include "platform/core/error.hpp"
#include "platform/core/record.hpp"
#include "platform/core/text.hpp"
#include "platform/core/time.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform::json {

// Parses one JSON value; the error text describes a syntax problem.
Err Parse(std::string_view text, boost::json::value& out);

// Parses one JSON value, keeping only what a record can read from it: the
// top-level object's members whose keys `keep` accepts, a nested array or
// object standing in as an empty one of its kind, and only the kind of any
// other top-level value. The syntax is checked in full, with the same errors
// as Parse, but nothing a record cannot use is held: a body of many values
// costs no more memory than the fields it fills.
Err ParseForRecord(std::string_view text, const std::function<bool(std::string_view)>& keep, boost::json::value& out);

// The same for an array of records: each element of the top-level array is
// kept as ParseForRecord keeps its top-level value (an object's members
// under kept keys; another value only as its kind), at most `most` + 1 of
// them (more tells that there were more).
Err ParseForRecords(std::string_view text, const std::function<bool(std::string_view)>& keep, size_t most,
                    boost::json::value& out);

// Where a value is being assigned, for error texts: "CitiesCreateRequest.prov_id".
struct Target {
    std::string_view record;
    std::string_view key;
};

Err Assign(const boost::json::value& v, std::string& dst, const Target& t);
Err Assign(const boost::json::value& v, int32_t& dst, const Target& t);
Err Assign(const boost::json::value& v, uint32_t& dst, const Target& t);
Err Assign(const boost::json::value& v, int64_t& dst, const Target& t);
Err Assign(const boost::json::value& v, bool& dst, const Target& t);
Err Assign(const boost::json::value& v, Time& dst, const Target& t);

Err NotAnObject(const boost::json::value& v, std::string_view record);

// Reads a parsed value onto a record.
template <class T>
Err ReadValue(const boost::json::value& v, T& rec, std::string_view record_name) {
    if (v.is_null()) return {};
    if (!v.is_object()) return NotAnObject(v, record_name);
    Err first;
    for (const auto& kv : v.as_object()) {
        const std::string_view key = kv.key();
        bool exact = false;
        record::ForEachField(rec, [&](const record::Field& f, auto&) { exact = exact || f.key == key; });
        bool done = false;
        record::ForEachField(rec, [&](const record::Field& f, auto& member) {
            if (done) return;
            if (exact ? f.key != key : !EqualFold(f.key, key)) return;
            done = true;
            if (kv.value().is_null()) return;
            Err e = Assign(kv.value(), member, Target{record_name, f.key});
            if (e && !first) first = std::move(e);
        });
    }
    return first;
}

// Parses `text` and reads it onto a record.
template <class T>
Err Read(std::string_view text, T& rec, std::string_view record_name) {
    const auto keep = [&rec](std::string_view key) {
        bool known = false;
        record::ForEachField(rec, [&](const record::Field& f, auto&) { known = known || EqualFold(f.key, key); });
        return known;
    };
    boost::json::value v;
    if (Err e = ParseForRecord(text, keep, v)) return e;
    return ReadValue(v, rec, record_name);
}

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string ValidUtf8(std::string_view s);

}  // namespace platform::json

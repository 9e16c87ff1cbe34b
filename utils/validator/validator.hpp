// Reading request bodies onto request records and checking their rules.
//
// Rules: `required` (not the zero value: non-empty text, non-zero number,
// true, a time other than the zero time), `email`, `lowercase`. A field's
// rules are tried in order and the first that fails is its one error.
#pragma once

#include "platform/core/error.hpp"
#include "platform/core/record.hpp"
#include "platform/core/time.hpp"
#include "platform/http/ctx.hpp"
#include "platform/http/error.hpp"
#include "platform/http/query.hpp"
#include "platform/json/reader.hpp"
#include "platform/xml/xml.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace utils::validator {

struct FieldError {
    std::string Namespace;  // "CitiesCreateRequest.CityName"
    std::string Field;      // "CityName"
    std::string Tag;        // the rule that failed
    std::string Value;      // the value, as text
};

// The validation failure: the field errors of one record, in field order.
class ValidationErrors final : public platform::ErrorBase {
public:
    std::vector<FieldError> Errors;
    std::string Text() const override;
};

// Turns field errors into English messages.
class Translator {
public:
    void Register(std::string tag, std::string text) { messages_[std::move(tag)] = std::move(text); }
    std::string Translate(const FieldError& fe) const;

private:
    std::map<std::string, std::string, std::less<>> messages_;
};

// The English translator with the engine's messages, built at process start.
extern const Translator& Trans;

bool Passes(std::string_view rule, const std::string& v);
bool Passes(std::string_view rule, int32_t v);
bool Passes(std::string_view rule, uint32_t v);
bool Passes(std::string_view rule, int64_t v);
bool Passes(std::string_view rule, bool v);
bool Passes(std::string_view rule, const platform::Time& v);

std::string ValueText(const std::string& v);
std::string ValueText(int64_t v);
std::string ValueText(uint32_t v);
std::string ValueText(int32_t v);
std::string ValueText(bool v);
std::string ValueText(const platform::Time& v);

bool IsEmail(std::string_view s);
bool IsLowercase(std::string_view s);

// The rules as ECMA-262 patterns, for the API document: what `email`
// accepts (exactly, for ASCII text; lengths count characters, not bytes),
// what `lowercase` accepts (exactly, for the Basic Multilingual Plane: no
// character that has a lower-case form of its own), the texts a time field
// reads (RFC 3339 as ParseRFC3339 takes it; which days a month has aside)
// and those of them that are the zero time, which `required` refuses (with
// the offset Z, +00:00 or -00:00).
const std::string& EmailPattern();
const std::string& LowercasePattern();
const std::string& TimePattern();
const std::string& ZeroTimePattern();

// Checks every field of a record against its rules (with `fields`, only
// those whose bit is set, bit i for field i); `prefix` goes between the
// record's name and each field's in the errors' namespaces ("3." for the
// fourth row of several).
template <class T>
platform::Err Validate(const T& rec, uint64_t fields = ~uint64_t{0}, std::string_view prefix = {}) {
    ValidationErrors failed;
    const std::string record = std::string(platform::record::RecordTraits<T>::Name()) + "." + std::string(prefix);
    size_t i = 0;
    platform::record::ForEachField(rec, [&](const platform::record::Field& f, const auto& member) {
        if ((fields >> i++ & 1) == 0) return;
        std::string_view rules = f.rules;
        while (!rules.empty()) {
            const size_t comma = rules.find(',');
            const std::string_view rule = rules.substr(0, comma);
            rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
            if (rule.empty() || Passes(rule, member)) continue;
            failed.Errors.push_back(
                FieldError{record + std::string(f.name), std::string(f.name), std::string(rule), ValueText(member)});
            break;
        }
    });
    if (failed.Errors.empty()) return {};
    return failed;
}

// The media type of a Content-Type: lower case, parameters dropped, a vendor
// type/prefix+suffix reduced to type/suffix.
std::string MediaType(std::string_view content_type);

// Form and XML values convert from text.
platform::Err AssignText(std::string_view text, std::string& dst);
platform::Err AssignText(std::string_view text, int32_t& dst);
platform::Err AssignText(std::string_view text, uint32_t& dst);
platform::Err AssignText(std::string_view text, int64_t& dst);
platform::Err AssignText(std::string_view text, bool& dst);
platform::Err AssignText(std::string_view text, platform::Time& dst);

// Assigns named text values to the fields whose names equal the keys without
// regard to case; unknown keys are ignored, an empty value leaves the field.
template <class T>
platform::Err ReadNamedValues(const std::vector<std::pair<std::string, std::string>>& values, T& rec,
                              std::string_view error_prefix) {
    for (const auto& pair : values) {
        const std::string& key = pair.first;  // a lambda may not name a structured binding (clang 14)
        const std::string& value = pair.second;
        if (value.empty()) continue;
        platform::Err err;
        bool done = false;
        platform::record::ForEachField(rec, [&](const platform::record::Field& f, auto& member) {
            if (done || !platform::EqualFold(f.name, key)) return;
            done = true;
            err = AssignText(value, member);
        });
        if (err) return platform::MakeError(std::string(error_prefix) + "error converting value for \"" + key + "\": " + err.Text());
    }
    return {};
}

// Reads the request body onto `req` by its Content-Type and validates it.
template <class T>
platform::Err ParseAndValidate(platform::http::Ctx& c, T& req) {
    const std::string media = MediaType(c.Get("Content-Type"));
    platform::Err err;
    if (media.ends_with("json")) {
        err = platform::json::Read(c.Body(), req, platform::record::RecordTraits<T>::Name());
    } else if (media.starts_with("application/x-www-form-urlencoded")) {
        err = ReadNamedValues(platform::http::QueryPairs(c.Body()), req, "schema: ");
    } else if (media.starts_with("multipart/form-data")) {
        auto [form, ferr] = c.MultipartFormData();
        err = ferr ? ferr : ReadNamedValues(form->values, req, "schema: ");
    } else if (media.starts_with("text/xml") || media.starts_with("application/xml")) {
        std::vector<std::pair<std::string, std::string>> fields;
        if (platform::Err xerr = platform::xml::RootChildren(c.Body(), fields)) {
            err = platform::MakeError("failed to unmarshal: " + xerr.Text());
        } else {
            err = ReadNamedValues(fields, req, "failed to unmarshal: ");
        }
    } else {
        return platform::http::HttpError(422, "Unprocessable Entity");
    }
    if (err) return err;
    return Validate(req);
}

// ---------------------------------------------------------------- merge patches

// A body that cannot be read as a patch: 400 with what is wrong.
platform::Err BadPatch(const std::string& why);

// Reads a patch's named values onto the record (a form's, an XML body's
// elements): each field a key names is set, an empty value giving the
// field's empty value; bit i of `present` for each field i set. Unknown keys
// are ignored; a value that does not read as its field's type is a 400.
template <class T>
platform::Err ReadPatchValues(const std::vector<std::pair<std::string, std::string>>& values, T& rec, uint64_t& present) {
    for (const auto& pair : values) {
        const std::string& key = pair.first;  // a lambda may not name a structured binding (clang 14)
        const std::string& value = pair.second;
        platform::Err err;
        size_t i = 0;
        platform::record::ForEachField(rec, [&](const platform::record::Field& f, auto& member) {
            const size_t index = i++;
            if (!platform::EqualFold(f.name, key)) return;
            present |= uint64_t{1} << index;
            member = {};
            if (!value.empty()) err = AssignText(value, member);
        });
        if (err) return BadPatch("\"" + key + "\": " + err.Text());
    }
    return {};
}

// Reads a JSON merge patch (RFC 7396) onto the record: every key present
// sets its field (null: the field's empty value), the others are left as
// they are; bit i of `present` for each field i set. A body that is not an
// object, or a value of the wrong type, is a 400 naming it.
template <class T>
platform::Err ReadJsonPatch(std::string_view text, T& rec, uint64_t& present) {
    boost::json::value doc;
    if (platform::Err e = platform::json::Parse(text, doc)) return BadPatch(e.Text());
    if (!doc.is_object()) return BadPatch("a merge patch is a JSON object");
    const std::string_view record = platform::record::RecordTraits<T>::Name();
    for (const auto& kv : doc.as_object()) {
        const std::string_view key = kv.key();
        bool exact = false;
        platform::record::ForEachField(rec, [&](const platform::record::Field& f, auto&) { exact = exact || f.key == key; });
        platform::Err err;
        size_t i = 0;
        platform::record::ForEachField(rec, [&](const platform::record::Field& f, auto& member) {
            const size_t index = i++;
            if (exact ? f.key != key : !platform::EqualFold(f.key, key)) return;
            present |= uint64_t{1} << index;
            member = {};
            if (!kv.value().is_null()) err = platform::json::Assign(kv.value(), member, platform::json::Target{record, f.key});
        });
        if (err) return BadPatch(err.Text());
    }
    return {};
}

// Reads a patch by the request's Content-Type: JSON (application/json,
// application/merge-patch+json), forms and XML as an update reads them.
template <class T>
platform::Err ParsePatch(platform::http::Ctx& c, T& rec, uint64_t& present) {
    present = 0;
    const std::string media = MediaType(c.Get("Content-Type"));
    if (media.ends_with("json")) return ReadJsonPatch(c.Body(), rec, present);
    if (media.starts_with("application/x-www-form-urlencoded")) return ReadPatchValues(platform::http::QueryPairs(c.Body()), rec, present);
    if (media.starts_with("multipart/form-data")) {
        auto [form, ferr] = c.MultipartFormData();
        return ferr ? ferr : ReadPatchValues(form->values, rec, present);
    }
    if (media.starts_with("text/xml") || media.starts_with("application/xml")) {
        std::vector<std::pair<std::string, std::string>> fields;
        if (platform::Err xerr = platform::xml::RootChildren(c.Body(), fields)) return BadPatch("XML: " + xerr.Text());
        return ReadPatchValues(fields, rec, present);
    }
    return platform::http::HttpError(415, "Unsupported Media Type");
}

}  // namespace utils::validator

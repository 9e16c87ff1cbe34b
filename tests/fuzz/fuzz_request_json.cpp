// Request bodies onto request records: the JSON reader (and the form and XML
// readers on the same bytes), then validation and the translated messages.
//
// Properties: nothing crashes; whatever was read is written (as an answer and
// as a log line) as valid JSON that reads back onto an equal record.
#include "app/module/articles/articles.module.hpp"
#include "app/module/cities/cities.module.hpp"
#include "app/module/users/users.module.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/xml/xml.hpp"
#include "tests/fuzz/check.hpp"
#include "utils/validator/validator.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using platform::json::Escaping;
using platform::record::RecordTraits;

// Equality is judged on the encoded text, so T needs no comparison operator. The cost is that a
// field Encode leaves out, or writes the same for two different values, would not be noticed here.
template <class T>
void RoundTrip(const T& rec, Escaping escaping) {
    const std::string name(RecordTraits<T>::Name());
    const std::string out = platform::json::Encode(rec, escaping);
    boost::json::value v;
    if (platform::Err e = platform::json::Parse(out, v)) fuzz::Fail("written record is not JSON: " + e.Text(), out);
    T again;
    if (platform::Err e = platform::json::ReadValue(v, again, name)) fuzz::Fail("written record does not read back: " + e.Text(), out);
    const std::string twice = platform::json::Encode(again, escaping);
    fuzz::Check(twice == out, "record changed on the way through JSON", out + "\n  " + twice);
}

template <class T>
void Validate(const T& rec) {
    // An error must carry ValidationErrors with at least one entry, since the loop below would
    // pass over an empty list without testing a single translation.
    if (platform::Err e = utils::validator::Validate(rec)) {
        const auto* v = e.template As<utils::validator::ValidationErrors>();
        fuzz::Check(v != nullptr && !v->Errors.empty(), "validation failed without field errors");
        for (const auto& fe : v->Errors) {
            const std::string message = utils::validator::Trans.Translate(fe);
            fuzz::Check(!message.empty(), "empty validation message", fe.Namespace);
        }
        (void)e.Text();
    }
}

// Each reader gets a default-constructed record in its own scope, so a field set from one format
// cannot hide what the next reader leaves unset.
template <class T>
void ReadAll(std::string_view body) {
    const std::string_view name = RecordTraits<T>::Name();
    {
        T req;
        platform::Err err = platform::json::Read(body, req, name);
        if (err) (void)err.Text();
        // A failed read does not end the run: `req` keeps whatever it held when the error came,
        // and that record, perhaps half filled, must still validate and encode without trouble.
        Validate(req);
        RoundTrip(req, Escaping::Api);
        // The log escaping is tried on the JSON reader's record alone; the form and XML records go
        // through the API escaping only.
        RoundTrip(req, Escaping::Log);
    }
    {
        T req;
        (void)utils::validator::ReadNamedValues(platform::http::QueryPairs(body), req, "schema: ");
        Validate(req);
        RoundTrip(req, Escaping::Api);
    }
    {
        T req;
        std::vector<std::pair<std::string, std::string>> fields;
        // RootChildren returns an error that is true on failure, so fields are bound only from a
        // document read to its end. After a syntax error the record stays at its defaults and is
        // still validated and encoded.
        if (!platform::xml::RootChildren(body, fields)) {
            (void)utils::validator::ReadNamedValues(fields, req, "failed to unmarshal: ");
        }
        Validate(req);
        RoundTrip(req, Escaping::Api);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    // The same bytes go to every request type, so one corpus entry exercises different field sets.
    ReadAll<app::module::cities::CitiesCreateRequest>(body);
    ReadAll<app::module::cities::CitiesUpdateRequest>(body);
    ReadAll<app::module::articles::ArticlesCreateRequest>(body);
    ReadAll<app::module::articles::ArticlesUpdateRequest>(body);
    ReadAll<app::module::users::UsersCreateRequest>(body);
    return 0;
}

// The pieces the OpenAPI document's paths are written with, shared by the
// files that write them (openapi.cpp: the resources and the service;
// files.cpp: the article files).
#pragma once

#include "docs/openapi/openapi.hpp"
#include "docs/openapi/schemas.hpp"

#include <boost/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace docs::openapi {

namespace json = boost::json;

json::object QueryParameter(std::string_view name, json::object schema, std::string_view description);
json::object JsonContent(json::object schema);
json::object Answer(std::string_view description, json::object content);
json::object MessageAnswer(std::string_view description);
json::object StringSchema();
// An answer's header, and a header an operation reads.
json::object Header(std::string_view description);
json::object HeaderParameter(std::string_view name, std::string_view description);
json::object IdParameter(std::string_view description, json::object schema);

// An answer an operation gives: its status and the named answer.
struct Outcome {
    std::string_view status;
    std::string_view name;
};

// What one operation is: its answers and its protection.
struct Operation {
    std::string id;
    std::string tag;
    std::string summary;
    std::string description;
    bool write = false;
    std::vector<Outcome> errors;  // its named answers beyond `ok`
    json::object ok;              // the answer of success
    json::value body;             // the request body, or null
    json::array parameters;
    bool open = false;              // never protected (the liveness route)
    json::object more;              // answers of other kinds, by status (the viewer's)
    std::string ok_status = "200";  // the status of `ok`
};

// Writes operations: their ids and tags, protection, parameters, body and
// answers (the named answers each gives, and the sign-in answers of a
// protected one).
class Writer {
public:
    explicit Writer(const Options& o) : options_(o) {}

    const Options& Served() const { return options_; }
    json::object Write(Operation op) const;
    // A read's 200 and, with [caching] on, its tag, the If-None-Match it
    // takes and the 304 that answers it.
    void Conditional(Operation& op) const;
    // The named answers the operations give.
    json::object Responses() const;

private:
    Options options_;
};

// The upload and viewing of article files, the viewer's variants when
// images are served, and the resumable uploads when they are served.
void FilePaths(const Writer& w, json::object& paths);

}  // namespace docs::openapi

// The pieces the OpenAPI document is written with, shared by the files that
// write its paths (openapi.cpp, files.cpp).
#pragma once

#include "docs/openapi/openapi.hpp"

#include <boost/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace docs::openapi {

namespace json = boost::json;

json::object Ref(std::string_view kind, std::string_view name);
json::object SchemaRef(std::string_view name);
json::object QueryParameter(std::string_view name, json::object schema, std::string_view description);
json::object JsonContent(json::object schema);
json::object Answer(std::string_view description, json::object content);
json::object MessageAnswer(std::string_view description);
json::object IdParameter(std::string_view description, json::object schema);

// What one operation is: its answers beyond 200 and its protection.
struct Operation {
    std::string id;
    std::string tag;
    std::string summary;
    std::string description;
    bool write = false;
    std::vector<std::string_view> errors;  // statuses of kErrors
    json::object ok;                       // the 200 answer
    json::value body;                      // the request body, or null
    json::array parameters;
    bool open = false;  // never protected (the liveness route)
    std::string ok_status = "200";  // the status of `ok`
    json::object more;              // further answers, by status
};

// Writes operations: their ids and tags, protection, parameters, body and
// answers (the errors of kErrors each names, and the sign-in errors of a
// protected one).
class Writer {
public:
    explicit Writer(const Options& o) : options_(o) {}

    json::object Write(Operation op) const;

private:
    Options options_;
};

// The upload and viewing of article files, and the resumable uploads when
// they are served.
void FilePaths(const Writer& w, const Options& o, json::object& paths);

}  // namespace docs::openapi

// The OpenAPI 3.1 document of the service, served at "/openapi.json" when
// `[docs] openapi3 = true`: every route, the records each takes and answers
// in the envelope, the error answers with their statuses, the list
// parameters, and the bearer scheme when tokens are checked. It is written
// from the same description of the resources as the OpenAPI 2.0 document
// (docs/openapi/described.hpp), so that the two cannot drift apart.
#pragma once

#include "platform/http/ctx.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace docs::openapi {

struct Options {
    bool bearer = false;       // tokens are checked: the "bearer" scheme, 401 and 503 on protected operations
    bool protect_all = false;  // with `bearer`: every operation is protected; else the writes
    bool caching = false;      // validators are on: the reads' tags and 304, the viewer's ranges
    // [images] on: the viewer's variant parameters, from these lists.
    bool images = false;
    std::vector<int64_t> widths, qualities;
    // [uploads] resumable: the resumable routes, of uploads up to `max_upload` bytes.
    bool resumable = false;
    int64_t max_upload = 0;
};

// The document as compact JSON.
std::string Document(const Options& options);

// The handler of "/openapi.json": the document, built once.
platform::http::Handler Handler(const Options& options);

}  // namespace docs::openapi

// multipart/form-data bodies (RFC 7578).
#pragma once

#include "platform/core/error.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

struct FormFile {
    std::string field;     // the part's form name
    std::string filename;  // as the client wrote it
    std::vector<std::pair<std::string, std::string>> headers;  // the part's own headers, in order
    std::string_view content;                                  // points into the request body
    size_t Size() const { return content.size(); }
};

struct MultipartForm {
    std::vector<std::pair<std::string, std::string>> values;  // non-file parts, in order
    std::vector<FormFile> files;                               // file parts, in order

    std::vector<const FormFile*> Files(std::string_view field) const;
};

// The boundary of a multipart/form-data Content-Type, if it has one.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

// What one form may hold: more parts, or a part whose headers are longer,
// is refused with a 400 whatever else the body holds.
inline constexpr size_t kMaxFormParts = 1000;
inline constexpr size_t kMaxPartHeaderBytes = 8 * 1024;

// Splits a body into its parts. The form refers to `body`, which must outlive it.
Err ParseMultipart(std::string_view body, std::string_view boundary, MultipartForm& form);

// The parameters of a header value such as `form-data; name="files"; filename="a.txt"`.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view name);

}  // namespace platform::http

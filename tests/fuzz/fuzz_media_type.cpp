// Content-Type values: the media type that selects the body reader, the
// multipart boundary and header parameters.
//
// Properties: nothing crashes; the media type is lower case, has no
// parameters and no surrounding blanks; a boundary is never empty nor longer
// than 200 bytes, and is only found for multipart/form-data.
#include "platform/http/multipart.hpp"
#include "tests/fuzz/check.hpp"
#include "utils/validator/validator.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);

    const std::string media = utils::validator::MediaType(value);
    fuzz::Check(media.find(';') == std::string::npos, "parameters left in the media type", media);
    for (char c : media) fuzz::Check(!(c >= 'A' && c <= 'Z'), "upper case in the media type", media);
    if (!media.empty()) {
        fuzz::Check(media.front() != ' ' && media.front() != '\t' && media.back() != ' ' && media.back() != '\t',
                    "blanks around the media type", media);
    }

    const auto boundary = platform::http::MultipartBoundary(value);
    if (boundary) {
        fuzz::Check(!boundary->empty() && boundary->size() <= 200, "boundary of a bad length", *boundary);
        fuzz::Check(media == "multipart/form-data", "a boundary outside multipart/form-data", media);
    }
    for (const std::string_view name : {"boundary", "name", "filename", "charset"})
        (void)platform::http::HeaderParam(value, name);
    return 0;
}

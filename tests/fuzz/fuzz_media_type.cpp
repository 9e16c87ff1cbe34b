// Header values: as Content-Type, the media type that selects the body
// reader, the multipart boundary and header parameters; as Range, If-Range,
// If-None-Match and HTTP dates, what the viewer and the API's validators
// make of them.
//
// Properties: nothing crashes; the media type is lower case, has no
// parameters and no surrounding blanks; a boundary is never empty nor longer
// than 200 bytes, and is only found for multipart/form-data; a range is
// always within the representation, first before last.
#include "platform/http/conditional.hpp"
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

    for (const uint64_t length : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, UINT64_MAX}) {
        const platform::http::RangeAnswer r = platform::http::ReadRange(value, length);
        if (r.kind == platform::http::RangeKind::Single) {
            fuzz::Check(r.range.first <= r.range.last && r.range.last < length, "a range outside the representation",
                        platform::http::ContentRange(r.range, length));
        }
        (void)platform::http::IfRangeHolds(value, "\"tag\"", 784111777);
    }
    (void)platform::http::NoneMatch(value, "W/\"tag\"");
    if (const auto date = platform::http::ParseHttpDate(value))
        (void)platform::http::FormatHttpDate(*date);
    return 0;
}

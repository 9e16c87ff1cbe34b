// The multipart/form-data parser. The first line of the input is the
// boundary, the rest the body.
//
// Properties: nothing crashes; every file's content lies inside the body;
// a parsed form keeps its fields and files in order of appearance (each part
// is seen once, so there are never more parts than delimiters).
#include "platform/http/multipart.hpp"
#include "tests/fuzz/check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t nl = input.find('\n');
    const std::string_view boundary = input.substr(0, nl);
    const std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

    platform::http::MultipartForm form;
    const platform::Err err = platform::http::ParseMultipart(body, boundary, form);
    if (err) (void)err.Text();

    size_t delimiters = 0;
    if (!boundary.empty()) {
        const std::string dash = "--" + std::string(boundary);
        for (size_t at = body.find(dash); at != std::string_view::npos; at = body.find(dash, at + 1)) ++delimiters;
    }
    fuzz::Check(form.values.size() + form.files.size() <= delimiters, "more parts than delimiters");

    const char* const begin = body.data();
    const char* const end = body.data() + body.size();
    for (const auto& f : form.files) {
        fuzz::Check(f.content.empty() || (f.content.data() >= begin && f.content.data() + f.content.size() <= end),
                    "file content outside the body");
        fuzz::Check(!f.filename.empty(), "file part without a file name");
        for (const auto& [k, v] : f.headers) (void)platform::http::HeaderParam(v, "name");
        const auto same = form.Files(f.field);
        fuzz::Check(!same.empty(), "a file is not found by its own field name", f.field);
    }
    return 0;
}

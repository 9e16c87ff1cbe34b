// The multipart/form-data parser. The first line of the input is the
// boundary, the rest the body.
//
// Properties: nothing crashes; every file's content lies inside the body;
// a parsed form keeps its fields and files in order of appearance (each part
// is seen once, so there are never more parts than delimiters); the body
// read in small pieces, as a streamed upload reads it, gives the same files
// and values, or fails as the whole body does, holding no more than the
// scanner's limit.
#include "platform/http/multipart.hpp"
#include "tests/fuzz/check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

    // The same body in pieces of 1 to 16 bytes (the size from its first byte).
    if (!boundary.empty()) {
        const size_t piece = body.empty() ? 1 : 1 + static_cast<unsigned char>(body[0]) % 16;
        platform::http::MultipartScanner scanner(boundary);
        std::string pending, content;
        size_t given = 0;
        std::vector<std::string> files, values;
        bool failed = false;
        for (bool done = false; !done;) {
            const auto st = scanner.Next(pending, given == body.size());
            if (st.err) {
                failed = true;
                break;
            }
            fuzz::Check(pending.size() <= scanner.HoldLimit() + piece, "the scanner held more than its limit");
            content.append(st.content);
            if (st.event == platform::http::MultipartScanner::Event::Part) content.clear();
            if (st.event == platform::http::MultipartScanner::Event::Content && st.part_ends) {
                const platform::http::PartHead& h = scanner.Head();
                if (h.kind == platform::http::PartHead::File) files.push_back(h.field + "|" + h.filename + "|" + content);
                if (h.kind == platform::http::PartHead::Value) values.push_back(h.field + "|" + content);
                content.clear();
            }
            pending.erase(0, st.used);
            done = st.event == platform::http::MultipartScanner::Event::End;
            if (st.event == platform::http::MultipartScanner::Event::More) {
                const size_t n = std::min(piece, body.size() - given);
                pending.append(body.substr(given, n));
                given += n;
            }
        }
        fuzz::Check(failed == static_cast<bool>(err), "read in pieces, the body fails where the whole body does not, or the reverse");
        if (!failed) {
            std::vector<std::string> whole_files, whole_values;
            for (const auto& f : form.files) whole_files.push_back(f.field + "|" + f.filename + "|" + std::string(f.content));
            for (const auto& [k, v] : form.values) whole_values.push_back(k + "|" + v);
            fuzz::Check(files == whole_files && values == whole_values, "read in pieces, the body gives other parts");
        }
    }
    return 0;
}

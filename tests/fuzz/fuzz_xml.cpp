// XML documents: the reader behind XML request bodies and the object store's
// error replies.
//
// Properties: nothing crashes; no element is reported deeper than the limit;
// a failure names a byte offset inside the document; the fields read from a
// body, written out again, read back the same; the texts taken from an error
// reply carry no surrounding blanks.
#include "platform/core/text.hpp"
#include "platform/s3/client.hpp"
#include "platform/xml/xml.hpp"
#include "tests/fuzz/check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

void CheckError(const platform::Err& err, std::string_view doc) {
    if (!err) return;
    const std::string text = err.Text();
    constexpr std::string_view kPrefix = "XML syntax error on offset ";
    fuzz::Check(text.starts_with(kPrefix), "error text without its prefix", text);
    const size_t offset = std::stoull(text.substr(kPrefix.size()));
    fuzz::Check(offset <= doc.size(), "error offset past the end", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view doc(reinterpret_cast<const char*>(data), size);
    namespace xml = platform::xml;

    CheckError(xml::Read(doc, [](std::string_view, int depth, std::string_view) {
                   fuzz::Check(depth >= 0 && depth <= xml::kMaxDepth, "element deeper than the limit");
               }),
               doc);

    Fields fields;
    const platform::Err err = xml::RootChildren(doc, fields);
    CheckError(err, doc);
    if (!err) {
        std::string again = "<r>";
        for (const auto& [name, text] : fields) again += "<" + name + ">" + xml::Escape(text) + "</" + name + ">";
        again += "</r>";
        Fields back;
        const platform::Err e = xml::RootChildren(again, back);
        fuzz::Check(!e, "fields written out do not read back: " + e.Text(), again);
        fuzz::Check(back == fields, "fields changed on the way through XML", again);
    }

    const auto [code, message] = platform::s3::ParseErrorBody(doc);
    for (const std::string& s : {code, message})
        fuzz::Check(platform::TrimSpace(s) == s, "blanks around an error reply's text", s);
    return 0;
}

// multipart/form-data bodies: boundaries, parameters, part contents.
#include "platform/http/multipart.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

namespace http = platform::http;
using testing_support::FormBody;
using testing_support::FormPart;

namespace {

// The media type and the parameter name match in any letter case, and quotes are taken off, which
// lets a boundary hold a space or a colon. An absent or empty boundary, an unclosed quote and a
// type other than multipart/form-data all give nullopt rather than an empty string.
TEST(Multipart, Boundary) {
    struct Case {
        std::string_view content_type;
        std::optional<std::string> boundary;
    };
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data;BOUNDARY=abc", "abc"},
        {"multipart/form-data; boundary=\"a b:c\"", "a b:c"},
        {"multipart/form-data; charset=utf-8; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
         "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=\"abc", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.content_type));
        EXPECT_EQ(http::MultipartBoundary(c.content_type), c.boundary);
    }
}

TEST(Multipart, HeaderParameters) {
    struct Case {
        std::string_view value, name;
        std::optional<std::string> want;
    };
    // Inside quotes a semicolon does not end the value, and a backslash escapes a quote but is
    // kept before the letters of a Windows path. A filename* that can be decoded wins over
    // filename: in ISO-8859-1, %E9 is é and comes out as the UTF-8 bytes C3 A9. With the charset
    // koi8-r, or with broken escapes such as %zz and %2, the plain filename is used instead.
    const Case cases[] = {
        {"form-data; name=\"files\"; filename=\"a.txt\"", "filename", "a.txt"},
        {"form-data; name=files; filename=a.txt", "filename", "a.txt"},
        {"form-data; NAME=\"x\"", "name", "x"},
        {"form-data; name=\"files\"; filename=\"C:\\docs\\plan.pdf\"", "filename", "C:\\docs\\plan.pdf"},
        {"form-data; name=\"f\"; filename=\"say \\\"hi\\\".txt\"", "filename", "say \"hi\".txt"},
        {"form-data; name=\"f\"; filename=\"semi;colon.txt\"", "filename", "semi;colon.txt"},
        {"form-data; name=\"f\"; filename=\"a.txt\"; filename*=UTF-8''%C3%A9t%C3%A9.txt", "filename", "\xC3\xA9t\xC3\xA9.txt"},
        {"form-data; name=\"f\"; filename*=utf-8'en'a%20b.txt", "filename", "a b.txt"},
        {"form-data; name=\"f\"; filename*=iso-8859-1''caf%E9.txt", "filename", "caf\xC3\xA9.txt"},
        {"form-data; name=\"f\"; filename=\"plain.txt\"; filename*=koi8-r''x", "filename", "plain.txt"},
        {"form-data; name=\"f\"; filename=\"plain.txt\"; filename*=UTF-8''a%zz%2", "filename", "plain.txt"},
        {"form-data; name=\"f\"", "filename", std::nullopt},
        {"form-data; name=\"unterminated", "name", std::nullopt},
        {"form-data; =x", "name", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value));
        EXPECT_EQ(http::HeaderParam(c.value, c.name), c.want);
    }
}

TEST(Multipart, FilesAndValuesInOrder) {
    using namespace std::string_literals;
    // The s suffix keeps the leading zero byte, at which a plain C string would end. The content
    // holds two lines that start like the delimiter but go on differently, and ends in a lone CR,
    // which must survive because only the CRLF after it belongs to the next delimiter.
    const std::string binary = "\x00\x01\r\n--XyZ-not-a-delimiter\r\n--XyZZ\xFF\r"s;
    const std::string body =
        "preamble to ignore\r\n" +
        FormBody({{"title", "", "Hello"},
                  {"files", "photo.JPG", binary, "image/jpeg"},
                  {"other", "x.bin", "x", ""},
                  FormPart::Raw("content-disposition: form-data; name=\"files\"; filename=\"notes.txt\"", ""),
                  FormPart::Raw("Content-Disposition: form-data; name=\"files\"; filename=\"\"", "no file"),
                  FormPart::Raw("Content-Disposition: attachment; name=\"files\"; filename=\"skip\"", "z"),
                  FormPart::Raw("Content-Type: text/plain", "no disposition")},
                 "XyZ") +
        "epilogue";
    http::MultipartForm form;
    ASSERT_FALSE(http::ParseMultipart(body, "XyZ", form));
    const auto files = form.Files("files");
    // Two of the four parts named "files" count as files: photo.JPG and the empty notes.txt. The
    // one with an empty filename becomes a value, and the attachment is left out, as is the part
    // without a disposition.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]->filename, "photo.JPG");
    EXPECT_EQ(files[0]->content, binary);
    EXPECT_EQ(files[0]->Size(), binary.size());
    ASSERT_EQ(files[0]->headers.size(), 2u);
    // The extra parentheses keep the preprocessor from taking the commas inside the pair as
    // separators between macro arguments.
    EXPECT_EQ(files[0]->headers[1], (std::pair<std::string, std::string>{"Content-Type", "image/jpeg"}));
    EXPECT_EQ(files[1]->filename, "notes.txt");
    EXPECT_EQ(files[1]->Size(), 0u);
    EXPECT_EQ(form.Files("other").size(), 1u);
    ASSERT_EQ(form.values.size(), 2u);
    EXPECT_EQ(form.values[0], (std::pair<std::string, std::string>{"title", "Hello"}));
    EXPECT_EQ(form.values[1], (std::pair<std::string, std::string>{"files", "no file"}));
}

TEST(Multipart, LaxButSoundFraming) {
    // Bare LF line ends, blanks after a boundary, a folded header line.
    const std::string lf =
        "--b  \n"
        "Content-Disposition: form-data;\n name=\"files\"; filename=\"a.txt\"\n\n"
        "line1\nline2\n"
        "--b--\n";
    http::MultipartForm form;
    ASSERT_FALSE(http::ParseMultipart(lf, "b", form));
    ASSERT_EQ(form.files.size(), 1u);
    // The line end just before the closing delimiter belongs to the delimiter, so the content
    // stops at line2 while the inner LF stays.
    EXPECT_EQ(form.files[0].content, "line1\nline2");

    // Only a close delimiter: an empty form.
    http::MultipartForm empty;
    EXPECT_FALSE(http::ParseMultipart("--b--\r\n", "b", empty));
    EXPECT_TRUE(empty.files.empty());
    EXPECT_TRUE(empty.values.empty());
}

TEST(Multipart, MalformedBodies) {
    // Stops right after the one-byte content, without a line end, so that each case below supplies
    // its own ending.
    const std::string part = "Content-Disposition: form-data; name=\"a\"\r\n\r\nv";
    const std::string cases[] = {
        "",                                                  // nothing at all
        "no boundary here",                                  //
        "--XyZ\r\n" + part,                                  // no closing delimiter
        "--XyZ\r\n" + part + "\r\n--XyZ-",                   // cut inside the close
        "--XyZ\r\nContent-Disposition: form-data",           // headers never end
        "--XyZ\r\nno colon line\r\n\r\nv\r\n--XyZ--",        // header without a name
        "--XyZ\r\n: empty name\r\n\r\nv\r\n--XyZ--",         //
        "--XyZ\r\n folded first\r\n\r\nv\r\n--XyZ--",        // continuation of nothing
        "--XyZ\r\n" + part + "\r\n--XyZ junk\r\n",           // delimiter line with trailing text only
    };
    for (const auto& body : cases) {
        SCOPED_TRACE(body);
        http::MultipartForm form;
        platform::Err e = http::ParseMultipart(body, "XyZ", form);
        EXPECT_TRUE(e);
        // rfind() with position 0 tests for a prefix: each error text has to start with
        // "multipart: ".
        EXPECT_EQ(e.Text().rfind("multipart: ", 0), 0u) << e.Text();
    }
}

}  // namespace

namespace {

// The parts a body read in pieces of `piece` bytes gives, as the streamed
// form reads it: "field|filename|content" each, or the error's text.
std::vector<std::string> Streamed(std::string_view body, std::string_view boundary, size_t piece) {
    http::MultipartScanner scanner(boundary);
    std::string pending;
    size_t given = 0;
    std::vector<std::string> out;
    std::string content;
    while (true) {
        // True once the whole body has been handed over, which for an empty body is the very first
        // call. From then on a More event would add nothing and the loop would go round forever,
        // so it relies on the scanner answering the last piece with End or an error.
        const bool last = given == body.size();
        const auto st = scanner.Next(pending, last);
        if (st.err) return {"error: " + st.err.Text()};
        // A new piece is added only after More, when the used bytes have been erased. So pending
        // is at most what the scanner left unused plus one piece, and this bounds the unused rest
        // by HoldLimit().
        EXPECT_LE(pending.size(), scanner.HoldLimit() + piece) << "held more than the scanner's limit";
        content.append(st.content);
        if (st.event == http::MultipartScanner::Event::Content && st.part_ends) {
            const http::PartHead& h = scanner.Head();
            // A value has an empty filename and so gives "a||value", the same form Whole() builds.
            if (h.kind != http::PartHead::Skip) out.push_back(h.field + "|" + h.filename + "|" + content);
            content.clear();
        }
        if (st.event == http::MultipartScanner::Event::Part) content.clear();
        // Comes after st.content and the part's head have been copied, so it does not matter
        // whether they point into pending.
        pending.erase(0, st.used);
        if (st.event == http::MultipartScanner::Event::End) return out;
        if (st.event == http::MultipartScanner::Event::More) {
            const size_t n = std::min(piece, body.size() - given);
            pending.append(body.substr(given, n));
            given += n;
        }
    }
}

// Gives the parts of a body parsed in one go, in the format of Streamed(). The form keeps values
// and files in two lists, so their common order is worked out again from their positions in the
// body.
std::vector<std::string> Whole(std::string_view body, std::string_view boundary) {
    http::MultipartForm form;
    if (platform::Err e = http::ParseMultipart(body, boundary, form)) return {"error: " + e.Text()};
    // Values and files in the order of the body: the scanner's order.
    std::vector<std::string> out;
    size_t v = 0, f = 0;
    for (size_t at = 0; v < form.values.size() || f < form.files.size();) {
        // The subtraction needs a file's content to be a view into body. A value is located by its
        // quoted name instead, searched from at onwards, so a value must not share its name with a
        // file before it: the search would stop at that file's header. SIZE_MAX stands for a list
        // that is used up, so the other list is taken.
        const size_t next_file = f < form.files.size() ? static_cast<size_t>(form.files[f].content.data() - body.data()) : SIZE_MAX;
        const size_t next_value = v < form.values.size() ? body.find("name=\"" + form.values[v].first + "\"", at) : SIZE_MAX;
        if (next_value < next_file) {
            out.push_back(form.values[v].first + "||" + form.values[v].second);
            // Steps past this match, so that a second value of the same name finds its own header.
            at = next_value + 1;
            ++v;
        } else {
            out.push_back(form.files[f].field + "|" + form.files[f].filename + "|" + std::string(form.files[f].content));
            at = next_file;
            ++f;
        }
    }
    return out;
}

}  // namespace

// Pieces of one byte cut delimiters, headers and line ends at each possible place. In the last
// body 5000 CRs, each a possible start of the CRLF before a delimiter, exceed even the largest
// piece and so test the hold limit as well.
TEST(Multipart, ReadInPiecesItGivesWhatTheWholeBodyGives) {
    const std::string part = "Content-Disposition: form-data; name=\"a\"\r\n\r\nv";
    const std::string bodies[] = {
        "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--XyZ  \r\n"
        "Content-Disposition: form-data; name=\"files\"; filename=\"f.txt\"\r\n\r\n--XyZ- not yet\r\n--XyZ x\r\n\r\n--XyZ--\r\n",
        "--XyZ\nContent-Disposition: form-data;\n name=\"files\"; filename=\"a.txt\"\n\nline1\nline2\n--XyZ--\n",
        "--XyZ--\r\n",
        "",
        "no boundary here",
        "--XyZ\r\n" + part,
        "--XyZ\r\n" + part + "\r\n--XyZ-",
        "--XyZ\r\nContent-Disposition: form-data",
        "--XyZ\r\nno colon line\r\n\r\nv\r\n--XyZ--",
        "--XyZ\r\n" + part + "\r\n--XyZ junk\r\n",
        "--XyZ\r\nContent-Disposition: form-data; name=\"big\"; filename=\"b\"\r\n\r\n" + std::string(5000, '\r') + "\r\n--XyZ--",
    };
    for (const std::string& body : bodies) {
        for (size_t piece : {1, 2, 3, 7, 64, 4096}) {
            SCOPED_TRACE(body.substr(0, 60) + " in pieces of " + std::to_string(piece));
            const auto whole = Whole(body, "XyZ");
            const auto streamed = Streamed(body, "XyZ", piece);
            // For a malformed body both ways have to fail, but their error texts may differ. The
            // empty() test guards whole[0], since a body with only a close delimiter gives no
            // parts at all.
            if (!whole.empty() && whole[0].rfind("error: ", 0) == 0) {
                ASSERT_FALSE(streamed.empty());
                EXPECT_EQ(streamed[0].rfind("error: ", 0), 0u) << streamed[0];
            } else {
                EXPECT_EQ(streamed, whole);
            }
        }
    }
}

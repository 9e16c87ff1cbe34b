/*
 * Reads a multipart/form-data body in one forward pass and sorts its parts into plain values and
 * files. MultipartBoundary takes the boundary from the Content-Type, and ParseMultipart hands it
 * with the body to a MultipartReader, which alternates between part headers and content while one
 * position moves ahead. HeaderParam serves both the Content-Type and each part's
 * Content-Disposition. File contents stay views into the body, while values are copied.
 */
#include "platform/http/multipart.hpp"

#include "platform/core/text.hpp"
#include "platform/http/error.hpp"

#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <cctype>

namespace platform::http {

namespace {

using platform::EqualFold;
using platform::Lower;
using platform::Trim;

// The cast matters: std::isalnum is undefined for a negative char, which a non-ASCII byte can be.
bool IsTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 2045 tspecials.
bool IsTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// Parses `;name=value` parameters after the first element of a header value.
// Calls f(lower-case name, decoded value) for each; false on a syntax error.
template <class F>
bool ForEachHeaderParam(std::string_view value, F&& f) {
    // What stands before the first semicolon is not looked at here; callers that care about it
    // compare it themselves.
    const size_t semi = value.find(';');
    if (semi == std::string_view::npos) return true;
    std::string_view rest = value.substr(semi);
    while (true) {
        rest = Trim(rest);
        if (rest.empty()) return true;
        if (rest.front() != ';') return false;
        rest.remove_prefix(1);
        rest = Trim(rest);
        // A trailing semicolon is accepted, so "form-data; name=a;" reads like the same text
        // without it.
        if (rest.empty()) return true;
        size_t i = 0;
        while (i < rest.size() && IsTokenChar(rest[i])) ++i;
        if (i == 0) return false;
        const std::string name = Lower(rest.substr(0, i));
        rest.remove_prefix(i);
        rest = Trim(rest);
        if (rest.empty() || rest.front() != '=') return false;
        rest.remove_prefix(1);
        rest = Trim(rest);
        std::string v;
        if (!rest.empty() && rest.front() == '"') {
            size_t k = 1;
            bool closed = false;
            while (k < rest.size()) {
                const char c = rest[k];
                // A backslash escapes only a special character: browsers send
                // Windows paths (C:\docs\plan.pdf) unescaped.
                if (c == '\\' && k + 1 < rest.size() && IsTSpecial(rest[k + 1])) {
                    v.push_back(rest[k + 1]);
                    k += 2;
                    continue;
                }
                if (c == '"') {
                    closed = true;
                    ++k;
                    break;
                }
                v.push_back(c);
                ++k;
            }
            // A quoted value that never closes fails the whole header, though f may already have
            // been called for earlier parameters; callers must drop those results on false.
            if (!closed) return false;
            rest.remove_prefix(k);
        } else {
            // An unquoted value stops at a blank as well as at a semicolon. In "name=a b" the
            // value is "a", and the next round fails because "b" does not start with a semicolon.
            size_t k = 0;
            while (k < rest.size() && rest[k] != ';' && rest[k] != ' ' && rest[k] != '\t') ++k;
            v.assign(rest.substr(0, k));
            rest.remove_prefix(k);
        }
        f(name, std::move(v));
    }
}

// RFC 5987 extended value: charset'language'percent-encoded.
std::optional<std::string> DecodeExtValue(std::string_view v) {
    // For "UTF-8''%e2%82%ac" the charset is "utf-8", the language between the quotes is empty and
    // the rest decodes to the three bytes of the euro sign. The language is skipped whatever it
    // holds.
    const size_t q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    const size_t q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    const std::string charset = Lower(v.substr(0, q1));
    const bool latin1 = charset == "iso-8859-1";
    if (charset != "utf-8" && charset != "us-ascii" && !latin1) return std::nullopt;
    const auto encoded = boost::urls::make_pct_string_view(v.substr(q2 + 1));
    if (!encoded) return std::nullopt;
    std::string out = encoded->decode();
    if (latin1) {
        std::string utf8;
        for (unsigned char c : out) {
            if (c < 0x80) {
                utf8.push_back(static_cast<char>(c));
            } else {
                // Latin-1 bytes equal their code points, so two UTF-8 bytes are enough for the
                // upper half: 0xE9 becomes 0xC3 0xA9.
                utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
                utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        return utf8;
    }
    return out;
}

}  // namespace

// The pointers lead into `files` and stay good only while that vector is neither changed nor
// destroyed. Several files under one field come back in body order.
std::vector<const FormFile*> MultipartForm::Files(std::string_view field) const {
    std::vector<const FormFile*> out;
    for (const auto& f : files)
        if (f.field == field) out.push_back(&f);
    return out;
}

std::optional<std::string> HeaderParam(std::string_view value, std::string_view name) {
    std::optional<std::string> plain, extended;
    const std::string want = Lower(name);
    // The first plain value of a name wins over later duplicates. An extended value that does not
    // decode leaves `extended` empty, so a later one may still fill it, and otherwise the plain
    // value is the answer.
    const bool ok = ForEachHeaderParam(value, [&](const std::string& n, std::string v) {
        if (n == want && !plain) plain = std::move(v);
        else if (n == want + "*" && !extended) extended = DecodeExtValue(v);
    });
    if (!ok) return std::nullopt;
    return extended ? extended : plain;
}

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
    const size_t semi = content_type.find(';');
    const std::string media = Lower(Trim(content_type.substr(0, semi)));
    if (media != "multipart/form-data") return std::nullopt;
    auto b = HeaderParam(content_type, "boundary");
    if (!b || b->empty() || b->size() > 200) return std::nullopt;
    return b;
}

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One pass over a whole multipart body. Lines end in CRLF or, from lax
// senders, LF: the first delimiter line decides.
class MultipartReader {
public:
    // The leading dashes belong to every delimiter but not to the boundary parameter, so they are
    // added here once.
    MultipartReader(std::string_view body, std::string_view boundary) : body_(body), dash_("--" + std::string(boundary)) {}

    // At the top of each round pos_ stands right after a delimiter's boundary text;
    // FindFirstDelimiter and ReadContent both leave it there. On an error the parts read so far
    // remain in the form. What follows the close delimiter is not read.
    Err Read(MultipartForm& form) {
        if (Err e = FindFirstDelimiter()) return e;
        // Built only now because FindFirstDelimiter may have changed nl_ to a bare LF.
        delimiter_ = std::string(nl_) + dash_;
        for (size_t parts = 0;; ++parts) {
            // After a delimiter: "--" closes the body, otherwise the line ends.
            if (body_.substr(pos_, 2) == "--") return {};
            // Tested after the close delimiter, so a body of exactly 1000 parts passes and the
            // start of one more is refused.
            if (parts == kMaxFormParts) return HttpError(400, "multipart: more than 1000 parts");
            const size_t eol = LineEndAfter(pos_);
            if (eol == std::string_view::npos) return MakeError("multipart: NextPart: malformed boundary line");
            pos_ = eol + nl_.size();
            Headers headers;
            if (Err e = ReadHeaders(headers)) return e;
            std::string_view content;
            if (Err e = ReadContent(content)) return e;
            AddPart(form, std::move(headers), content);
        }
    }

private:
    // A delimiter line: the dashed boundary, then "--" (the close delimiter)
    // or optional blanks and the line end. Anything else after the boundary
    // text is part of the content. Returns where the line end starts.
    size_t LineEndAfter(size_t at) const {
        if (body_.substr(at, 2) == "--") return at;  // close delimiter
        while (at < body_.size() && (body_[at] == ' ' || body_[at] == '\t')) ++at;
        if (body_.substr(at, nl_.size()) == nl_) return at;
        return std::string_view::npos;
    }

    // The first delimiter stands at the very start or after a preamble; its
    // line end sets the line ends of the body.
    Err FindFirstDelimiter() {
        for (size_t at = 0; at <= body_.size();) {
            const size_t d = body_.find(dash_, at);
            if (d == std::string_view::npos) break;
            // The boundary text counts only at the start of a line; in the middle of a preamble
            // line it is passed over.
            if (d == 0 || body_[d - 1] == '\n') {
                size_t e = d + dash_.size();
                while (e < body_.size() && (body_[e] == ' ' || body_[e] == '\t')) ++e;
                if (body_.substr(d + dash_.size(), 2) == "--" || body_.substr(e, 2) == "\r\n" || body_.substr(e, 1) == "\n") {
                    if (body_.substr(e, 1) == "\n") nl_ = "\n";
                    pos_ = d + dash_.size();
                    return {};
                }
            }
            at = d + 1;
        }
        return MakeError("multipart: NextPart: EOF");
    }

    // Part headers, up to an empty line; a line starting with a blank
    // continues the header before it.
    Err ReadHeaders(Headers& headers) {
        // The limit covers all header lines of the part together, counted from here, so many short
        // lines reach it as surely as one long line.
        const size_t start = pos_;
        while (true) {
            const size_t end = body_.find(nl_, pos_);
            // `end` is npos when no line end is left; the remaining body then counts as header,
            // and a long unfinished header gets the 400 before the error for a cut-off body.
            if (std::min(end, body_.size()) - start > kMaxPartHeaderBytes)
                return HttpError(400, "multipart: part headers longer than 8192 bytes");
            if (end == std::string_view::npos) return MakeError("multipart: NextPart: unexpected EOF in part headers");
            std::string_view line = body_.substr(pos_, end - pos_);
            pos_ = end + nl_.size();
            // In a body with LF line ends a single header line may still end in CRLF; without this
            // the blank line "\r" would not end the headers.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty()) return {};
            if (line.front() == ' ' || line.front() == '\t') {
                if (headers.empty())
                    return MakeError("multipart: NextPart: malformed MIME header initial line: " + std::string(line.substr(0, 64)));
                headers.back().second += " " + std::string(Trim(line));
                continue;
            }
            const size_t colon = line.find(':');
            // A line without a colon yields an empty name and fails the next check, so `colon + 1`
            // below is computed only from a real position.
            const std::string_view name = colon == std::string_view::npos ? std::string_view() : Trim(line.substr(0, colon));
            if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar))
                return MakeError("multipart: NextPart: malformed MIME header line: " + std::string(line.substr(0, 64)));
            headers.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
        }
    }

    // The content runs to the next real delimiter.
    Err ReadContent(std::string_view& content) {
        for (size_t at = pos_;;) {
            const size_t d = body_.find(delimiter_, at);
            if (d == std::string_view::npos) return MakeError("multipart: NextPart: EOF");
            // With the boundary "abc", a content line "--abcd" also matches the search, but no
            // line end follows the boundary text, so it stays content and the search goes on.
            if (LineEndAfter(d + delimiter_.size()) != std::string_view::npos) {
                // The line end before the boundary belongs to the delimiter: "hi\r\n--abc" gives
                // "hi". A delimiter found right at pos_ gives empty content.
                content = body_.substr(pos_, d - pos_);
                pos_ = d + delimiter_.size();
                return {};
            }
            at = d + 1;
        }
    }

    // A form-data part with a name is a value, or a file when it has a
    // file name; other parts are skipped.
    static void AddPart(MultipartForm& form, Headers headers, std::string_view content) {
        std::string_view disposition;
        for (const auto& [k, v] : headers) {
            if (EqualFold(k, "content-disposition")) {
                disposition = v;
                break;
            }
        }
        // A part without the header leaves `disposition` empty and is skipped here too.
        if (Lower(Trim(disposition.substr(0, disposition.find(';')))) != "form-data") return;
        auto name = HeaderParam(disposition, "name");
        if (!name) return;
        auto filename = HeaderParam(disposition, "filename");
        if (filename && !filename->empty()) {
            // `disposition` points into a string of `headers`, so name and filename are read out
            // as copies before the headers are moved away.
            form.files.push_back(FormFile{*name, *filename, std::move(headers), content});
        } else {
            // An empty filename also leads here, so such a part becomes a value under its name.
            form.values.emplace_back(*name, std::string(content));
        }
    }

    std::string_view body_;
    std::string dash_;
    std::string_view nl_ = "\r\n";
    std::string delimiter_;
    // Only moves forward; each reading step starts where the one before it stopped.
    size_t pos_ = 0;
};

}  // namespace

Err ParseMultipart(std::string_view body, std::string_view boundary, MultipartForm& form) {
    // With an empty boundary, lines starting with two dashes could pass for delimiters.
    if (boundary.empty()) return MakeError("multipart: boundary is empty");
    return MultipartReader(body, boundary).Read(form);
}

}  // namespace platform::http

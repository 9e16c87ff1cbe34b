#include "platform/http/multipart.hpp"

#include "platform/core/text.hpp"
#include "platform/http/error.hpp"

#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <cctype>

namespace platform::http {

namespace {

using platform::Lower;
using platform::Trim;

bool IsTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 2045 tspecials.
bool IsTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// Parses `;name=value` parameters after the first element of a header value.
// Calls f(lower-case name, decoded value) for each; false on a syntax error.
template <class F>
bool ForEachParam(std::string_view value, F&& f) {
    const size_t semi = value.find(';');
    if (semi == std::string_view::npos) return true;
    std::string_view rest = value.substr(semi);
    while (true) {
        rest = Trim(rest);
        if (rest.empty()) return true;
        if (rest.front() != ';') return false;
        rest.remove_prefix(1);
        rest = Trim(rest);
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
            if (!closed) return false;
            rest.remove_prefix(k);
        } else {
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
                utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
                utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        return utf8;
    }
    return out;
}

}  // namespace

std::vector<const FormFile*> MultipartForm::Files(std::string_view field) const {
    std::vector<const FormFile*> out;
    for (const auto& f : files)
        if (f.field == field) out.push_back(&f);
    return out;
}

std::optional<std::string> HeaderParam(std::string_view value, std::string_view name) {
    std::optional<std::string> plain, extended;
    const std::string want = Lower(name);
    const bool ok = ForEachParam(value, [&](const std::string& n, std::string v) {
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

Err ParseMultipart(std::string_view body, std::string_view boundary, MultipartForm& form) {
    if (boundary.empty()) return MakeError("multipart: boundary is empty");
    const std::string dash = "--" + std::string(boundary);

    // A delimiter line: the dashed boundary, then "--" (the close delimiter)
    // or optional blanks and the line end. Anything else after the boundary
    // text is part of the content.
    auto line_end_after = [&](size_t at, std::string_view nl) -> size_t {
        if (body.substr(at, 2) == "--") return at;  // close delimiter
        while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
        if (body.substr(at, nl.size()) == nl) return at;
        return std::string_view::npos;
    };

    // The first delimiter stands at the very start or after a preamble; its
    // line end decides whether lines end in CRLF or, from lax senders, LF.
    size_t pos = std::string_view::npos;
    std::string_view nl = "\r\n";
    for (size_t at = 0; at <= body.size();) {
        const size_t d = body.find(dash, at);
        if (d == std::string_view::npos) break;
        if (d == 0 || body[d - 1] == '\n') {
            size_t e = d + dash.size();
            while (e < body.size() && (body[e] == ' ' || body[e] == '\t')) ++e;
            if (body.substr(d + dash.size(), 2) == "--" || body.substr(e, 2) == "\r\n") {
                pos = d + dash.size();
                break;
            }
            if (body.substr(e, 1) == "\n") {
                pos = d + dash.size();
                nl = "\n";
                break;
            }
        }
        at = d + 1;
    }
    if (pos == std::string_view::npos) return MakeError("multipart: NextPart: EOF");
    const std::string delimiter = std::string(nl) + dash;

    for (size_t parts = 0;; ++parts) {
        // After a delimiter: "--" closes the body, otherwise the line ends.
        if (body.substr(pos, 2) == "--") return {};
        if (parts == kMaxFormParts) return HttpError(400, "multipart: more than 1000 parts");
        const size_t eol = line_end_after(pos, nl);
        if (eol == std::string_view::npos) return MakeError("multipart: NextPart: malformed boundary line");
        pos = eol + nl.size();

        // Part headers, up to an empty line; a line starting with a blank
        // continues the header before it.
        std::vector<std::pair<std::string, std::string>> headers;
        const size_t headers_start = pos;
        while (true) {
            const size_t end = body.find(nl, pos);
            if (std::min(end, body.size()) - headers_start > kMaxPartHeaderBytes)
                return HttpError(400, "multipart: part headers longer than 8192 bytes");
            if (end == std::string_view::npos) return MakeError("multipart: NextPart: unexpected EOF in part headers");
            std::string_view line = body.substr(pos, end - pos);
            pos = end + nl.size();
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty()) break;
            if (line.front() == ' ' || line.front() == '\t') {
                if (headers.empty())
                    return MakeError("multipart: NextPart: malformed MIME header initial line: " +
                                     std::string(line.substr(0, 64)));
                headers.back().second += " " + std::string(Trim(line));
                continue;
            }
            const size_t colon = line.find(':');
            const std::string_view name = colon == std::string_view::npos ? std::string_view() : Trim(line.substr(0, colon));
            bool token = !name.empty();
            for (char c : name) token = token && IsTokenChar(c);
            if (!token)
                return MakeError("multipart: NextPart: malformed MIME header line: " + std::string(line.substr(0, 64)));
            headers.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
        }

        // The content runs to the next real delimiter.
        size_t end = std::string_view::npos;
        for (size_t at = pos;;) {
            const size_t d = body.find(delimiter, at);
            if (d == std::string_view::npos) break;
            if (line_end_after(d + delimiter.size(), nl) != std::string_view::npos) {
                end = d;
                break;
            }
            at = d + 1;
        }
        if (end == std::string_view::npos) return MakeError("multipart: NextPart: EOF");
        const std::string_view content = body.substr(pos, end - pos);
        pos = end + delimiter.size();

        std::string_view disposition;
        for (const auto& [k, v] : headers) {
            if (Lower(k) == "content-disposition") {
                disposition = v;
                break;
            }
        }
        const std::string kind = Lower(Trim(disposition.substr(0, disposition.find(';'))));
        if (kind != "form-data") continue;  // not a form field
        auto name = HeaderParam(disposition, "name");
        if (!name) continue;
        auto filename = HeaderParam(disposition, "filename");
        if (filename && !filename->empty()) {
            form.files.push_back(FormFile{*name, *filename, std::move(headers), content});
        } else {
            form.values.emplace_back(*name, std::string(content));
        }
    }
}

}  // namespace platform::http

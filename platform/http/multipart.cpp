/*
 * Splits multipart bodies into parts and reads the header syntax that describes them. The scanner
 * is a state machine working on views: its caller passes the bytes not used yet, skips `used` of
 * them after a step, and brings a longer input when told More. It goes from the preamble to a
 * delimiter line, then through headers and content back to a delimiter line, until the closing
 * one. The line end found at the first delimiter holds for the rest of the body. ParseMultipart
 * drives the same scanner over a body held whole.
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

bool IsTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 2045 tspecials.
bool IsTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// Parses `;name=value` parameters after the first element of a header value.
// Calls f(lower-case name, decoded value) for each; false on a syntax error.
template <class F>
bool ForEachHeaderParam(std::string_view value, F&& f) {
    // The first element is skipped unread, so a value without parameters succeeds with no call of
    // f.
    const size_t semi = value.find(';');
    if (semi == std::string_view::npos) return true;
    std::string_view rest = value.substr(semi);
    while (true) {
        rest = Trim(rest);
        if (rest.empty()) return true;
        if (rest.front() != ';') return false;
        rest.remove_prefix(1);
        rest = Trim(rest);
        // A semicolon with nothing after it is accepted.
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
            // A bare value ends at a semicolon or blank and may be empty. Anything but a semicolon
            // after the blanks fails on the next turn, so `a=b c` is a syntax error, though f has
            // already been called for a.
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
    // In `UTF-8'en'%C3%A9` the quotes stand at 5 and 8: the charset lies before the first, the
    // language between them is ignored, and the rest decodes to the bytes C3 A9.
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
                // A Latin-1 byte is its own code point, so two UTF-8 bytes always suffice: E9
                // gives C0|3 = C3 and 80|29 = A9.
                utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
                utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        return utf8;
    }
    return out;
}

}  // namespace

// The pointers lead into `files` and last only until that vector is changed; the field name is
// compared with its case.
std::vector<const FormFile*> MultipartForm::Files(std::string_view field) const {
    std::vector<const FormFile*> out;
    for (const auto& f : files)
        if (f.field == field) out.push_back(&f);
    return out;
}

std::optional<std::string> HeaderParam(std::string_view value, std::string_view name) {
    std::optional<std::string> plain, extended;
    const std::string want = Lower(name);
    // The first plain value wins. An extended one that does not decode leaves `extended` empty, so
    // the plain one still serves; one that decodes is preferred wherever it stands. A syntax error
    // anywhere discards what was already found.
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
    // The bound matters beyond this check: the boundary's length goes into the scanner's delimiter
    // and twice into HoldLimit.
    if (!b || b->empty() || b->size() > 200) return std::nullopt;
    return b;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

// Part headers, a block of lines each ending in `nl` (the last one empty);
// a line starting with a blank continues the header before it.
Err ReadHeaders(std::string_view block, std::string_view nl, Headers& headers) {
    // The loop ends only at an empty line or an error, so the block must contain its closing empty
    // line. The scanner's Headers state calls this only once it has found that line.
    for (size_t pos = 0;;) {
        const size_t end = block.find(nl, pos);
        std::string_view line = block.substr(pos, end - pos);
        pos = end + nl.size();
        // With bare LF as the line end, a line may still carry a CR.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return {};
        if (line.front() == ' ' || line.front() == '\t') {
            if (headers.empty())
                return MakeError("multipart: NextPart: malformed MIME header initial line: " + std::string(line.substr(0, 64)));
            headers.back().second += " " + std::string(Trim(line));
            continue;
        }
        const size_t colon = line.find(':');
        // A missing colon gives an empty name and so the error below; without that, colon + 1
        // would wrap to 0 and take the whole line as the value.
        const std::string_view name = colon == std::string_view::npos ? std::string_view() : Trim(line.substr(0, colon));
        if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar))
            return MakeError("multipart: NextPart: malformed MIME header line: " + std::string(line.substr(0, 64)));
        headers.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
    }
}

// A form-data part with a name is a value, or a file when it has a file
// name; other parts are skipped.
void ReadDisposition(PartHead& head) {
    std::string_view disposition;
    for (const auto& [k, v] : head.headers) {
        if (EqualFold(k, "content-disposition")) {
            disposition = v;
            break;
        }
    }
    // Set before the early returns, so a part of another type, without a name or with malformed
    // parameters stays skipped.
    head.kind = PartHead::Skip;
    if (Lower(Trim(disposition.substr(0, disposition.find(';')))) != "form-data") return;
    auto name = HeaderParam(disposition, "name");
    if (!name) return;
    head.field = std::move(*name);
    auto filename = HeaderParam(disposition, "filename");
    // An empty file name makes the part a plain value.
    if (filename && !filename->empty()) {
        head.kind = PartHead::File;
        head.filename = std::move(*filename);
    } else {
        head.kind = PartHead::Value;
    }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

MultipartScanner::MultipartScanner(std::string_view boundary) : dash_("--" + std::string(boundary)) {}

size_t MultipartScanner::HoldLimit() const { return kMaxPartHeaderBytes + 2 * dash_.size() + 8; }

// Whether what follows a delimiter at `at` ends its line: the close
// delimiter's "--", or blanks and the line end. Undecided while the input
// stops before it tells.
MultipartScanner::LineEnd MultipartScanner::EndsLine(std::string_view in, size_t at, bool last) const {
    if (in.substr(at, 2) == "--") return {Verdict::Yes, at};
    // One byte is not enough: "-" may become "--", and CR may become CRLF.
    if (!last && in.size() - std::min(at, in.size()) < 2) return {Verdict::Undecided, at};
    size_t b = at;
    while (b < in.size() && IsBlank(in[b])) ++b;
    if (in.substr(b, nl_.size()) == nl_) return {Verdict::Yes, b};
    // Blanks up to the end of the input, or a lone CR after them, may still become a line end.
    // Past HoldLimit the answer is No, so endless padding cannot make the caller hold ever more.
    if (!last && (b == in.size() || (b + 1 == in.size() && nl_.size() == 2 && in[b] == '\r')))
        return {in.size() - at > HoldLimit() ? Verdict::No : Verdict::Undecided, b};
    return {Verdict::No, b};
}

MultipartScanner::Step MultipartScanner::Next(std::string_view in, bool last) {
    Step st;
    switch (state_) {
        case State::Preamble: {
            // The first delimiter stands at the very start or after a
            // preamble; its line end sets the line ends of the body.
            size_t keep = std::string_view::npos;  // an undecided delimiter starts here
            for (size_t at = 0;;) {
                const size_t d = in.find(dash_, at);
                if (d == std::string_view::npos) break;
                // At the front of the input the byte before is already gone; line_start_ remembers
                // whether it ended a line.
                if (d == 0 ? line_start_ : in[d - 1] == '\n') {
                    const size_t after = d + dash_.size();
                    size_t e = after;
                    while (e < in.size() && IsBlank(in[e])) ++e;
                    // The line cannot be judged with fewer than two bytes after the blanks, so the
                    // delimiter is kept for the next call, as long as no more than HoldLimit is
                    // held.
                    if (!last && e + 2 > in.size() && in.size() - d <= HoldLimit()) {
                        keep = d;
                        break;
                    }
                    if (in.substr(after, 2) == "--" || in.substr(e, 2) == "\r\n" || in.substr(e, 1) == "\n") {
                        if (in.substr(after, 2) != "--" && in.substr(e, 1) == "\n") nl_ = "\n";
                        // The line end before a delimiter belongs to the delimiter, which keeps it
                        // out of the part's content.
                        delimiter_ = nl_ + dash_;
                        state_ = State::AfterDelimiter;
                        // Goes on right after the boundary, not after the blanks: the next state
                        // reads the rest of the line itself.
                        return Next(in, last, after);
                    }
                }
                at = d + 1;
            }
            if (last) return Fail(MakeError("multipart: NextPart: EOF"));
            // The preamble goes, but for what may begin a delimiter.
            st.used = keep != std::string_view::npos ? keep : in.size() > dash_.size() ? in.size() - dash_.size() : 0;
            // With a dash_ of 5 bytes and 12 bytes of input, 7 go and 5 stay, enough for any
            // delimiter cut short by the end. The last dropped byte decides whether the next input
            // starts a line.
            if (st.used > 0) line_start_ = in[st.used - 1] == '\n';
            return st;
        }
        case State::AfterDelimiter: {
            // "--" closes the body, otherwise the line ends.
            if (in.substr(0, 2) == "--") {
                state_ = State::Done;
                st.event = Event::End;
                st.used = 2;
                return st;
            }
            if (!last && in.size() < 2) return st;
            // The closing "--" is tested first, so a form with exactly the permitted number of
            // parts still ends well.
            if (parts_ == kMaxFormParts) return Fail(HttpError(400, "multipart: more than 1000 parts"));
            const LineEnd eol = EndsLine(in, 0, last);
            if (eol.verdict == Verdict::Undecided) return st;
            if (eol.verdict == Verdict::No) return Fail(MakeError("multipart: NextPart: malformed boundary line"));
            ++parts_;
            state_ = State::Headers;
            st.used = eol.at + nl_.size();
            return Next(in, last, st.used);
        }
        case State::Headers: {
            // The whole block up to its empty line, at most kMaxPartHeaderBytes.
            for (size_t pos = 0;;) {
                // Nothing is used until the block is complete, so each call searches it again from
                // its start.
                const size_t end = in.find(nl_, pos);
                // Without a line end `end` is npos and the minimum is the input's size, so a
                // header line that never ends is refused too.
                if (std::min(end, in.size()) > kMaxPartHeaderBytes)
                    return Fail(HttpError(400, "multipart: part headers longer than 8192 bytes"));
                if (end == std::string_view::npos) {
                    if (last) return Fail(MakeError("multipart: NextPart: unexpected EOF in part headers"));
                    return st;
                }
                std::string_view line = in.substr(pos, end - pos);
                pos = end + nl_.size();
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (!line.empty()) continue;
                // A fresh head for each part: callers may move strings out of the last one, but
                // must do so before the next part is read.
                head_ = PartHead{};
                if (Err e = ReadHeaders(in.substr(0, pos), nl_, head_.headers)) return Fail(e);
                ReadDisposition(head_);
                state_ = State::Content;
                st.event = Event::Part;
                st.used = pos;
                return st;
            }
        }
        case State::Content: {
            // The content runs to the next real delimiter; bytes that cannot
            // be the start of one go at once.
            for (size_t at = 0;;) {
                const size_t d = in.find(delimiter_, at);
                if (d == std::string_view::npos) break;
                const LineEnd end = EndsLine(in, d + delimiter_.size(), last);
                if (end.verdict == Verdict::Yes) {
                    // With dash_ "--B", the input "abc", CRLF, "--B", CRLF gives the content "abc"
                    // and uses 8 bytes, leaving the last CRLF to AfterDelimiter. The event comes
                    // even when the content is empty, so the part's end is always told.
                    st.event = Event::Content;
                    st.content = in.substr(0, d);
                    st.part_ends = true;
                    st.used = d + delimiter_.size();
                    state_ = State::AfterDelimiter;
                    return st;
                }
                if (end.verdict == Verdict::Undecided) {
                    // With nothing before the doubtful delimiter the answer is More; an empty
                    // Content step using no bytes would have the caller repeat the same call.
                    st.event = d > 0 ? Event::Content : Event::More;
                    st.content = in.substr(0, d);
                    st.used = d;
                    return st;
                }
                // Content that only resembles a delimiter, such as a longer word starting with the
                // boundary; the search resumes one byte on.
                at = d + 1;
            }
            if (last) return Fail(MakeError("multipart: NextPart: EOF"));
            // All but the last delimiter_.size() - 1 bytes can go: of 10 bytes with a delimiter of
            // 5, 6 are handed out and 4 stay, since they may begin a delimiter.
            const size_t safe = in.size() >= delimiter_.size() ? in.size() - (delimiter_.size() - 1) : 0;
            if (safe > 0) {
                st.event = Event::Content;
                st.content = in.substr(0, safe);
                st.used = safe;
            }
            return st;
        }
        case State::Done: st.event = Event::End; return st;
        case State::Failed: break;
    }
    // A failed scanner gives the same error at each further call, whatever the input.
    return Fail(failure_);
}

// Goes on after `used` bytes, adding them to what the next step says it used.
MultipartScanner::Step MultipartScanner::Next(std::string_view in, bool last, size_t used) {
    Step st = Next(in.substr(used), last);
    st.used += used;
    return st;
}

MultipartScanner::Step MultipartScanner::Fail(Err e) {
    state_ = State::Failed;
    failure_ = e;
    Step st;
    st.err = std::move(e);
    return st;
}

Err ParseMultipart(std::string_view body, std::string_view boundary, MultipartForm& form) {
    if (boundary.empty()) return MakeError("multipart: boundary is empty");
    // The whole body at once: each part's content comes as one piece of it.
    MultipartScanner scanner(boundary);
    std::string_view content;
    for (size_t pos = 0;;) {
        const MultipartScanner::Step st = scanner.Next(body.substr(pos), true);
        if (st.err) return st.err;
        pos += st.used;
        switch (st.event) {
            case MultipartScanner::Event::End: return {};
            // There is no more input to bring, so going on would repeat the same step forever.
            case MultipartScanner::Event::More: return MakeError("multipart: NextPart: EOF");
            case MultipartScanner::Event::Part: content = body.substr(pos, 0); break;
            case MultipartScanner::Event::Content: {
                // Pieces of one part lie side by side in `body`, so the view grows over them
                // without a copy.
                content = std::string_view(content.data(), content.size() + st.content.size());
                if (!st.part_ends) break;
                PartHead& head = scanner.Head();
                // Parts of kind Skip match neither branch and are dropped. Files are handed the
                // view into `body`, values a string of their own.
                if (head.kind == PartHead::File) {
                    form.files.push_back(FormFile{std::move(head.field), std::move(head.filename), std::move(head.headers), content});
                } else if (head.kind == PartHead::Value) {
                    form.values.emplace_back(std::move(head.field), std::string(content));
                }
                break;
            }
        }
    }
}

}  // namespace platform::http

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

// One part's headers, and what a form makes of the part.
struct PartHead {
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    enum Kind { Skip, Value, File } kind = Skip;  // a value has a form name; a file also a file name
    std::string field;     // the form name
    std::string filename;  // as the client wrote it
};

// Reads a multipart body step by step, as it arrives or whole: the caller
// hands it the bytes it has not taken yet and drops those a step used. A
// part's content comes in pieces that lie inside the input given; the bytes
// a step leaves untaken (a delimiter not yet decided, a part's headers) are
// at most HoldLimit(), so a caller that streams holds that much besides its
// own piece. Given the whole body at once (`last`), each part's content is
// one piece. Lines end in CRLF or, from lax senders, LF: the first delimiter
// line decides.
class MultipartScanner {
public:
    explicit MultipartScanner(std::string_view boundary);

    enum class Event {
        More,     // more input is needed (`used` may still be more than 0)
        Part,     // a part's headers were read: Head()
        Content,  // bytes of the current part; `part_ends` with its last ones
        End,      // the close delimiter: what follows is no part
    };
    struct Step {
        Event event = Event::More;
        size_t used = 0;  // bytes of the input taken: the caller drops them
        std::string_view content;
        bool part_ends = false;
        Err err;  // the body is malformed (a 400 for a form past its limits)
    };
    // Reads from the front of `input`; `last`: no more bytes follow it.
    Step Next(std::string_view input, bool last);
    // The current part's head, from its Part step on.
    PartHead& Head() { return head_; }
    size_t HoldLimit() const;

private:
    enum class State { Preamble, AfterDelimiter, Headers, Content, Done, Failed };
    enum class Verdict { Yes, No, Undecided };
    struct LineEnd {
        Verdict verdict;
        size_t at;  // where the line end starts
    };
    LineEnd EndsLine(std::string_view in, size_t at, bool last) const;
    Step Next(std::string_view in, bool last, size_t used);
    Step Fail(Err e);

    std::string dash_;
    std::string nl_ = "\r\n";
    std::string delimiter_;
    State state_ = State::Preamble;
    bool line_start_ = true;  // the bytes taken so far end a line (or there are none)
    size_t parts_ = 0;
    PartHead head_;
    Err failure_;
};

// Splits a body into its parts. The form refers to `body`, which must outlive it.
Err ParseMultipart(std::string_view body, std::string_view boundary, MultipartForm& form);

// The parameters of a header value such as `form-data; name="files"; filename="a.txt"`.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view name);

}  // namespace platform::http

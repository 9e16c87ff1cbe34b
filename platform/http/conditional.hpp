// Validators, conditional requests and byte ranges: the header grammar of
// entity tags, HTTP dates and `Range`, read without allocating and without
// trusting a number to fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// ---------------------------------------------------------------- ranges

// The bytes first..last (both included) of a representation.
struct ByteRange {
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t Length() const { return last - first + 1; }
};

enum class RangeKind {
    Whole,          // no usable Range: the whole representation, 200
    Single,         // one satisfiable range: 206 with Content-Range
    Unsatisfiable,  // one range that starts past the end: 416 with "bytes */size"
};

struct RangeAnswer {
    RangeKind kind = RangeKind::Whole;
    ByteRange range;
};

// Reads a `Range` header against a representation of `size` bytes. An
// absent or malformed header, another unit than bytes, or several ranges
// give the whole representation (several ranges may be answered so, and a
// multipart answer is not worth its cost here); a last position past the end
// is cut to the end, a suffix longer than the representation is all of it.
// Numbers of any length are read without overflow.
RangeAnswer ReadRange(std::string_view header, uint64_t size);

// "bytes 0-99/1234", "bytes */1234".
std::string ContentRange(const ByteRange& r, uint64_t size);
std::string UnsatisfiedRange(uint64_t size);

// ---------------------------------------------------------------- entity tags

// Whether `tag` is an entity tag: `"opaque"` or `W/"opaque"`, the opaque part
// visible ASCII without quotes.
bool ValidEntityTag(std::string_view tag);

// Whether the list of an If-None-Match header names `tag` by weak
// comparison (RFC 9110 §8.8.3.2: the opaque parts equal, either weak), or is
// "*". A malformed member ends the list.
bool NoneMatch(std::string_view header, std::string_view tag);

// Whether an If-None-Match or If-Match header is "*" (any current representation).
bool AnyTag(std::string_view header);

// The opaque parts (quotes included) of the strong entity tags an If-Match
// header lists, without the coding CodedTag gave them (weak tags never
// match strongly, RFC 9110 §13.1.1); nullopt for a malformed header. "*" is
// told by AnyTag.
std::optional<std::vector<std::string_view>> StrongTags(std::string_view header);

// The entity tag of a representation sent in a content coding: a strong
// tag "x" becomes "x-gzip" (strong still, and another representation's
// than the bytes as they are); a weak one stays as it is. Comparisons of
// If-None-Match and If-Match take the tag without its coding.
std::string CodedTag(std::string_view tag, std::string_view coding);

// Whether an If-Range header holds for a representation with this strong
// entity tag and Last-Modified time: the same strong tag, or exactly that
// date. A weak tag never holds, nor one of another coding.
bool IfRangeHolds(std::string_view header, std::string_view tag, std::optional<int64_t> last_modified);

// ---------------------------------------------------------------- dates

// An HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime) as
// Unix seconds; nullopt when it is none of them.
std::optional<int64_t> ParseHttpDate(std::string_view text);
// The IMF-fixdate of Unix seconds: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(int64_t unix_seconds);

// The Last-Modified an answer made at `now` carries for a representation
// modified at `modified`: never a time after its Date (RFC 9110 §8.8.2.1),
// so a time ahead of the clock (a peer's clock, or its time rounded up) is
// sent as `now`.
int64_t LastModifiedAt(int64_t modified, int64_t now);

// Whether an If-Modified-Since header finds the representation unmodified:
// a date no earlier than `last_modified`. A header that is not an HTTP date,
// or whose date is after `now`, is ignored (RFC 9110 §13.1.3).
bool NotModifiedSince(std::string_view header, int64_t last_modified, int64_t now);

// ---------------------------------------------------------------- build

// An identifier of the running program's build, the same in every process of
// that build: its GNU build id (hex), else (a link without one) a value drawn
// once per process.
std::string_view BuildId();

}  // namespace platform::http

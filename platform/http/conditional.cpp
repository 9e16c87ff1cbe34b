/*
 * Works out what HTTP's range, entity-tag and date headers ask for, and writes the matching values
 * for answers. Header text is trimmed first, then small parsers take it apart: digits for ranges,
 * quoted tags for comparisons, three date layouts for times. Tag comparisons come in two
 * strengths, one that ignores weakness and coding suffixes and one that demands identical strong
 * tags. The functions work on their arguments alone and can be called in any order; the one
 * lasting state is the build id, taken from the running program's own ELF notes and kept after its
 * first use.
 */
#include "platform/http/conditional.hpp"

#include <elf.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

namespace platform::http {

namespace {

bool IsOws(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimOws(std::string_view s) {
    while (!s.empty() && IsOws(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsOws(s.back())) s.remove_suffix(1);
    return s;
}

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

// A run of digits as a number, UINT64_MAX when it does not fit; nullopt
// when `s` is empty or holds anything but digits.
std::optional<uint64_t> DigitsValue(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    bool saturated = false;
    for (char c : s) {
        if (!IsDigitChar(c)) return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so v * 10 + d can't wrap. With v = 1844674407370955161 a digit
        // 5 still fits exactly, while a 6 saturates. The loop runs on after that because a later
        // non-digit must still reject the whole text.
        if (!saturated && v > (UINT64_MAX - d) / 10) saturated = true;
        if (!saturated) v = v * 10 + d;
    }
    return saturated ? UINT64_MAX : v;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Excludes the quote, the space, control characters and DEL; bytes from 0x80 up are accepted.
bool EtagChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == 0x21 || (u >= 0x23 && u != 0x7f);
}

// One entity tag at the start of `s`: its opaque part (quotes included) and
// whether it is weak; the rest of `s` after it. nullopt when `s` does not
// start with one.
struct Tag {
    std::string_view opaque;
    bool weak = false;
};
// Moves `s` past the tag only on success; on nullopt it is left as it was. The "W/" mark is
// matched in upper case only.
std::optional<Tag> TakeTag(std::string_view& s) {
    Tag t;
    std::string_view rest = s;
    if (rest.starts_with("W/")) {
        t.weak = true;
        rest.remove_prefix(2);
    }
    if (rest.empty() || rest.front() != '"') return std::nullopt;
    size_t end = 1;
    while (end < rest.size() && rest[end] != '"') {
        if (!EtagChar(rest[end])) return std::nullopt;
        ++end;
    }
    if (end >= rest.size()) return std::nullopt;
    t.opaque = rest.substr(0, end + 1);
    s = rest.substr(end + 1);
    return t;
}

// The codings CodedTag marks a tag with.
constexpr std::string_view kCodings[] = {"gzip", "br", "deflate"};

// The text of an opaque part between its quotes, without the coding
// CodedTag gave it.
std::string_view Inner(std::string_view opaque) {
    // TakeTag guarantees both quotes, so the size is at least 2 and the subtraction can't wrap.
    std::string_view in = opaque.substr(1, opaque.size() - 2);
    for (std::string_view coding : kCodings) {
        // Something must remain before the dash: "abc-gzip" gives abc, but a tag that is just
        // "-gzip" stays as it is. One suffix at most is removed.
        if (in.size() > coding.size() + 1 && in.ends_with(coding) && in[in.size() - coding.size() - 1] == '-') {
            return in.substr(0, in.size() - coding.size() - 1);
        }
    }
    return in;
}

}  // namespace

// A header that is malformed, uses another unit or lists several ranges gives the
// default-constructed answer; Unsatisfiable is kept for well-formed ranges that select nothing.
// For a size of 1000, "bytes=900-5000" gives 900 to 999 and "bytes=1000-" is unsatisfiable.
RangeAnswer ReadRange(std::string_view header, uint64_t size) {
    RangeAnswer whole;
    const size_t eq = header.find('=');
    if (eq == std::string_view::npos || !EqualFoldAscii(TrimOws(header.substr(0, eq)), "bytes")) return whole;
    // The one non-empty member of the list (empty members are allowed).
    std::string_view asked;
    std::string_view set = header.substr(eq + 1);
    while (!set.empty()) {
        const size_t comma = set.find(',');
        const std::string_view member = TrimOws(set.substr(0, comma));
        set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
        if (member.empty()) continue;
        if (!asked.empty()) return whole;  // several ranges
        asked = member;
    }
    const size_t dash = asked.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view a = asked.substr(0, dash), b = asked.substr(dash + 1);
    RangeAnswer out;
    if (a.empty()) {
        // The last n bytes.
        const std::optional<uint64_t> n = DigitsValue(b);
        if (!n) return whole;
        if (*n == 0 || size == 0) return {RangeKind::Unsatisfiable, {}};
        // A suffix longer than the content means all of it: with size 1000, "-200" starts at 800
        // and "-5000" at 0. The zero-size case has already returned, so size - 1 below can't wrap.
        out.range.first = *n >= size ? 0 : size - *n;
        out.range.last = size - 1;
    } else {
        const std::optional<uint64_t> first = DigitsValue(a);
        if (!first) return whole;
        std::optional<uint64_t> last = UINT64_MAX;  // open: to the end
        if (!b.empty()) last = DigitsValue(b);
        // The order matters: a reversed range such as "5-2" is malformed and must not reach the
        // size check, which would call it unsatisfiable when 5 lies past the end.
        if (!last || *last < *first) return whole;
        if (*first >= size) return {RangeKind::Unsatisfiable, {}};
        out.range.first = *first;
        // Also brings the open end and a saturated number, both UINT64_MAX, down to the last byte.
        out.range.last = *last >= size ? size - 1 : *last;
    }
    out.kind = RangeKind::Single;
    return out;
}

std::string ContentRange(const ByteRange& r, uint64_t size) {
    return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size);
}

std::string UnsatisfiedRange(uint64_t size) { return "bytes */" + std::to_string(size); }

bool ValidEntityTag(std::string_view tag) {
    const std::optional<Tag> t = TakeTag(tag);
    // TakeTag has advanced the local view, so anything left over, a second tag included, makes the
    // value invalid.
    return t && tag.empty();
}

// True means that a listed tag does match, or that the header is "*". Weakness and coding suffixes
// are ignored, so W/"abc-gzip" matches "abc". An unreadable own tag gives false even against "*",
// and a malformed entry ends the search, though a match before it has already counted.
bool NoneMatch(std::string_view header, std::string_view tag) {
    std::string_view mine = tag;
    const std::optional<Tag> own = TakeTag(mine);
    if (!own) return false;
    if (AnyTag(header)) return true;
    std::string_view s = TrimOws(header);
    while (true) {
        while (!s.empty() && (IsOws(s.front()) || s.front() == ',')) s.remove_prefix(1);
        if (s.empty()) return false;
        const std::optional<Tag> t = TakeTag(s);
        if (!t) return false;
        if (Inner(t->opaque) == Inner(own->opaque)) return true;
    }
}

bool AnyTag(std::string_view header) { return TrimOws(header) == "*"; }

// Weak tags are skipped, so an empty list can mean that only weak ones were sent; nullopt means a
// malformed header, and "*" gives it too, so callers need AnyTag for that. The views point into
// `header` and must not outlive its text.
std::optional<std::vector<std::string_view>> StrongTags(std::string_view header) {
    std::vector<std::string_view> out;
    std::string_view s = TrimOws(header);
    while (true) {
        while (!s.empty() && (IsOws(s.front()) || s.front() == ',')) s.remove_prefix(1);
        if (s.empty()) return out;
        const std::optional<Tag> t = TakeTag(s);
        if (!t) return std::nullopt;
        if (!t->weak) out.push_back(Inner(t->opaque));
    }
}

// Puts the coding inside the closing quote: "abc" with gzip becomes "abc-gzip". Weak or unquoted
// tags come back unchanged. A coding missing from kCodings would not be stripped by Inner, and the
// comparisons that use it would then fail.
std::string CodedTag(std::string_view tag, std::string_view coding) {
    if (!tag.starts_with('"') || tag.size() < 2) return std::string(tag);
    return std::string(tag.substr(0, tag.size() - 1)) + "-" + std::string(coding) + "\"";
}

bool IfRangeHolds(std::string_view header, std::string_view tag, std::optional<int64_t> last_modified) {
    std::string_view s = TrimOws(header);
    if (s.starts_with("W/") || s.starts_with("\"")) {
        std::string_view mine = tag;
        const std::optional<Tag> own = TakeTag(mine);
        const std::optional<Tag> t = TakeTag(s);
        // Compares the whole opaque part, coding suffix included, since byte positions in a
        // compressed form don't fit the plain one.
        return own && t && s.empty() && !own->weak && !t->weak && own->opaque == t->opaque;
    }
    const std::optional<int64_t> date = ParseHttpDate(s);
    // Equality, not "no later than": a date on either side of the modification time fails.
    return date && last_modified && *date == *last_modified;
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
    text = TrimOws(text);
    if (text.size() < 20 || text.size() > 40) return std::nullopt;
    const std::string s(text);
    // In the C locale the names are the English ones the grammar has.
    for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        // Fresh for each layout, because a failed strptime may leave fields half filled.
        std::tm tm{};
        const char* end = strptime(s.c_str(), layout, &tm);
        // The layout must consume the whole text. timegm reads the fields as UTC, whatever the
        // local time zone.
        if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
    }
    return std::nullopt;
}

std::string FormatHttpDate(int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Fixed names instead of strftime's keep the output English under any locale; 0 gives "Thu, 01
    // Jan 1970 00:00:00 GMT".
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                  kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Caps a modification time that lies in the future at `now`.
int64_t LastModifiedAt(int64_t modified, int64_t now) { return modified < now ? modified : now; }

bool NotModifiedSince(std::string_view header, int64_t last_modified, int64_t now) {
    const std::optional<int64_t> since = ParseHttpDate(header);
    // A date later than `now` is ignored. With now = 200 and last_modified = 100, a header date of
    // 100 gives true, 99 and 300 give false.
    return since && *since <= now && last_modified <= *since;
}

namespace {

// The GNU build id note of the main program, as hex; empty without one.
int FindBuildId(dl_phdr_info* info, size_t, void* data) {
    auto* out = static_cast<std::string*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
        const char* end = p + ph.p_memsz;
        while (p + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) note;
            std::memcpy(&note, p, sizeof note);
            const char* name = p + sizeof note;
            // Name and descriptor are each padded to 4 bytes, so a length of 5 advances by 8.
            // Without the rounding the next note header would be read from the wrong place.
            const char* desc = name + ((note.n_namesz + 3) & ~3u);
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
                desc + note.n_descsz <= end) {
                static constexpr char kHex[] = "0123456789abcdef";
                for (uint32_t k = 0; k < note.n_descsz; ++k) {
                    const auto b = static_cast<unsigned char>(desc[k]);
                    out->push_back(kHex[b >> 4]);
                    out->push_back(kHex[b & 15]);
                }
                return 1;
            }
            p = desc + ((note.n_descsz + 3) & ~3u);
        }
    }
    // Non-zero ends dl_iterate_phdr.
    return 1;  // the first object is the program itself: stop there
}

}  // namespace

std::string_view BuildId() {
    static const std::string id = [] {
        std::string out;
        dl_iterate_phdr(&FindBuildId, &out);
        // Without a note the id is random, so it is stable within a process but differs between
        // runs.
        if (out.empty()) out = "run-" + std::to_string(std::random_device{}()) + std::to_string(std::random_device{}());
        return out;
    }();
    return id;
}

}  // namespace platform::http

// The header grammar of validators and ranges: what a client may send,
// well-formed or hostile, and what the viewer and the API make of it.
#include "platform/http/conditional.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace platform::http;

namespace {

struct RangeCase {
    std::string header;
    uint64_t size;
    RangeKind kind;
    uint64_t first = 0, last = 0;
};

std::string Show(const RangeAnswer& a) {
    switch (a.kind) {
        case RangeKind::Whole: return "whole";
        case RangeKind::Unsatisfiable: return "416";
        case RangeKind::Single: return std::to_string(a.range.first) + "-" + std::to_string(a.range.last);
    }
    return "?";
}

}  // namespace

TEST(Conditional, RangesAreReadOrIgnoredSafely) {
    constexpr uint64_t k = 1000;
    const RangeCase cases[] = {
        // One range, in each of its forms.
        {"bytes=0-99", k, RangeKind::Single, 0, 99},
        {"bytes=500-", k, RangeKind::Single, 500, 999},
        {"bytes=-100", k, RangeKind::Single, 900, 999},
        {"bytes=999-999", k, RangeKind::Single, 999, 999},
        {"Bytes=0-0", k, RangeKind::Single, 0, 0},
        {"bytes= 10-20 ", k, RangeKind::Single, 10, 20},
        {"bytes=10-20,", k, RangeKind::Single, 10, 20},  // empty list members are allowed
        // Cut to the end, or all of it.
        {"bytes=900-5000", k, RangeKind::Single, 900, 999},
        {"bytes=-5000", k, RangeKind::Single, 0, 999},
        {"bytes=0-99999999999999999999999999999999", k, RangeKind::Single, 0, 999},
        {"bytes=-99999999999999999999999999999999", k, RangeKind::Single, 0, 999},
        // Past the end: 416.
        {"bytes=1000-", k, RangeKind::Unsatisfiable},
        {"bytes=1000-2000", k, RangeKind::Unsatisfiable},
        {"bytes=18446744073709551615-", k, RangeKind::Unsatisfiable},
        {"bytes=99999999999999999999999999999999-", k, RangeKind::Unsatisfiable},
        {"bytes=-0", k, RangeKind::Unsatisfiable},
        {"bytes=0-", 0, RangeKind::Unsatisfiable},
        {"bytes=-1", 0, RangeKind::Unsatisfiable},
        // Several ranges: the whole object.
        {"bytes=0-1,5-6", k, RangeKind::Whole},
        {"bytes=0-1, -5", k, RangeKind::Whole},
        {"bytes=" + std::string(2000, ',') + "0-1,2-3", k, RangeKind::Whole},
        // Not a range of bytes, or malformed: ignored.
        {"", k, RangeKind::Whole},
        {"items=0-1", k, RangeKind::Whole},
        {"bytes", k, RangeKind::Whole},
        {"bytes=", k, RangeKind::Whole},
        {"bytes=,", k, RangeKind::Whole},
        {"bytes=-", k, RangeKind::Whole},
        {"bytes=abc", k, RangeKind::Whole},
        {"bytes=5-3", k, RangeKind::Whole},
        {"bytes=-5-3", k, RangeKind::Whole},
        {"bytes=--5", k, RangeKind::Whole},
        {"bytes=1 - 2", k, RangeKind::Whole},
        {"bytes=+1-2", k, RangeKind::Whole},
        {"bytes=0x10-20", k, RangeKind::Whole},
        {"bytes=1-2-3", k, RangeKind::Whole},
        {"bytes =0-1", k, RangeKind::Single, 0, 1},
        {"bytes=\t0-1\t", k, RangeKind::Single, 0, 1},
        {std::string("bytes=0-1\0", 10), k, RangeKind::Whole},
    };
    for (const RangeCase& c : cases) {
        const RangeAnswer a = ReadRange(c.header, c.size);
        const std::string want = c.kind == RangeKind::Single ? std::to_string(c.first) + "-" + std::to_string(c.last)
                                 : c.kind == RangeKind::Whole ? "whole"
                                                              : "416";
        EXPECT_EQ(Show(a), want) << "Range: " << c.header.substr(0, 80) << " of " << c.size << " bytes";
    }
    EXPECT_EQ(ContentRange({0, 99}, 1000), "bytes 0-99/1000");
    EXPECT_EQ(UnsatisfiedRange(1000), "bytes */1000");
}

TEST(Conditional, EntityTagsCompareAsTheirConditionsAsk) {
    // If-None-Match: weak comparison over a list, or "*".
    EXPECT_TRUE(NoneMatch("\"a\"", "\"a\""));
    EXPECT_TRUE(NoneMatch("W/\"a\"", "\"a\""));
    EXPECT_TRUE(NoneMatch("\"a\"", "W/\"a\""));
    EXPECT_TRUE(NoneMatch("\"x\", W/\"y\" ,\"a\"", "W/\"a\""));
    EXPECT_TRUE(NoneMatch(" * ", "\"a\""));
    EXPECT_FALSE(NoneMatch("\"b\"", "\"a\""));
    EXPECT_FALSE(NoneMatch("\"ab\"", "\"a\""));
    EXPECT_FALSE(NoneMatch("a", "\"a\""));            // not a tag
    EXPECT_FALSE(NoneMatch("\"a", "\"a\""));          // unclosed
    EXPECT_FALSE(NoneMatch("x, \"a\"", "\"a\""));     // a bad member ends the list
    EXPECT_FALSE(NoneMatch("\"a\"", ""));             // a representation without a tag
    EXPECT_FALSE(NoneMatch(std::string(100000, ','), "\"a\""));
    EXPECT_TRUE(ValidEntityTag("\"d41d8cd98f00b204e9800998ecf8427e\""));
    EXPECT_TRUE(ValidEntityTag("W/\"\""));
    EXPECT_FALSE(ValidEntityTag("d41d8"));
    EXPECT_FALSE(ValidEntityTag("\"a\"b"));
    EXPECT_FALSE(ValidEntityTag("\"a b\""));

    // If-Range: strong comparison with the tag, or exactly the date.
    const int64_t lm = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_TRUE(IfRangeHolds("\"a\"", "\"a\"", lm));
    EXPECT_FALSE(IfRangeHolds("W/\"a\"", "\"a\"", lm));
    EXPECT_FALSE(IfRangeHolds("\"a\"", "W/\"a\"", lm));
    EXPECT_FALSE(IfRangeHolds("\"b\"", "\"a\"", lm));
    EXPECT_FALSE(IfRangeHolds("\"a\", \"b\"", "\"a\"", lm));
    EXPECT_TRUE(IfRangeHolds("Sun, 06 Nov 1994 08:49:37 GMT", "\"a\"", lm));
    EXPECT_FALSE(IfRangeHolds("Sun, 06 Nov 1994 08:49:38 GMT", "\"a\"", lm));
    EXPECT_FALSE(IfRangeHolds("Sun, 06 Nov 1994 08:49:37 GMT", "\"a\"", std::nullopt));
    EXPECT_FALSE(IfRangeHolds("yesterday", "\"a\"", lm));
}

TEST(Conditional, HttpDatesInTheirThreeForms) {
    const int64_t t = 784111777;
    EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
    EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), t);
    EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), t);
    EXPECT_EQ(FormatHttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(FormatHttpDate(1766016000), "Thu, 18 Dec 2025 00:00:00 GMT");
    EXPECT_EQ(ParseHttpDate(FormatHttpDate(1766016000)), 1766016000);
    for (const char* bad : {"", "0", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT junk",
                            "Sun, 32 Nov 1994 08:49:37 GMT", "2024-03-07T17:20:51Z"}) {
        EXPECT_FALSE(ParseHttpDate(bad)) << bad;
    }
    EXPECT_FALSE(ParseHttpDate(std::string(10000, 'a')));
}

// Last-Modified is never after the answer's Date; If-Modified-Since holds
// for a date no earlier than the modification, and is ignored when it is
// not a date or lies in the future.
TEST(Conditional, ModificationTimesAgainstTheClock) {
    const int64_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_EQ(LastModifiedAt(now - 5, now), now - 5);
    EXPECT_EQ(LastModifiedAt(now, now), now);
    EXPECT_EQ(LastModifiedAt(now + 1, now), now);
    struct Case {
        const char* header;
        int64_t modified;
        bool not_modified;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", now, true},
        {"Sun, 06 Nov 1994 08:49:36 GMT", now - 10, true},
        {"Sun, 06 Nov 1994 08:49:36 GMT", now, false},
        {"Fri, 01 Jan 2100 00:00:00 GMT", now, false},  // in the future: ignored
        {"Sun, 06 Nov 1994 08:49:38 GMT", now, false},  // a second ahead of the clock
        {"yesterday", now - 100000, false},
    };
    for (const Case& c : cases) EXPECT_EQ(NotModifiedSince(c.header, c.modified, now), c.not_modified) << c.header;
}

TEST(Conditional, TheBuildIdIsTheProgramsOwn) {
    const std::string_view id = BuildId();
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id, BuildId());
    // The toolchain links a GNU build id: 40 hex digits (SHA-1).
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string_view::npos) << id;
}

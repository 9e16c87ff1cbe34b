/*
 * Pins the exact text that JSON encoding and time formatting produce, and what the matching
 * readers accept, refuse and store. Many of the tests run a table of inputs and expected results
 * through one loop, and one small record goes through both the writer and the reader. A read
 * returns an error that is true when it failed, so success is asserted with ASSERT_FALSE. The test
 * on the host's zone changes the TZ variable of the whole process and puts it back before it
 * asserts anything.
 */
#include "platform/core/time.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using platform::Time;
namespace json = platform::json;

namespace {

// One field for each kind of value the tests need: unsigned and signed 32-bit numbers, text, a
// boolean and a time. Their widths set the limits that the reader test for bad input steps over.
struct Sample {
    uint32_t ID = 0;
    std::string CityName;
    int32_t ProvId = 0;
    bool IsActive = false;
    Time PublishedAt;
};
// The encoded object in the record test has its keys in this order, each the field's name in snake
// case, so ProvId is written as "prov_id".
PLATFORM_RECORD(Sample, (ID, CityName, ProvId, IsActive, PublishedAt))

std::string Api(std::string_view s) { return json::Encode(std::string(s)); }
std::string Log(std::string_view s) { return json::Encode(std::string(s), json::Escaping::Log); }

}  // namespace

TEST(JsonWriter, EscapesStringsForAnswersAndLogs) {
    struct Case {
        std::string in, api, log;
    } cases[] = {
        {"plain", R"("plain")", R"("plain")"},
        {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")", R"("<b>&</b>")"},
        {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")", R"("a\nb\rc\td")"},
        {"\x1b[96m", R"("\u001b[96m")", R"("\u001b[96m")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
        {"\b\f", R"("\u0008\u000c")", R"("\b\f")"},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
        {"Pong! \xF0\x9F\x91\x8B é", "\"Pong! \xF0\x9F\x91\x8B é\"", "\"Pong! \xF0\x9F\x91\x8B é\""},
        {"bad\xff\xfe" "end", R"("bad\ufffd\ufffdend")", R"("bad\ufffd\ufffdend")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},        // overlong
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
        {"\xE2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},        // cut short
    };
    for (const auto& c : cases) {
        // The expected text labels a failure, because some inputs hold raw control characters or
        // invalid bytes.
        EXPECT_EQ(Api(c.in), c.api) << c.api;
        EXPECT_EQ(Log(c.in), c.log) << c.log;
    }
}

TEST(JsonWriter, WritesRecordsListsAndMaps) {
    Sample s{7, "Bandung <x>", -3, true, Time{}};
    EXPECT_EQ(json::Encode(s),
              R"({"id":7,"city_name":"Bandung \u003cx\u003e","prov_id":-3,"is_active":true,"published_at":"0001-01-01T00:00:00Z"})");
    // An empty vector is written as null, while the empty boost::json array below stays [].
    EXPECT_EQ(json::Encode(std::vector<Sample>{}), "null");
    EXPECT_EQ(json::Encode(std::vector<int>{1, 2}), "[1,2]");
    EXPECT_EQ(json::Encode(std::optional<Sample>{}), "null");
    EXPECT_EQ(json::Encode(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}), R"({"a":"1","b":"2"})");
    // Keys of a JSON object come out sorted: "z" is put in first, yet "a" is written first.
    EXPECT_EQ(json::Encode(boost::json::value{{"z", 1}, {"a", boost::json::array{}}}), R"({"a":[],"z":1})");
}

// A Time is given as seconds since 1970, nanoseconds and a zone offset in seconds. The offset
// moves only the clock shown: 1709806851 is 10:20:51 in UTC, so 7 * 3600 shows 17:20:51.
TEST(Time, FormatsWithTheFractionTrimmedAndTheValuesOwnZone) {
    struct Case {
        Time t;
        const char* want;
    } cases[] = {
        {Time{}, "0001-01-01T00:00:00Z"},
        {Time{1709806851, 0, 7 * 3600}, "2024-03-07T17:20:51+07:00"},
        {Time{1709806851, 500000000, 0}, "2024-03-07T10:20:51.5Z"},
        {Time{1709806851, 123456789, -5 * 3600 - 30 * 60}, "2024-03-07T04:50:51.123456789-05:30"},
        {Time{951782400, 1000, 0}, "2000-02-29T00:00:00.000001Z"},
        // What the database holds beyond 0000-9999, years counted as
        // astronomers do (0000 is 1 BC), and its infinities.
        {Time{253402300800, 0, 0}, "10000-01-01T00:00:00Z"},
        {Time{9224318015999, 999999000, 0}, "294276-12-31T23:59:59.999999Z"},
        {Time{-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
        {Time{-62167219201, 0, 0}, "-0001-12-31T23:59:59Z"},
        {Time{-210866803200, 0, 0}, "-4713-11-24T00:00:00Z"},
        {Time::Infinity(), "infinity"},
        {Time::NegativeInfinity(), "-infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::FormatRFC3339(c.t), c.want);
}

// ParseTime reads back every text the writer writes (and RFC 3339 in other
// words), one text per year; ParseRFC3339 keeps to four-digit years.
TEST(Time, ReadsBackWhatItWrites) {
    // Each text must come back unchanged, so only the writer's own spelling can stand here. Year
    // 0000 has a 29 February because it counts as a leap year; -0001 does not, and its 29 February
    // is refused below.
    for (const char* text : {"2024-03-07T17:20:51.5+07:00", "0001-01-01T00:00:00Z", "10000-01-01T00:00:00Z",
                             "294276-12-31T23:59:59.999999Z", "0000-02-29T00:00:00Z", "-0001-12-31T23:59:59Z",
                             "-4713-11-24T00:00:00Z", "-0043-03-15T12:00:00-05:30", "123456789-01-01T00:00:00Z",
                             "infinity", "-infinity"}) {
        const auto t = platform::ParseTime(text);
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(platform::FormatRFC3339(*t), text);
    }
    // Equal although the offsets differ: 10:00 at +07:00 and 03:00 at Z are one instant, and
    // equality goes by that.
    EXPECT_EQ(platform::ParseTime("2024-03-07T10:00:00+07:00"), platform::ParseRFC3339("2024-03-07T03:00:00Z"));
    for (const char* text : {"010000-01-01T00:00:00Z", "-0000-01-01T00:00:00Z", "-043-03-15T00:00:00Z",
                             "+10000-01-01T00:00:00Z", "1234567890-01-01T00:00:00Z", "-0001-02-29T00:00:00Z",
                             "Infinity", "+infinity", "infinity ", "--0001-01-01T00:00:00Z"}) {
        EXPECT_FALSE(platform::ParseTime(text)) << text;
    }
    for (const char* text : {"10000-01-01T00:00:00Z", "-0001-12-31T23:59:59Z", "infinity", "-infinity"}) {
        EXPECT_FALSE(platform::ParseRFC3339(text)) << text;
    }
}

// A zone some seconds off the hour (local mean time, before standard time)
// is shown to the whole minute, so that the text names the same instant.
TEST(Time, ShowsTheHostsZoneToTheMinute) {
    const char* had = std::getenv("TZ");
    // Copied before setenv, which may invalidate the text getenv points to. After that, the
    // pointer only tells whether TZ was set at all.
    const std::string saved = had ? had : "";
    setenv("TZ", "Asia/Jakarta", 1);
    tzset();
    const int64_t unix = -5364662400;  // 1800-01-01T00:00:00Z, Jakarta's mean time +07:07:12
    const Time t = Time::Local(unix, 0);
    // Restored before the skip and the assertions, which can leave the test early. A TZ that was
    // not set is removed again, since an empty value is not the same as none.
    if (had) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    // An offset of zero shows that the zone was not found, as Jakarta's was not zero in 1800.
    if (t.offset == 0) GTEST_SKIP() << "no zone data for Asia/Jakarta";
    // The 12 seconds leave both the clock and the offset: 07:07:12 at +07:07:12 becomes 07:07:00
    // at +07:07, which is still midnight UTC.
    EXPECT_EQ(platform::FormatRFC3339(t), "1800-01-01T07:07:00+07:07");
    const auto back = platform::ParseTime(platform::FormatRFC3339(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->unix, unix);
}

// Fraction digits past the ninth are dropped, not refused: .1234567891 gives 123456789
// nanoseconds.
TEST(Time, ParsesStrictRfc3339Only) {
    struct Case {
        const char* in;
        bool ok;
        int64_t unix;
        int32_t nsec;
    } cases[] = {
        {"2024-03-07T10:00:00+07:00", true, 1709780400, 0},
        {"2024-03-07T03:00:00Z", true, 1709780400, 0},
        {"2024-03-07T03:00:00.25Z", true, 1709780400, 250000000},
        {"2024-03-07T03:00:00.1234567891Z", true, 1709780400, 123456789},
        {"0001-01-01T00:00:00Z", true, Time::kZeroUnix, 0},
        {"2024-03-07", false, 0, 0},
        {"2024-03-07 03:00:00Z", false, 0, 0},
        {"2024-03-07T03:00:00", false, 0, 0},
        {"2024-02-30T03:00:00Z", false, 0, 0},
        {"2024-03-07T24:00:00Z", false, 0, 0},
        {"2024-03-07T03:00:00.Z", false, 0, 0},
        {"2024-03-07T03:00:00+0700", false, 0, 0},
        {"2024-03-07T03:00:00Zjunk", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto t = platform::ParseRFC3339(c.in);
        EXPECT_EQ(t.has_value(), c.ok) << c.in;
        if (t && c.ok) {
            EXPECT_EQ(t->unix, c.unix) << c.in;
            EXPECT_EQ(t->nsec, c.nsec) << c.in;
        }
    }
}

TEST(JsonReader, SelectsFieldsByKeyExactFirstThenWithoutCase) {
    Sample s;
    // The unknown key "extra" is skipped together with its nested value, and null is accepted for
    // a boolean.
    ASSERT_FALSE(json::Read(R"({"CITY_NAME":"a","prov_id":2,"extra":{"x":[1]},"is_active":null})", s, "Sample"));
    EXPECT_EQ(s.CityName, "a");
    EXPECT_EQ(s.ProvId, 2);
    EXPECT_FALSE(s.IsActive);

    Sample t;
    ASSERT_FALSE(json::Read(R"({"City_Name":"fold","city_name":"exact"})", t, "Sample"));
    EXPECT_EQ(t.CityName, "exact");

    Sample u;
    ASSERT_FALSE(json::Read(R"({"city_name":"first","city_name":"last"})", u, "Sample"));
    EXPECT_EQ(u.CityName, "last");

    Sample v;
    ASSERT_FALSE(json::Read("null", v, "Sample"));
    ASSERT_FALSE(json::Read(" {}\n", v, "Sample"));
}

TEST(JsonReader, TypeErrorsKeepReadingAndReportTheFirst) {
    Sample s;
    // Both prov_id and is_active have the wrong type, but the error names the first, in a path
    // that starts with the name passed to Read. city_name stands between them and is still stored.
    platform::Err e = json::Read(R"({"prov_id":"3","city_name":"kept","is_active":1})", s, "Sample");
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find("Sample.prov_id"), std::string::npos) << e.Text();
    EXPECT_EQ(s.CityName, "kept");
}

// Numbers are tried one step outside their type, such as 2147483648 for a signed and 4294967296
// for an unsigned 32-bit field. 1e3 is refused although its value is whole.
TEST(JsonReader, RejectsWhatIsNotExactlyOneValueOfTheRightType) {
    const char* bad[] = {
        "",
        "   ",
        "{",
        R"({"city_name":"a"} x)",
        R"({"city_name":"a"}{})",
        "[1,2]",
        R"("text")",
        R"({"prov_id":1.5})",
        R"({"prov_id":1e3})",
        R"({"prov_id":2147483648})",
        R"({"prov_id":-2147483649})",
        R"({"id":-1})",
        R"({"id":4294967296})",
        R"({"id":99999999999999999999999})",
        R"({"city_name":5})",
        R"({"is_active":"true"})",
        R"({"published_at":"2024-03-07"})",
        R"({"published_at":12})",
        "{'city_name':'a'}",
    };
    for (const char* text : bad) {
        Sample s;
        EXPECT_TRUE(json::Read(text, s, "Sample")) << text;
    }
}

TEST(JsonReader, NestingTooDeepIsAnErrorNotACrash) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    Sample s;
    EXPECT_TRUE(json::Read(deep, s, "Sample"));
    // Here the outer object is what the record expects, so the depth is met inside a field's
    // value.
    const std::string deep_value = R"({"city_name":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_TRUE(json::Read(deep_value, s, "Sample"));
}

TEST(JsonReader, InvalidUtf8InTextBecomesReplacementCharacters) {
    Sample s;
    // The literal is split after \xff because a hex escape takes every hex digit that follows, and
    // "b" is one.
    ASSERT_FALSE(json::Read("{\"city_name\":\"a\xff" "b\"}", s, "Sample"));
    EXPECT_EQ(s.CityName, "a\xEF\xBF\xBD" "b");
}

TEST(JsonReader, ReadsTimesWithTheirZone) {
    Sample s;
    ASSERT_FALSE(json::Read(R"({"published_at":"2024-03-07T10:00:00+07:00"})", s, "Sample"));
    EXPECT_EQ(s.PublishedAt.offset, 7 * 3600);
    EXPECT_EQ(platform::FormatRFC3339(s.PublishedAt), "2024-03-07T10:00:00+07:00");
}

// A run of capitals counts as one word, so "AccessKeyID" ends in "_id" and not in "_i_d".
TEST(Names, SnakeCaseOfFieldAndRecordNames) {
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"ID", "id"},
        {"CityName", "city_name"},
        {"HtmlDescription", "html_description"},
        {"UserLevelsId", "user_levels_id"},
        {"DisNam", "dis_nam"},
        {"PpidDataId", "ppid_data_id"},
        {"AccessKeyID", "access_key_id"},
        {"ArticleCategoryDetails", "article_category_details"},
        {"PpidDatas", "ppid_datas"},
        {"IsAdminEnabled", "is_admin_enabled"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::record::SnakeCase(c.in), c.want);
}

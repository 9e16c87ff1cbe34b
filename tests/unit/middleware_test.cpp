// The pure parts of the middleware stages: the limiter's store, the choice
// and output of compression, the profile length, the readers of /proc texts
// and the error a recovered failure becomes.
#include "app/middleware/compress.hpp"
#include "app/middleware/limiter.hpp"
#include "app/middleware/monitor.hpp"
#include "app/middleware/pprof.hpp"
#include "app/middleware/recover.hpp"
#include "tests/support/support.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace app::middleware;
using testing_support::Inflate;
using testing_support::Unbrotli;

namespace {

}  // namespace

// ---------------------------------------------------------------- limiter

TEST(LimiterStore, CountsFixedWindowsPerAddress) {
    LimiterStore s(2, 60);
    const int64_t t = 1'700'000'000;
    struct Step {
        const char* ip;
        int64_t at;
        bool allowed;
        // remaining is the limit minus the hits so far and goes below zero, because refused hits
        // count too: the third gives 2 - 3 = -1, the fourth -2. reset is the time left in the
        // window, 60 - 20 = 40 at t + 20.
        int64_t remaining, reset;
    } steps[] = {
        {"10.0.0.1", t, true, 1, 60},
        {"10.0.0.1", t + 10, true, 0, 50},
        {"10.0.0.1", t + 20, false, -1, 40},  // third within the window
        {"10.0.0.2", t + 20, true, 1, 60},    // another address has its own window
        {"10.0.0.1", t + 59, false, -2, 1},
        {"10.0.0.1", t + 60, true, 1, 60},    // the window ended: a new one starts
        {"10.0.0.1", t + 500, true, 1, 60},
    };
    // All steps share one store, so each row depends on the ones before it.
    for (const auto& st : steps) {
        SCOPED_TRACE(std::string(st.ip) + " at +" + std::to_string(st.at - t));
        const LimiterDecision d = s.Hit(st.ip, st.at);
        EXPECT_EQ(d.allowed, st.allowed);
        EXPECT_EQ(d.limit, 2);
        EXPECT_EQ(d.remaining, st.remaining);
        EXPECT_EQ(d.reset, st.reset);
    }
}

TEST(LimiterStore, DefaultsForZeroOrNegativeSettings) {
    // Each setting falls back by itself, to 5 hits and 60 seconds, when it is zero or negative; 1
    // is the smallest value kept.
    struct Case {
        int64_t max, window, want_max, want_window;
    } cases[] = {{0, 0, 5, 60}, {-3, -1, 5, 60}, {1, 1, 1, 1}, {100, 3600, 100, 3600}};
    for (const auto& c : cases) {
        LimiterStore s(c.max, c.window);
        EXPECT_EQ(s.Max(), c.want_max);
        EXPECT_EQ(s.Window(), c.want_window);
        // The first hit opens a window, so its reset is the full window length.
        EXPECT_EQ(s.Hit("a", 1000).reset, c.want_window);
    }
}

TEST(LimiterStore, ExpiredRecordsLeaveTheStore) {
    LimiterStore s(5, 60);
    const int64_t t = 1'700'000'000;
    auto ip = [](int i) { return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
    // 20000 addresses over 30 seconds, address i in second i % 30.
    for (int sec = 0; sec < 30; ++sec)
        for (int i = sec; i < 20000; i += 30) s.Hit(ip(i), t + sec);
    EXPECT_EQ(s.Size(), 20000u);
    // A window begun at t ends at t + 60 exactly, so one second earlier nothing may go.
    s.Sweep(t + 59);
    EXPECT_EQ(s.Size(), 20000u);
    s.Sweep(t + 60);
    // Indexes 0, 30, ... 19980 were hit at t, which makes 19980 / 30 + 1 = 667 records.
    EXPECT_EQ(s.Size(), 20000u - 667);  // the windows begun at t (every 30th address) ended
    // An address that began a new window keeps its record past its old window's end.
    s.Hit("10.1.0.1", t + 70);
    // The latest of the first windows began at t + 29 and ends now. Only the window opened at t +
    // 70 is left, and it runs until t + 130.
    s.Sweep(t + 89);
    EXPECT_EQ(s.Size(), 1u);
    EXPECT_EQ(s.Hit("10.1.0.1", t + 89).remaining, 3);  // its second request in that window
    s.Sweep(t + 130);
    EXPECT_EQ(s.Size(), 0u);
}

// ---------------------------------------------------------------- compression

TEST(Compress, ChoosesBrBeforeGzipBeforeDeflate) {
    // The order of preference is fixed: neither the order in the header nor the weights change it,
    // so gzip at 0.8 still beats deflate at 1. A weight of zero, in any of the written forms,
    // rules a coding out. Names match whole and without regard to case, and a wildcard selects
    // nothing.
    struct Case {
        const char* header;
        Encoding want;
    } cases[] = {
        {"", Encoding::None},
        {"gzip, deflate, br", Encoding::Brotli},
        {"br", Encoding::Brotli},
        {"gzip, br", Encoding::Brotli},
        {"deflate, gzip", Encoding::Gzip},
        {"deflate", Encoding::Deflate},
        {"GZIP", Encoding::Gzip},
        {" gzip ;q=0.8 , deflate;q=1", Encoding::Gzip},
        {"br;q=0, gzip", Encoding::Gzip},
        {"br;q=0.000, gzip;q=0, deflate", Encoding::Deflate},
        {"br;q=0.1", Encoding::Brotli},
        {"identity", Encoding::None},
        {"*", Encoding::None},
        {"brotli, gzipx, xdeflate", Encoding::None},
    };
    for (const auto& c : cases) EXPECT_EQ(ChooseEncoding(c.header), c.want) << c.header;
}

TEST(Compress, TypesAndLevels) {
    // Case and parameters after the semicolon do not matter. The last row has text/ inside the
    // type but not at its start, so a plain substring search would wrongly accept it.
    struct TypeCase {
        const char* type;
        bool want;
    } types[] = {
        {"application/json", true}, {"text/html; charset=utf-8", true}, {"Text/Plain", true},
        {"", true},  // the default text/plain
        {"image/svg+xml", true}, {"image/x-icon", true}, {"font/woff2", true}, {"multipart/mixed", true},
        {"image/png", false}, {"video/mp4", false}, {"audio/mpeg", false}, {"img/text/", false},
    };
    for (const auto& c : types) EXPECT_EQ(CompressibleType(c.type), c.want) << c.type;

    // Only -1 to 2 are kept; everything else becomes 0, including 2 to the power of 40, which does
    // not fit an int.
    struct LevelCase {
        int64_t configured;
        int want;
    } levels[] = {{-1, -1}, {0, 0}, {1, 1}, {2, 2}, {3, 0}, {-2, 0}, {99, 0}, {int64_t{1} << 40, 0}};
    for (const auto& c : levels) EXPECT_EQ(CompressLevel(c.configured), c.want) << c.configured;
}

TEST(Compress, EveryCodingAndLevelRoundTrips) {
    std::string body;
    // The repeated rows add up to about 7 KB, so the bound of a quarter below asks for less than
    // about 1.8 KB even at the weakest level.
    for (int i = 0; i < 200; ++i) body += R"({"id":)" + std::to_string(i) + R"(,"title":"row","slug":"s"},)";
    for (int level = 0; level <= 2; ++level) {
        for (Encoding e : {Encoding::Brotli, Encoding::Gzip, Encoding::Deflate}) {
            SCOPED_TRACE(std::string(EncodingName(e)) + " level " + std::to_string(level));
            // Twice: the per-thread streams are reused.
            for (int round = 0; round < 2; ++round) {
                // The second round would fail if the first left pending data or an ended state
                // behind in the reused stream.
                const auto packed = Compress(e, level, body);
                ASSERT_TRUE(packed);
                EXPECT_LT(packed->size(), body.size() / 4);
                const std::string back =
                    e == Encoding::Brotli ? Unbrotli(*packed) : Inflate(*packed, e == Encoding::Gzip);
                EXPECT_EQ(back, body);
            }
        }
    }
    // No coding and level -1 both yield no result instead of an uncompressed copy, so a caller has
    // to test the result before using it.
    EXPECT_FALSE(Compress(Encoding::None, 0, body));
    EXPECT_FALSE(Compress(Encoding::Gzip, -1, body));
}

// ---------------------------------------------------------------- profiling

TEST(Pprof, ProfileSeconds) {
    // The whole text must be a positive number; a sign, blank, unit or fraction that breaks this
    // gives 30 seconds. A positive number too large for 64 bits is capped at 2 to the power of 31,
    // while an equally large negative one gives 30.
    struct Case {
        const char* value;
        int64_t want;
    } cases[] = {
        {nullptr, 30}, {"", 30},   {"5", 5},     {"0", 30},   {"-4", 30},
        {"abc", 30},   {"3s", 30}, {" 7", 30},   {"1.5", 30}, {"99999999999999999999", int64_t{1} << 31},
        {"-99999999999999999999", 30},
    };
    for (const auto& c : cases) {
        // A null pointer marks an absent value. It must be sorted out here, since a std::string
        // cannot be built from it.
        const auto v = c.value ? std::optional<std::string>(c.value) : std::nullopt;
        EXPECT_EQ(ProfileSeconds(v), c.want) << (c.value ? c.value : "(none)");
    }
}

// ---------------------------------------------------------------- monitor

TEST(MonitorProc, ReadsTheKernelTables) {
    // A command name with blanks and parentheses, as the kernel writes it.
    const char* stat =
        "4242 (my (odd) name) S 1 4242 4242 0 -1 4194560 1539 0 0 0 250 75 0 0 20 0 9 0 12345 1000 200 18446744073709551615";
    // The name may itself contain parentheses, so fields are counted from the last closing one.
    // User and system time are the 12th and 13th words after it: 250 + 75 = 325.
    EXPECT_EQ(ParseProcessTicks(stat), 325u);
    EXPECT_FALSE(ParseProcessTicks("4242 (x) S 1 2"));
    EXPECT_FALSE(ParseProcessTicks("garbage"));

    const auto cpu = ParseProcStat("cpu  100 5 50 800 20 3 2 0 7 0\ncpu0 50 2 25 400 10 1 1 0 0 0\nintr 1\n");
    ASSERT_TRUE(cpu);
    // The first eight figures add up to 980. The 7 after them is guest time, which the kernel
    // already counts in user time, so adding it would count it twice.
    EXPECT_EQ(cpu->total, 980u);
    // Busy is the total without idle and I/O wait: 980 - 800 - 20 = 160.
    EXPECT_EQ(cpu->busy, 160u);
    // A line for a single core does not stand in for the summary line.
    EXPECT_FALSE(ParseProcStat("cpu0 1 2 3 4\n"));
    EXPECT_FALSE(ParseProcStat("cpu 1 x 3 4\n"));

    const auto mem = ParseMemInfo("MemTotal:       16000000 kB\nMemFree:   1000 kB\nMemAvailable:    4000000 kB\n");
    ASSERT_TRUE(mem);
    EXPECT_EQ(mem->total, 16000000ull * 1024);
    EXPECT_EQ(mem->available, 4000000ull * 1024);
    const auto old = ParseMemInfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 200 kB\n");
    ASSERT_TRUE(old);
    // Without MemAvailable the figure is the sum of free, buffers and cached: 100 + 50 + 200 = 350
    // kB, given in bytes.
    EXPECT_EQ(old->available, 350u * 1024);
    EXPECT_FALSE(ParseMemInfo("MemFree: 100 kB\n"));

    EXPECT_EQ(ParseLoadAvg("0.52 0.58 0.59 1/467 12345\n"), 0.52);
    EXPECT_FALSE(ParseLoadAvg(""));
    // The second figure is the resident size in pages, returned without conversion to bytes.
    EXPECT_EQ(ParseStatmResident("5000 1234 300 10 0 800 0\n"), 1234u);

    const char* tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
        "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n";
    // The heading line is not counted, while listening (0A) and established (01) sockets both are.
    EXPECT_EQ(CountSocketEntries(tcp), 2);
    EXPECT_EQ(CountSocketEntries(""), 0);
}

TEST(MonitorProc, JsonHasTheFixedKeys) {
    MonitorStats s;
    s.pid_cpu = 1.5;
    s.pid_ram = 1024;
    s.pid_conns = 3;
    s.os_cpu = 12.25;
    s.os_ram = 2048;
    s.os_total_ram = 4096;
    s.os_load_avg = 0.5;
    s.os_conns = 9;
    // The text is compared as a whole, so key order matters too. The fractions chosen are exact in
    // binary and print without rounding digits.
    EXPECT_EQ(MonitorJson(s), R"({"pid":{"cpu":1.5,"ram":1024,"conns":3},)"
                              R"("os":{"cpu":12.25,"ram":2048,"total_ram":4096,"load_avg":0.5,"conns":9}})");
    // The page carries the figures inside a script: nothing in them can close it.
    const std::string page = MonitorPage(R"({"x":"\u003c/script\u003e"})");
    // Equal first and last positions mean that the closing tag does not occur twice.
    EXPECT_EQ(page.find("</script>"), page.rfind("</script>"));
}

// ---------------------------------------------------------------- recovery

TEST(Recover, TheErrorAFailureBecomes) {
    // Taking the value by copy turns a string literal into a const char*, the same type that
    // throwing the literal would give.
    auto from = [](auto thrown) { return RecoveredError(std::make_exception_ptr(thrown)); };
    EXPECT_EQ(from(std::runtime_error("boom")).Text(), "boom");
    EXPECT_EQ(from(std::out_of_range("index 7")).Text(), "index 7");
    EXPECT_EQ(from("a C string").Text(), "a C string");
    EXPECT_EQ(from(std::string("a string")).Text(), "a string");
    EXPECT_EQ(from(platform::MakeError("an error value")).Text(), "an error value");
    // The concrete error type has to survive the conversion, or the status 418 would be lost along
    // with it.
    const platform::Err http = from(platform::http::HttpError(418, "teapot"));
    ASSERT_TRUE(http.As<platform::http::HttpError>());
    EXPECT_EQ(http.As<platform::http::HttpError>()->Status(), 418);
    // An int carries no message, yet the result must still count as an error and have some text;
    // the wording is left open.
    const platform::Err odd = from(42);
    EXPECT_TRUE(odd);
    EXPECT_FALSE(odd.Text().empty());
}

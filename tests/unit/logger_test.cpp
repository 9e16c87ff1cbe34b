/*
 * Gives the logger file descriptors that the tests own and matches the text read back from them.
 * Single-threaded cases go through Capture, which logs into a temporary file; the threaded ones
 * log into a small pipe emptied by a reader thread. Minimum level and time layout are
 * process-wide, so tests that change them in this process set them back at their end, while the
 * panic cases change the level only in a child process.
 */
#include "config/logger/logger.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>
#include <vector>

namespace logger = config::logger;

namespace {

// A logger writing into a file of a temporary folder, with the process-wide
// settings restored afterwards.
class Capture {
public:
    // O_RDWR because Text() reads back through the same descriptor the logger writes to. Two live
    // Captures would share whichever layout and level were set last.
    Capture(std::string layout, logger::Level min) {
        fd_ = ::open((testing_support::TempDir("portal-log-") + "/log").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        logger::SetTimeFormat(std::move(layout));
        logger::SetMinimumLevel(min);
        log_ = logger::Logger(std::make_shared<const logger::Sink>(logger::Sink{{fd_}}));
    }
    ~Capture() {
        ::close(fd_);
        logger::SetTimeFormat("%Y-%m-%dT%H:%M:%S%Ez");
        logger::SetMinimumLevel(logger::Level::Warn);
    }
    const logger::Logger& log() const { return log_; }
    // Reading to the end leaves the file offset there again after the rewind, so a line logged
    // after a call to Text() is still appended.
    std::string Text() const {
        std::string out;
        char buf[4096];
        ssize_t n;
        ::lseek(fd_, 0, SEEK_SET);
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    int fd_;
    logger::Logger log_;
};

}  // namespace

TEST(Logger, FieldsInOrderAndTheTimeLayouts) {
    // Numeric layouts give a bare number whose length tells the unit: 10 digits for seconds, then
    // 13, 16 and 19 for the finer ones. Other layouts give a quoted string. The fifth pattern
    // needs the x delimiter because it contains a parenthesis followed by a quote, which would end
    // a plain raw string.
    struct Case {
        const char* layout;
        const char* time_pattern;
    } cases[] = {
        {"", R"("time":\d{10})"},
        {"UNIXMS", R"("time":\d{13})"},
        {"UNIXMICRO", R"("time":\d{16})"},
        {"UNIXNANO", R"("time":\d{19})"},
        {"%Y-%m-%dT%H:%M:%S%Ez", R"x("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")x"},
        {"%H:%M %:z", R"("time":"\d\d:\d\d [+-]\d\d:\d\d")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        Capture cap(c.layout, logger::Level::Debug);
        cap.log().Info().Str("k", "v").Int("n", 3).Msg("Shutting down the app...");
        const std::string line = cap.Text();
        const std::regex want(std::string(R"(^\{"level":"info","k":"v","n":3,)") + c.time_pattern +
                              R"(,"message":"Shutting down the app\.\.\."\}\n$)");
        EXPECT_TRUE(std::regex_match(line, want)) << line;
    }
}

TEST(Logger, EmptyMessageAndErrorField) {
    Capture cap("", logger::Level::Debug);
    // An empty message leaves out the message key altogether. The angle brackets of the error text
    // stay as they are, unlike those inside an Any() value in the next test.
    cap.log().Error().Err(platform::MakeError("boom <x>")).Msg("");
    EXPECT_TRUE(std::regex_match(cap.Text(), std::regex(R"(^\{"level":"error","error":"boom <x>","time":\d+\}\n$)")))
        << cap.Text();
}

TEST(Logger, LogEscapingAndRecordFieldsWithTheApiEncoder) {
    Capture cap("", logger::Level::Debug);
    const std::map<std::string, std::string> data{{"t", "<b>"}};
    cap.log().Info().Any("data", data).Msg("\x1b[96msee you again\xF0\x9F\x91\x8B\x1b[0m line\nbreak \xff");
    const std::string text = cap.Text();
    EXPECT_NE(text.find(R"("data":{"t":"\u003cb\u003e"})"), std::string::npos) << text;
    EXPECT_NE(text.find("\"message\":\"\\u001b[96msee you again\xF0\x9F\x91\x8B\\u001b[0m line\\nbreak \\ufffd\""),
              std::string::npos)
        << text;
}

TEST(Logger, MinimumLevelDropsEntries) {
    {
        Capture cap("", logger::Level::Warn);
        cap.log().Info().Msg("dropped");
        cap.log().Debug().Msg("dropped");
        cap.log().Error().Msg("kept");
        const std::string text = cap.Text();
        EXPECT_EQ(text.find("dropped"), std::string::npos);
        EXPECT_NE(text.find("kept"), std::string::npos);
    }
    {
        Capture cap("", logger::Level::Disabled);
        cap.log().Error().Msg("nothing");
        EXPECT_EQ(cap.Text(), "");
    }
}

// EXPECT_EXIT runs its block in a child process, so neither the exit nor the level set there
// reaches other tests. Its pattern is matched against the child's stderr, so the second case also
// shows where logger::Log() writes.
TEST(Logger, PanicEndsTheProcessEvenWhenDropped) {
    EXPECT_EXIT(
        {
            logger::SetMinimumLevel(logger::Level::Disabled);
            logger::Log().Panic().Msg("gone");
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            logger::SetMinimumLevel(logger::Level::Debug);
            logger::Log().Panic().Err(platform::MakeError("why")).Msg("config not found");
        },
        ::testing::ExitedWithCode(1), R"("level":"panic","error":"why".*"message":"config not found")");
}

// Lines longer than a pipe keeps whole by itself (4 KiB), written from many
// threads at once, each arrive whole: one locked write per destination.
TEST(Logger, LongLinesFromManyThreadsNeverInterleave) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);  // small, so that long writes are split
    logger::SetMinimumLevel(logger::Level::Info);
    const logger::Logger log(std::make_shared<const logger::Sink>(logger::Sink{{pipe_fds[1]}}));
    constexpr int kThreads = 8, kLines = 20;
    std::string text;
    // Has to run while the writers do: the pipe holds far less than one 100000-character line, so
    // a writer blocks until something reads.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&log, t] {
            const std::string fill(100000, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) log.Info().Str("fill", fill).Msg("long");
        });
    }
    // Closing the write end once the writers are done is what ends the reader, as read() then
    // returns 0. Joining the reader before that close would wait forever.
    for (auto& w : writers) w.join();
    ::close(pipe_fds[1]);
    reader.join();
    ::close(pipe_fds[0]);
    logger::SetMinimumLevel(logger::Level::Warn);

    size_t lines = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        const std::string_view line(text.data() + at, nl - at);
        const size_t start = line.find("\"fill\":\"") + 8;
        // On a miss find() gives npos, and adding 8, the length of the key text, wraps round to 7;
        // hence the comparison with the same wrapped sum.
        ASSERT_NE(start, std::string::npos + 8);
        const char c = line[start];
        EXPECT_EQ(line.substr(start, 100000), std::string(100000, c)) << "line " << lines << " is mixed";
        ++lines;
        at = nl + 1;
    }
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

// A batched logger: every line whole, each thread's in the order written,
// next to the plain logger's lines to the same place; held back until its
// interval passes, or Flush, or the last copy goes.
TEST(Logger, BatchedLinesComeWholeInOrderWithinTheInterval) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    logger::SetMinimumLevel(logger::Level::Info);
    const logger::Logger plain(std::make_shared<const logger::Sink>(logger::Sink{{pipe_fds[1]}}));
    std::string text;
    auto drain = [&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    };
    std::atomic<bool> reading{true};
    // The read end is non-blocking, so drain() returns once the pipe is empty and the loop can
    // look at the flag. The drain() after the loop fetches what arrived during the final sleep.
    std::thread reader([&] {
        while (reading) {
            drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        drain();
    });
    auto read_so_far = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::count(text.begin(), text.end(), '\n');
    };
    constexpr int kThreads = 6, kLines = 3000;
    {
        // An hour does not pass within the test, so the timer cannot be what brings these lines
        // out: the first needs Flush(), and whatever is still held at the end of the block needs
        // the last copy to go.
        const logger::Logger batched = plain.Batched(std::chrono::hours(1));
        batched.Info().Str("n", "first").Msg("held");
        EXPECT_EQ(read_so_far(), 0) << "written before its time";
        batched.Flush();
        EXPECT_EQ(read_so_far(), 1);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) {
                    batched.Info().Int("t", t).Int("i", i).Str("fill", std::string(40, 'x')).Msg("batched");
                    if (i % 500 == 0) plain.Info().Int("t", t).Msg("plain");
                }
            });
        }
        for (auto& w : writers) w.join();
    }  // the last copy goes: the rest is written
    {
        // No Flush() here, and the logger is still alive at the check, so the interval alone has
        // to bring the line out; 200 ms is ten times what was asked for.
        const logger::Logger soon = plain.Batched(std::chrono::milliseconds(20));
        soon.Info().Msg("soon");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_NE(text.find("\"message\":\"soon\""), std::string::npos) << "not written within its interval";
    }
    reading = false;
    reader.join();
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    logger::SetMinimumLevel(logger::Level::Warn);

    std::vector<int> next(kThreads, 0);
    size_t plain_lines = 0;
    for (const auto& e : testing_support::JsonLines(text)) {
        const std::string_view m = e.at("message").as_string();
        if (m == "plain") ++plain_lines;
        if (m != "batched") continue;
        const auto t = e.at("t").as_int64();
        EXPECT_EQ(e.at("i").as_int64(), next[t]) << "thread " << t << " out of order";
        // Continues from the number just seen, so one lost line is reported once and not again for
        // each later line. Lines lost at the end of a run show up in the comparison of next with
        // 3000 below.
        next[t] = static_cast<int>(e.at("i").as_int64()) + 1;
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
    EXPECT_EQ(plain_lines, static_cast<size_t>(kThreads * kLines / 500));
}

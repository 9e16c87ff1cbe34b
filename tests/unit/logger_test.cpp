#include "config/logger/logger.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>

namespace logger = config::logger;

namespace {

// A logger writing into a temporary file, with the process-wide settings
// restored afterwards.
class Capture {
public:
    Capture(std::string layout, logger::Level min) {
        char path[] = "/tmp/logtestXXXXXX";
        fd_ = ::mkstemp(path);
        path_ = path;
        logger::SetTimeFormat(std::move(layout));
        logger::SetMinimumLevel(min);
        log_ = logger::Logger(std::make_shared<const logger::Sink>(logger::Sink{{fd_}}));
    }
    ~Capture() {
        ::close(fd_);
        ::unlink(path_.c_str());
        logger::SetTimeFormat("%Y-%m-%dT%H:%M:%S%Ez");
        logger::SetMinimumLevel(logger::Level::Warn);
    }
    const logger::Logger& log() const { return log_; }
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
    std::string path_;
    logger::Logger log_;
};

}  // namespace

TEST(Logger, FieldsInOrderAndTheTimeLayouts) {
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

#include "config/logger/logger.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

namespace {

// In a run that allows no skip (PORTAL_TEST_NO_SKIP=1, as CI sets it), a
// skip whose reason does not match PORTAL_TEST_SKIP_ALLOWED (an extended
// regular expression) is reported as a fatal failure of its test instead
// (so that what a skipped set-up would have left out is still left out): in CI
// every server and tool the tests need is there, so a skip means something
// did not run. Stands between the test thread and GoogleTest's own reporter.
class RefuseSkips : public ::testing::internal::HasNewFatalFailureHelper {
public:
    RefuseSkips() {
        const char* allowed = std::getenv("PORTAL_TEST_SKIP_ALLOWED");
        if (allowed && *allowed) allowed_.emplace(allowed, std::regex::extended);
    }

    void ReportTestPartResult(const ::testing::TestPartResult& result) override {
        if (result.type() != ::testing::TestPartResult::kSkip ||
            (allowed_ && std::regex_search(result.message(), *allowed_))) {
            HasNewFatalFailureHelper::ReportTestPartResult(result);
            return;
        }
        const std::string text =
            std::string("skipped in a run that allows no skip (PORTAL_TEST_NO_SKIP=1): ") + result.message();
        HasNewFatalFailureHelper::ReportTestPartResult(::testing::TestPartResult(
            ::testing::TestPartResult::kFatalFailure, result.file_name(), result.line_number(), text.c_str()));
    }

private:
    std::optional<std::regex> allowed_;
};

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Only warnings and worse from the service while tests run in-process.
    config::logger::SetMinimumLevel(config::logger::Level::Warn);
    ::testing::InitGoogleTest(&argc, argv);
    std::optional<RefuseSkips> refuse;
    if (const char* v = std::getenv("PORTAL_TEST_NO_SKIP"); v && std::string_view(v) == "1") refuse.emplace();
    const int status = RUN_ALL_TESTS();
    // What the CTest entries of whole suites read as "skipped"
    // (tests/CMakeLists.txt): GoogleTest's own "[  SKIPPED ]" also stands in
    // the output of a suite where some test failed.
    const int skipped = ::testing::UnitTest::GetInstance()->skipped_test_count();
    if (status == 0 && skipped > 0) std::printf("tests: %d skipped, none failed\n", skipped);
    std::fflush(stdout);
    refuse.reset();
    testing_support::RemoveTempDirs();
    return status;
}

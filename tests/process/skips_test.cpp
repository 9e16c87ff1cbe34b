// How a test program reports a skip (tests/support/main.cpp): as a skip,
// with the line a CTest entry of many tests reads; in a run that allows no
// skip (as CI's), as a failure unless its reason is allowed.
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace testing_support;
using namespace std::chrono_literals;

// Skips only when asked to (by the test below); passes otherwise.
TEST(Skips, Probe) {
    if (std::getenv("PORTAL_TEST_SKIP_PROBE")) GTEST_SKIP() << "the probe's own reason";
}

TEST(Skips, AreSkipsOrFailuresAsTheRunAllows) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    struct Case {
        std::vector<std::string> env;
        int status;
        std::string says;
    } cases[] = {
        {{"PORTAL_TEST_NO_SKIP=0"}, 0, "tests: 1 skipped, none failed"},
        {{"PORTAL_TEST_NO_SKIP=1", "PORTAL_TEST_SKIP_ALLOWED="}, 1,
         "skipped in a run that allows no skip (PORTAL_TEST_NO_SKIP=1): the probe's own reason"},
        {{"PORTAL_TEST_NO_SKIP=1", "PORTAL_TEST_SKIP_ALLOWED=no database|probe's own"}, 0, "tests: 1 skipped, none failed"},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.env));
        k.env.push_back("PORTAL_TEST_SKIP_PROBE=1");
        Process run(self, {"--gtest_filter=Skips.Probe"}, TempDir("skips"), k.env);
        EXPECT_EQ(run.Wait(30s), k.status) << run.Stdout();
        EXPECT_NE(run.Stdout().find(k.says), std::string::npos) << run.Stdout();
        // A refused skip is no skip: CTest reads GoogleTest's own mark of one as "skipped".
        EXPECT_EQ(run.Stdout().find("[  SKIPPED ]") == std::string::npos, k.status == 1) << run.Stdout();
    }
}

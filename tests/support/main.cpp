#include "config/logger/logger.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Only warnings and worse from the service while tests run in-process.
    config::logger::SetMinimumLevel(config::logger::Level::Warn);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    testing_support::RemoveTempDirs();
    return status;
}

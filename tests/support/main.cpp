#include "config/logger/logger.hpp"

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Only warnings and worse from the service while tests run in-process.
    config::logger::SetMinimumLevel(config::logger::Level::Warn);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "assembly/command_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using assembly::CommandLine;
using assembly::ReadCommandLine;
using Ending = CommandLine::Ending;

TEST(CommandLine, ReadsTheFileTheSwitchesAndTheFirstEnding) {
    const std::optional<bool> unset;
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> config;
        std::optional<bool> migrate, seed;
        Ending ending;
        std::string error;
    } cases[] = {
        {{}, std::nullopt, unset, unset, Ending::None, ""},
        {{"-config", "/a.toml"}, "/a.toml", unset, unset, Ending::None, ""},
        {{"--config=/b.toml", "-seed"}, "/b.toml", unset, true, Ending::None, ""},
        {{"-migrate=false", "--config", "/c.toml"}, "/c.toml", false, unset, Ending::None, ""},
        {{"-config", "/first.toml", "-config=/second.toml"}, "/first.toml", unset, unset, Ending::None, ""},
        {{"-config"}, "", unset, unset, Ending::None, ""},
        {{"-config", "-migrate"}, "-migrate", unset, unset, Ending::None, ""},  // the value, not a switch
        {{"--migrate", "--seed=1", "-migrate=F"}, std::nullopt, false, true, Ending::None, ""},
        // Reading stops at "--" and at the first argument that is not a switch.
        {{"--", "-config", "/d.toml"}, std::nullopt, unset, unset, Ending::None, ""},
        {{"serve", "-config", "/e.toml"}, std::nullopt, unset, unset, Ending::None, ""},
        {{"run", "-migrate", "-bogus"}, std::nullopt, unset, unset, Ending::None, ""},
        {{"-"}, std::nullopt, unset, unset, Ending::None, ""},
        // The first ending counts; the file named after it is still read.
        {{"-h", "-bogus"}, std::nullopt, unset, unset, Ending::Help, ""},
        {{"--help"}, std::nullopt, unset, unset, Ending::Help, ""},
        {{"--bogus", "-h", "-config", "/f.toml"}, "/f.toml", unset, unset, Ending::Malformed,
         "flag provided but not defined: -bogus"},
        {{"-migrate=maybe"}, std::nullopt, unset, unset, Ending::Malformed,
         "invalid boolean value \"maybe\" for -migrate: parse error"},
        {{"---seed"}, std::nullopt, unset, unset, Ending::Malformed, "bad flag syntax: ---seed"},
        {{"-=x", "-seed"}, std::nullopt, unset, true, Ending::Malformed, "bad flag syntax: -=x"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.args));
        const CommandLine cl = ReadCommandLine(k.args, "prog");
        EXPECT_EQ(cl.program, "prog");
        EXPECT_EQ(cl.args, k.args);
        EXPECT_EQ(cl.config, k.config);
        EXPECT_EQ(cl.migrate, k.migrate);
        EXPECT_EQ(cl.seed, k.seed);
        EXPECT_EQ(cl.ending, k.ending);
        EXPECT_EQ(cl.error, k.error);
    }
}

}  // namespace

// The command line, read once: the configuration file it names and the
// -migrate and -seed switches; what it asks beyond running (the usage, or a
// malformed switch reported) is done when the start step reads the switches.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace assembly {

struct CommandLine {
    std::string program;            // as the process was started ("server" when unnamed)
    std::vector<std::string> args;  // after the program, as given: a prefork child is started with them again
    std::optional<std::string> config;  // the first -config's value (empty when it has none)
    std::optional<bool> migrate;        // unset: the configuration's default
    std::optional<bool> seed;
    // The first of -h/-help and a malformed switch, with its error line.
    enum class Ending { None, Help, Malformed };
    Ending ending = Ending::None;
    std::string error;
};

// Switches have one or two dashes and an optional =value (a bare boolean
// switch means true); -config takes the next argument unless it has '='.
// Reading stops at "--" or the first argument that is not a switch.
CommandLine ReadCommandLine(std::vector<std::string> args, std::string program = "server");
CommandLine ReadCommandLine(int argc, char** argv);

// -h or -help: the usage on standard error, and the process ends with 0; a
// malformed switch: its error line and the usage, and it ends with 2.
void EndIfAsked(const CommandLine& cl);

}  // namespace assembly

/*
 * Turns the program's arguments into a CommandLine and, as a separate step, ends the process when
 * they ask for it. ReadCommandLine only records an ending and its message; it prints nothing and
 * always returns. The caller can therefore use the configuration path first and call EndIfAsked
 * later, which returns only when no ending was recorded.
 */
#include "assembly/command_line.hpp"

#include "platform/core/output.hpp"
#include "platform/core/text.hpp"

#include <unistd.h>

namespace assembly {

namespace {

std::string Usage(const std::string& program) {
    return "Usage of " + program +
           ":\n  -config string\n    \tconfiguration file (default: PORTAL_CONFIG, else the one fixed at build time)\n"
           "  -migrate\n    \tmigrate the database\n  -seed\n    \tseed the database\n";
}

}  // namespace

CommandLine ReadCommandLine(std::vector<std::string> args, std::string program) {
    CommandLine cl;
    cl.program = std::move(program);
    cl.args = std::move(args);
    // Only the first of -h/-help and a malformed switch counts; the rest is
    // still read, so that the configuration it names is loaded first.
    auto end = [&cl](CommandLine::Ending ending, std::string error = {}) {
        if (cl.ending != CommandLine::Ending::None) return;
        cl.ending = ending;
        cl.error = std::move(error);
    };
    // Reads from cl.args because the parameter has already been moved from.
    const std::vector<std::string>& a = cl.args;
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string& arg = a[i];
        // A lone "-", an empty argument and a plain word all stop the reading here; they remain in
        // cl.args.
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            ++dashes;
            if (arg.size() == 2) break;  // "--" ends the switches
        }
        std::string name = arg.substr(dashes);
        // What follows the dashes must start a name: "---x" leaves "-x" and "-=1" leaves "=1", and
        // both are malformed.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            end(CommandLine::Ending::Malformed, "bad flag syntax: " + arg);
            continue;
        }
        std::string value;
        bool has_value = false;
        // Splits at the first '=', so "config=a=b" gives the name "config" and the value "a=b".
        // The value is copied out before the name is cut short.
        if (const size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            has_value = true;
        }
        if (name == "config") {  // its value after '=', else the next argument
            if (!has_value) {
                // The next argument is taken whatever it looks like: "-config -seed" names a file
                // "-seed" and leaves seed unset. With nothing after it, the value is empty but
                // still counts as given.
                ++i;
                value = i < a.size() ? a[i] : std::string();
            }
            // The first -config wins, while for -migrate and -seed the last readable value does.
            if (!cl.config) cl.config = value;
            continue;
        }
        std::optional<bool>* target = nullptr;
        if (name == "migrate") target = &cl.migrate;
        if (name == "seed") target = &cl.seed;
        // Help is looked for only among names that are not switches, and a value on it is ignored:
        // "-help=x" still asks for the usage.
        if (!target) {
            if (name == "h" || name == "help") {
                end(CommandLine::Ending::Help);
            } else {
                end(CommandLine::Ending::Malformed, "flag provided but not defined: -" + name);
            }
            continue;
        }
        if (!has_value) {
            *target = true;
            continue;
        }
        // A value that cannot be parsed leaves the switch as it was, unset or set by an earlier
        // argument.
        if (const auto parsed = platform::ParseBoolWord(value)) {
            *target = *parsed;
        } else {
            end(CommandLine::Ending::Malformed, "invalid boolean value \"" + value + "\" for -" + name + ": parse error");
        }
    }
    return cl;
}

CommandLine ReadCommandLine(int argc, char** argv) {
    // With argc 0 both ends of the range are argv itself, giving no arguments and the name
    // "server"; otherwise argv[0] is the name and is left out of the arguments.
    return ReadCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), argc > 0 ? argv[0] : "server");
}

void EndIfAsked(const CommandLine& cl) {
    switch (cl.ending) {
        case CommandLine::Ending::None:
            return;
        case CommandLine::Ending::Help:
            // Written straight to the descriptor, since _exit flushes no stdio buffers and runs no
            // exit handlers.
            platform::WriteAll(STDERR_FILENO, Usage(cl.program));
            ::_exit(0);
        case CommandLine::Ending::Malformed:
            platform::WriteAll(STDERR_FILENO, cl.error + "\n" + Usage(cl.program));
            ::_exit(2);
    }
}

}  // namespace assembly

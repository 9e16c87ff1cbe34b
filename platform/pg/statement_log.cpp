// The statement log: failed statements and slow ones, coloured, on standard output.
#include "platform/pg/pg.hpp"

#include "platform/core/output.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace platform::pg {

namespace {

// "\n<red>2024/01/31 12:00:00 " followed by what the entry is.
std::string EntryStart() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // Fills a local tm instead of the C library's shared one, so threads may log at the same time.
    localtime_r(&now, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
    return std::string("\n\x1b[31m") + when;
}

}  // namespace

// Whether a statement was slow is the caller's decision: without an error the entry is labelled
// slow, whatever `took` says. A negative `rows` means the count is unknown and shows as a dash.
void LogStatement(std::string_view sql, std::chrono::nanoseconds took, int64_t rows, std::string_view error) {
    const double ms = static_cast<double>(took.count()) / 1e6;
    char timing[64];
    // 1234567 ns is shown as 1.235ms.
    std::snprintf(timing, sizeof timing, "[%.3fms] ", ms);
    std::string line = EntryStart();
    if (!error.empty()) {
        line += " \x1b[1;31m[error] ";
        line += error;
    } else {
        line += " \x1b[1;33m[SLOW SQL >= 200ms]";
    }
    line += "\n\x1b[0m\x1b[33m";
    line += timing;
    line += "\x1b[34;1m[rows:" + (rows < 0 ? std::string("-") : std::to_string(rows)) + "]\x1b[0m ";
    line += sql;
    line += '\n';
    WriteAll(STDOUT_FILENO, line);
}

// The label changes the red left on by EntryStart() to green, and the reset at the end keeps the
// colour from running on.
void LogRecovered(std::string_view text) {
    std::string line = EntryStart();
    line += " \x1b[1;32m[info] ";
    line += text;
    line += "\x1b[0m\n";
    WriteAll(STDOUT_FILENO, line);
}

}  // namespace platform::pg

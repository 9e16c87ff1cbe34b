// Structured logging: one JSON object per line.
//
// Fields come in the order "level", the entry's own fields, "time", "message"
// (left out when empty). The time layout and the minimum level are process-wide
// and set once by NewLogger; every logger of the process obeys them. An entry
// at panic level ends the process after it is written, even when the minimum
// level drops it.
#pragma once

#include "platform/core/error.hpp"
#include "platform/json/writer.hpp"

#include <fmt/printf.h>

#include <chrono>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace config {
struct Config;
}

namespace config::logger {

enum class Level : int8_t {
    Trace = -1,
    Debug = 0,
    Info = 1,
    Warn = 2,
    Error = 3,
    Fatal = 4,
    Panic = 5,
    NoLevel = 6,
    Disabled = 7,
};

class Batch;

// Where entries go: each line is written with one write per destination,
// or gathered in a batch first.
struct Sink {
    std::vector<int> fds;
    std::shared_ptr<Batch> batch;  // null: each line at once
};

class Logger;

class Entry {
public:
    Entry(const Logger* logger, Level level);
    Entry(Entry&&) = default;
    Entry(const Entry&) = delete;
    ~Entry();

    Entry& Str(std::string_view key, std::string_view value);
    Entry& Int(std::string_view key, int64_t value);
    Entry& Err(const platform::Err& err);
    Entry& Err(std::string_view text);
    // A field holding any value, written as the API encoder writes it.
    Entry& Any(std::string_view key, const platform::json::Any& value);

    void Msg(std::string_view message);
    void Send() { Msg({}); }
    template <class... Args>
    void Msgf(std::string_view format, const Args&... args) {
        if (!enabled_ && level_ != Level::Panic && level_ != Level::Fatal) return;
        Msg(fmt::sprintf(format, args...));
    }

private:
    const Logger* logger_;
    Level level_;
    bool enabled_;
    bool done_ = false;
    std::string buf_;
};

class Logger {
public:
    Logger();  // the process's default destination: standard error
    explicit Logger(std::shared_ptr<const Sink> sink) : sink_(std::move(sink)) {}

    Entry Trace() const { return Entry(this, Level::Trace); }
    Entry Debug() const { return Entry(this, Level::Debug); }
    Entry Info() const { return Entry(this, Level::Info); }
    Entry Warn() const { return Entry(this, Level::Warn); }
    Entry Error() const { return Entry(this, Level::Error); }
    Entry Fatal() const { return Entry(this, Level::Fatal); }
    Entry Panic() const { return Entry(this, Level::Panic); }

    void WriteLine(std::string_view line) const;

    // A copy whose entries carry `fields` (string values) after their level.
    Logger With(const std::vector<std::pair<std::string_view, std::string>>& fields) const;

    // A copy whose entries are written in batches, for entries written by
    // the thousand a second (the access log): each thread's lines gather in
    // a buffer of its own, written whole (one write per destination, never
    // a line in parts) once it holds 64 KiB, and by a thread of the batch's
    // own at most `every` after they came. The batch's last lines are written
    // by Flush, and when the last copy goes.
    Logger Batched(std::chrono::milliseconds every) const;
    // Writes what the batch holds now; nothing for a logger without one.
    void Flush() const;

private:
    friend class Entry;
    std::shared_ptr<const Sink> sink_;
    std::string fields_;  // JSON text: ,"key":"value"...
};

// Process-wide settings and the process-wide default logger.
void SetTimeFormat(std::string layout);
void SetMinimumLevel(Level level);
Level MinimumLevel();
const Logger& Log();
void SetDefaultLogger(Logger logger);

// The time stamp of an entry in the process-wide layout, as JSON text.
void AppendTimeField(std::string& out);
// Formats the instant `t` with a strftime layout that also knows %:z (+07:00)
// and %Ez (Z for UTC, otherwise +07:00).
std::string FormatTime(std::string_view layout, int64_t unix_seconds, int64_t nanos);

std::string_view LevelName(Level level);

// Builds the application logger from the logger settings (see config.toml).
Logger NewLogger(const Config& cfg);

}  // namespace config::logger

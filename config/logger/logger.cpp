/*
 * Builds each log entry as one JSON line and writes it to the descriptors of its logger's sink. A
 * level method of a logger makes an Entry, which opens the object and copies in the logger's own
 * fields; chained calls append more, and Msg adds the time, closes the object and hands the line
 * to WriteLine. The time layout, minimum level and default logger sit in one process-wide Settings
 * object read without a lock, so set them before other threads log.
 */
#include "config/logger/logger.hpp"

#include "config/config/config.hpp"
#include "platform/core/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

namespace config::logger {

namespace {

struct Settings {
    std::string time_layout = "%Y-%m-%dT%H:%M:%S%Ez";  // RFC 3339 until NewLogger runs
    Level min_level = Level::Debug;
    Logger default_logger;
};

// Built on first use, so logging already works while other static objects are being constructed.
Settings& settings() {
    static Settings s;
    return s;
}

std::shared_ptr<const Sink> StderrSink() {
    static const auto sink = std::make_shared<const Sink>(Sink{{STDERR_FILENO}});
    return sink;
}

// Takes the offset in seconds east of UTC; the sign is written first so the divisions see a
// positive number: -12600 gives -03:30.
void AppendZone(std::string& out, long off, bool z_for_utc) {
    if (off == 0 && z_for_utc) {
        out.push_back('Z');
        return;
    }
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    out += fmt::format("{:02}:{:02}", off / 3600, off / 60 % 60);
}

}  // namespace

std::string_view LevelName(Level level) {
    switch (level) {
        case Level::Trace: return "trace";
        case Level::Debug: return "debug";
        case Level::Info: return "info";
        case Level::Warn: return "warn";
        case Level::Error: return "error";
        case Level::Fatal: return "fatal";
        case Level::Panic: return "panic";
        default: return "";
    }
}

std::string FormatTime(std::string_view layout, int64_t unix_seconds, int64_t nanos) {
    (void)nanos;
    std::time_t tt = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::string out;
    std::string chunk;
    auto flush = [&] {
        if (chunk.empty()) return;
        char buf[512];
        const size_t n = std::strftime(buf, sizeof buf, chunk.c_str(), &tm);
        out.append(buf, n);
        chunk.clear();
    };
    // Plain text and ordinary directives gather in chunk for strftime; the two zone forms flush it
    // first, which keeps the output in layout order.
    for (size_t i = 0; i < layout.size(); ++i) {
        if (layout.substr(i, 3) == "%:z") {
            flush();
            AppendZone(out, tm.tm_gmtoff, false);
            i += 2;
        } else if (layout.substr(i, 3) == "%Ez") {
            flush();
            AppendZone(out, tm.tm_gmtoff, true);
            i += 2;
        } else if (layout[i] == '%' && i + 1 < layout.size()) {
            // Copying the pair whole keeps an escaped percent from starting a zone form: %%:z
            // comes out as %:z.
            chunk.push_back('%');
            chunk.push_back(layout[++i]);
        } else {
            chunk.push_back(layout[i]);
        }
    }
    flush();
    return out;
}

void AppendTimeField(std::string& out) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const std::string& layout = settings().time_layout;
    // Numeric layouts are written unquoted: 1700000000123456789 ns gives 1700000000 for an empty
    // layout and 1700000000123 for UNIXMS.
    if (layout.empty()) {
        out += std::to_string(ns / 1'000'000'000);
    } else if (layout == "UNIXMS") {
        out += std::to_string(ns / 1'000'000);
    } else if (layout == "UNIXMICRO") {
        out += std::to_string(ns / 1'000);
    } else if (layout == "UNIXNANO") {
        out += std::to_string(ns);
    } else {
        platform::json::AppendEscaped(out, FormatTime(layout, ns / 1'000'000'000, ns % 1'000'000'000),
                                      platform::json::Escaping::Log);
    }
}

void SetTimeFormat(std::string layout) { settings().time_layout = std::move(layout); }
void SetMinimumLevel(Level level) { settings().min_level = level; }
Level MinimumLevel() { return settings().min_level; }
const Logger& Log() { return settings().default_logger; }
void SetDefaultLogger(Logger logger) { settings().default_logger = std::move(logger); }

Logger::Logger() : sink_(StderrSink()) {}

void Logger::WriteLine(std::string_view line) const {
    // A failed destination does not stop the others.
    for (int fd : sink_->fds) platform::WriteAll(fd, line);
}

// Whether the entry is kept is decided here once; a later change of the minimum level does not
// affect it. The logger is held by pointer and must live until Msg.
Entry::Entry(const Logger* logger, Level level)
    : logger_(logger), level_(level), enabled_(level >= MinimumLevel() && MinimumLevel() != Level::Disabled) {
    if (!enabled_) return;
    buf_.reserve(256);
    buf_ += "{\"level\":\"";
    buf_ += LevelName(level);
    buf_ += '"';
    buf_ += logger->fields_;
}

Logger Logger::With(const std::vector<std::pair<std::string_view, std::string>>& fields) const {
    // The copy shares the sink and keeps earlier fields; a repeated key is appended again, not
    // replaced.
    Logger copy = *this;
    for (const auto& [key, value] : fields) {
        copy.fields_.push_back(',');
        platform::json::AppendEscaped(copy.fields_, key, platform::json::Escaping::Log);
        copy.fields_.push_back(':');
        platform::json::AppendEscaped(copy.fields_, value, platform::json::Escaping::Log);
    }
    return copy;
}

Entry::~Entry() = default;

Entry& Entry::Str(std::string_view key, std::string_view value) {
    if (!enabled_) return *this;
    buf_.push_back(',');
    platform::json::AppendEscaped(buf_, key, platform::json::Escaping::Log);
    buf_.push_back(':');
    platform::json::AppendEscaped(buf_, value, platform::json::Escaping::Log);
    return *this;
}

Entry& Entry::Int(std::string_view key, int64_t value) {
    if (!enabled_) return *this;
    buf_.push_back(',');
    platform::json::AppendEscaped(buf_, key, platform::json::Escaping::Log);
    buf_.push_back(':');
    buf_ += std::to_string(value);
    return *this;
}

Entry& Entry::Err(const platform::Err& err) {
    // An empty error adds no field, so callers can pass a result unchecked.
    if (!err) return *this;
    return Str("error", err.Text());
}

Entry& Entry::Err(std::string_view text) { return Str("error", text); }

Entry& Entry::Any(std::string_view key, const platform::json::Any& value) {
    if (!enabled_) return *this;
    buf_.push_back(',');
    platform::json::AppendEscaped(buf_, key, platform::json::Escaping::Log);
    buf_.push_back(':');
    platform::json::Writer w(buf_, platform::json::Escaping::Api);
    value.WriteTo(w);
    return *this;
}

void Entry::Msg(std::string_view message) {
    // A second call does nothing, so an entry is written at most once; one that never reaches Msg
    // is not written.
    if (done_) return;
    done_ = true;
    if (enabled_) {
        buf_ += ",\"time\":";
        AppendTimeField(buf_);
        if (!message.empty()) {
            buf_ += ",\"message\":";
            platform::json::AppendEscaped(buf_, message, platform::json::Escaping::Log);
        }
        buf_ += "}\n";
        logger_->WriteLine(buf_);
    }
    // Fatal ends the process just as Panic does; _exit runs no destructors or exit handlers.
    if (level_ == Level::Panic || level_ == Level::Fatal) ::_exit(1);
}

Logger NewLogger(const Config& cfg) {
    SetTimeFormat(cfg.Logger.TimeFormat);
    if (cfg.Logger.Prettier) {
        Sink sink;
        sink.fds.push_back(STDOUT_FILENO);
        // O_APPEND puts each write at the file's end, so processes sharing the file do not
        // overwrite one another; if it cannot be opened, standard output alone is used.
        const int fd = ::open("debug.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
        if (fd >= 0) sink.fds.push_back(fd);  // stays open until the process ends
        SetDefaultLogger(Logger(std::make_shared<const Sink>(std::move(sink))));
    }
    SetMinimumLevel(static_cast<Level>(cfg.Logger.Level.value));
    // Returns a copy: a later SetDefaultLogger leaves it alone, while the time layout and level
    // still apply to it.
    return Log();
}

}  // namespace config::logger

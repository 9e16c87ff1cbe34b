/*
 * Builds each log entry as one JSON line in the entry's own buffer and sends it to a logger's file
 * descriptors, either at once or through per-thread buffers that a background thread empties. An
 * entry opens the object with its level and the logger's ready-made fields, grows as calls append
 * to it, and is closed by Msg, which adds time and message and passes the line on. Time layout,
 * minimum level and default logger sit in one process-wide object that has no lock, so set them
 * before other threads log.
 */
#include "config/logger/logger.hpp"

#include "config/config/config.hpp"
#include "platform/core/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace config::logger {

namespace {

struct Settings {
    std::string time_layout = "%Y-%m-%dT%H:%M:%S%Ez";  // RFC 3339 until NewLogger runs
    Level min_level = Level::Debug;
    Logger default_logger;
};

// Built on first use, so code that logs while other statics are being initialised still finds
// valid settings.
Settings& settings() {
    static Settings s;
    return s;
}

std::shared_ptr<const Sink> StderrSink() {
    static const auto sink = std::make_shared<const Sink>(Sink{{STDERR_FILENO}});
    return sink;
}

// `off` is in seconds east of UTC. The sign goes out first so that the divisions work on a
// positive number: -12600 gives '-', then 3 hours and 210 % 60 = 30 minutes, "-03:30".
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

// NoLevel and Disabled have no name, so an entry at NoLevel begins with an empty "level" value.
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

// Works in the process's local time zone. Ordinary layout text gathers in `chunk` for strftime,
// and the two zone forms are written by AppendZone, so the pending chunk must be flushed before
// each of them to keep the order.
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
        // strftime returns 0 when the result and its terminator do not fit in the buffer, in which
        // case this chunk adds nothing.
        const size_t n = std::strftime(buf, sizeof buf, chunk.c_str(), &tm);
        out.append(buf, n);
        chunk.clear();
    };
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
            // A '%' and the character after it are taken together, so an escaped percent cannot
            // start a zone form: "%%:z" passes "%%" to strftime and comes out as the plain text
            // "%:z".
            chunk.push_back('%');
            chunk.push_back(layout[++i]);
        } else {
            chunk.push_back(layout[i]);
        }
    }
    flush();
    return out;
}

// An empty layout and the UNIX ones give a bare JSON number, any other layout a quoted string. For
// 1700000000123456789 ns, the empty layout writes 1700000000 and UNIXMS writes 1700000000123.
void AppendTimeField(std::string& out) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const std::string& layout = settings().time_layout;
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
// Refers to the stored object itself, which SetDefaultLogger assigns in place, so a reference kept
// from an earlier call sees the new logger.
const Logger& Log() { return settings().default_logger; }
void SetDefaultLogger(Logger logger) { settings().default_logger = std::move(logger); }

Logger::Logger() : sink_(StderrSink()) {}

namespace {

// A failed destination does not stop the others.
void WriteTo(const std::vector<int>& fds, std::string_view lines) {
    for (int fd : fds) platform::WriteAll(fd, lines);
}

}  // namespace

// The lines of each writing thread, gathered in a slot of its own behind a
// lock that only the flusher contends, once every `every`.
class Batch {
public:
    Batch(std::vector<int> fds, std::chrono::milliseconds every) : fds_(std::move(fds)), every_(every) {
        flusher_ = std::thread([this] {
            // wait_for gives false when `every_` has passed, which leads to a flush, and true once
            // stopping_ is set, which ends the thread.
            std::unique_lock<std::mutex> hold(stop_lock_);
            while (!stop_cv_.wait_for(hold, every_, [this] { return stopping_; })) Flush();
        });
    }
    // The flag is set under stop_lock_ so that the flusher cannot miss it between its test and its
    // wait. The thread is joined before the last Flush, which picks up what came after its final
    // round.
    ~Batch() {
        {
            std::lock_guard<std::mutex> hold(stop_lock_);
            stopping_ = true;
        }
        stop_cv_.notify_all();
        flusher_.join();
        Flush();
    }

    // A slot's lines are written under its lock, so that they go out in the
    // order they came.
    void Add(std::string_view line) {
        Slot& slot = Mine();
        const Hold hold(slot);
        slot.lines += line;
        // Tested after the whole line is in, so a slot can pass 64 KiB by part of a line. The
        // write then runs on the logging thread.
        if (slot.lines.size() >= kFull) Write(slot);
    }

    void Flush() {
        // Only the pointers are gathered under slots_lock_, so a thread making its first slot does
        // not wait for output. They stay valid because slots live as long as the batch and do not
        // move when the vector grows.
        std::vector<Slot*> slots;
        {
            std::lock_guard<std::mutex> hold(slots_lock_);
            for (auto& s : slots_) slots.push_back(s.get());
        }
        for (Slot* slot : slots) {
            const Hold hold(*slot);
            Write(*slot);
        }
    }

private:
    static constexpr size_t kFull = 64 * 1024;
    // Its lock is a flag: its thread takes it once per line, the flusher
    // rarely, so that taking it costs one exchange and freeing it a store.
    struct alignas(64) Slot {
        std::atomic<bool> busy{false};
        std::string lines;
    };
    // The acquire here pairs with the release in the destructor, so each holder sees the text the
    // previous one left.
    struct Hold {
        Slot& slot;
        explicit Hold(Slot& s) : slot(s) {
            while (slot.busy.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
        }
        ~Hold() { slot.busy.store(false, std::memory_order_release); }
    };

    // The caller must hold the slot.
    void Write(Slot& slot) {
        if (slot.lines.empty()) return;
        WriteTo(fds_, slot.lines);
        slot.lines.clear();
    }

    // The calling thread's slot, made the first time it writes. Found through
    // the batch's number, never its address: a later batch may have this one's.
    Slot& Mine() {
        thread_local uint64_t cached_id = 0;
        thread_local Slot* cached = nullptr;
        // The usual path, which takes no lock.
        if (cached_id == id_) return *cached;
        std::lock_guard<std::mutex> hold(slots_lock_);
        slots_.push_back(std::make_unique<Slot>());
        cached_id = id_;
        cached = slots_.back().get();
        return *cached;
    }

    // Starts at 1, so the 0 in a new thread's cache matches no batch.
    static inline std::atomic<uint64_t> next_id_{1};
    const uint64_t id_ = next_id_++;
    const std::vector<int> fds_;
    const std::chrono::milliseconds every_;
    std::mutex slots_lock_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::mutex stop_lock_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::thread flusher_;
};

void Logger::WriteLine(std::string_view line) const {
    if (sink_->batch) {
        sink_->batch->Add(line);
    } else {
        WriteTo(sink_->fds, line);
    }
}

// The copy gets a new sink over the same descriptors, so the original logger goes on writing each
// line at once.
Logger Logger::Batched(std::chrono::milliseconds every) const {
    Logger copy = *this;
    copy.sink_ = std::make_shared<const Sink>(Sink{sink_->fds, std::make_shared<Batch>(sink_->fds, every)});
    return copy;
}

void Logger::Flush() const {
    if (sink_->batch) sink_->batch->Flush();
}

// Whether the entry is written is settled here, and later calls on a disabled one append nothing.
// The second test matters for level Disabled itself, since 7 >= 7 would pass the first. The entry
// keeps only a pointer, so the logger must outlive the call to Msg.
Entry::Entry(const Logger* logger, Level level)
    : logger_(logger), level_(level), enabled_(level >= MinimumLevel() && MinimumLevel() != Level::Disabled) {
    if (!enabled_) return;
    buf_.reserve(256);
    buf_ += "{\"level\":\"";
    buf_ += LevelName(level);
    buf_ += '"';
    buf_ += logger->fields_;
}

// Fields are escaped once here and then copied as finished text into each entry: key "id" with
// value "7" becomes ,"id":"7". Repeated keys are not merged.
Logger Logger::With(const std::vector<std::pair<std::string_view, std::string>>& fields) const {
    Logger copy = *this;
    for (const auto& [key, value] : fields) {
        copy.fields_.push_back(',');
        platform::json::AppendEscaped(copy.fields_, key, platform::json::Escaping::Log);
        copy.fields_.push_back(':');
        platform::json::AppendEscaped(copy.fields_, value, platform::json::Escaping::Log);
    }
    return copy;
}

// Writes nothing: an entry that never reaches Msg or Send is dropped.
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
    // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out
    // of room.
    char digits[24];
    buf_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    return *this;
}

// An unset error adds no field, so callers can chain this without testing first.
Entry& Entry::Err(const platform::Err& err) {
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

// Only the first call counts. The newline joins the same buffer, so a line and its end are handed
// over together.
void Entry::Msg(std::string_view message) {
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
    // Outside the enabled_ test, so a Fatal or Panic entry ends the process even when its level is
    // filtered out. _exit runs no destructors or exit handlers.
    if (level_ == Level::Panic || level_ == Level::Fatal) ::_exit(1);
}

// Changes the process-wide settings and returns a copy of the default logger. Without Prettier the
// current default logger stays in place; with it, output goes to standard output and, if the file
// opens, to debug.log too.
Logger NewLogger(const Config& cfg) {
    SetTimeFormat(cfg.Logger.TimeFormat);
    if (cfg.Logger.Prettier) {
        Sink sink;
        sink.fds.push_back(STDOUT_FILENO);
        // O_APPEND puts each write at the current end of the file, so earlier content is kept;
        // O_CLOEXEC keeps the descriptor out of programs started by exec.
        const int fd = ::open("debug.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
        if (fd >= 0) sink.fds.push_back(fd);  // stays open until the process ends
        SetDefaultLogger(Logger(std::make_shared<const Sink>(std::move(sink))));
    }
    SetMinimumLevel(static_cast<Level>(cfg.Logger.Level.value));
    return Log();
}

}  // namespace config::logger

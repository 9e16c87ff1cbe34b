/*
 * Samples process and machine figures from /proc and serves the latest sample as JSON or inside an
 * HTML page. Sample passes the texts through the pure parsers, works out CPU shares against the
 * previous reading in prev_, and publishes a whole MonitorStats under mu_, which request handlers
 * copy out through Stats. A second mutex, run_mu_, guards only the stop flag, so a slow read of
 * /proc holds up neither a request nor the setting of that flag.
 */
#include "app/middleware/monitor.hpp"

#include "platform/json/writer.hpp"

#include <unistd.h>

#include <charconv>

namespace app::middleware {

namespace {

// The next blank-separated field of `s`, consumed.
std::string_view NextField(std::string_view& s) {
    // Stops in front of a newline without consuming it. At the end of the line the field is empty,
    // which callers take as no more fields: "  12 34" gives "12" and leaves " 34".
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
    const std::string_view field = s.substr(i, j - i);
    s.remove_prefix(j);
    return field;
}

std::optional<uint64_t> ToUint(std::string_view s) {
    uint64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole field has to be digits: "12kB" stops at the k and is refused, as are a sign and a
    // number beyond 64 bits.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::string_view Line(std::string_view text, size_t& pos) {
    const size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Moves past the newline, or to the end when the last line has none, so the callers' loops
    // always advance and finish.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    return line;
}

}  // namespace

// The page's script reads these keys by name, so a key renamed here has to be renamed there too.
std::string MonitorJson(const MonitorStats& s) {
    std::string out;
    platform::json::Writer w(out);
    w.BeginObject();
    w.Key("pid");
    w.BeginObject();
    w.Key("cpu");
    w.Double(s.pid_cpu);
    w.Key("ram");
    w.Uint(s.pid_ram);
    w.Key("conns");
    w.Int(s.pid_conns);
    w.EndObject();
    w.Key("os");
    w.BeginObject();
    w.Key("cpu");
    w.Double(s.os_cpu);
    w.Key("ram");
    w.Uint(s.os_ram);
    w.Key("total_ram");
    w.Uint(s.os_total_ram);
    w.Key("load_avg");
    w.Double(s.os_load_avg);
    w.Key("conns");
    w.Int(s.os_conns);
    w.EndObject();
    w.EndObject();
    return out;
}

std::optional<CpuTimes> ParseProcStat(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        std::string_view line = Line(text, pos);
        // Compares the whole field, so the per-processor lines "cpu0", "cpu1" and so on do not
        // match.
        if (NextField(line) != "cpu") continue;
        // user nice system idle iowait irq softirq steal [guest guest_nice],
        // where guest time is already part of user time.
        uint64_t v[8] = {};
        size_t n = 0;
        for (; n < 8; ++n) {
            const std::string_view f = NextField(line);
            if (f.empty()) break;
            const auto x = ToUint(f);
            if (!x) return std::nullopt;
            v[n] = *x;
        }
        // The first four columns are required, since idle is the fourth; later ones that are
        // absent stay zero.
        if (n < 4) return std::nullopt;
        CpuTimes t;
        for (size_t i = 0; i < n; ++i) t.total += v[i];
        // Idle and iowait count as not busy: for "cpu 100 0 50 800 50" the total is 1000 and busy
        // is 150.
        t.busy = t.total - v[3] - v[4];
        return t;
    }
    return std::nullopt;
}

std::optional<uint64_t> ParseProcessTicks(std::string_view text) {
    // The command name in parentheses may hold blanks and parentheses.
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    // Fields after the name start at 3 (state); utime is 14, stime 15.
    std::string_view f;
    for (int field = 3; field <= 13; ++field) f = NextField(rest);
    // Both reads consume from rest, so they have to stay two statements in this order.
    const auto utime = ToUint(NextField(rest));
    const auto stime = ToUint(NextField(rest));
    if (f.empty() || !utime || !stime) return std::nullopt;
    return *utime + *stime;
}

std::optional<MemInfo> ParseMemInfo(std::string_view text) {
    std::optional<uint64_t> total, available, free_, buffers, cached;
    size_t pos = 0;
    while (pos < text.size()) {
        std::string_view line = Line(text, pos);
        const std::string_view key = NextField(line);
        const auto value = ToUint(NextField(line));
        if (!value) continue;
        const uint64_t bytes = *value * 1024;  // the table is in kB
        if (key == "MemTotal:") total = bytes;
        else if (key == "MemAvailable:") available = bytes;
        else if (key == "MemFree:") free_ = bytes;
        else if (key == "Buffers:") buffers = bytes;
        else if (key == "Cached:") cached = bytes;
    }
    if (!total) return std::nullopt;
    MemInfo m;
    m.total = *total;
    // Kernels before 3.14 give no MemAvailable: estimate it.
    m.available = available ? *available : free_.value_or(0) + buffers.value_or(0) + cached.value_or(0);
    // Keeps the subtraction total - available in Sample from wrapping below zero, which the
    // estimate above could otherwise cause.
    if (m.available > m.total) m.available = m.total;
    return m;
}

std::optional<double> ParseLoadAvg(std::string_view text) {
    const std::string_view f = NextField(text);
    double v = 0;
    const auto r = std::from_chars(f.data(), f.data() + f.size(), v);
    if (f.empty() || r.ec != std::errc() || r.ptr != f.data() + f.size()) return std::nullopt;
    return v;
}

int64_t CountSocketEntries(std::string_view text) {
    int64_t n = 0;
    size_t pos = 0;
    bool heading = true;
    while (pos < text.size()) {
        const std::string_view line = Line(text, pos);
        if (heading) {
            heading = false;
            continue;
        }
        // An entry writes its addresses as address:port, so the colon tells it from a blank line.
        if (line.find(':') != std::string_view::npos) ++n;
    }
    return n;
}

// ---------------------------------------------------------------- Monitor

Monitor::Monitor(platform::http::App& app, std::chrono::milliseconds period) : app_(app), period_(period) {
    // Runs before the thread exists, so the first request already finds figures and prev_ is never
    // used by two threads at once.
    Sample();
    thread_ = std::thread([this] { Run(); });
}

Monitor::~Monitor() { Stop(); }

// May be called again, as the destructor does after Background: by then the thread is no longer
// joinable. The flag is set under run_mu_ so that the sampler cannot miss the wake-up between
// testing it and going to sleep. The sampling thread itself must not call this, as it would join
// itself.
void Monitor::Stop() {
    {
        std::lock_guard lock(run_mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

MonitorStats Monitor::Stats() const {
    std::lock_guard lock(mu_);
    return stats_;
}

void Monitor::Run() {
    std::unique_lock lock(run_mu_);
    // Gives false when the period has passed and true once stop_ is set, so a stop ends the wait
    // early. The lock is dropped around Sample to let Stop set the flag meanwhile.
    while (!cv_.wait_for(lock, period_, [this] { return stop_; })) {
        lock.unlock();
        Sample();
        lock.lock();
    }
}

void Monitor::Sample() {
    static const long kTicks = ::sysconf(_SC_CLK_TCK);
    static const long kPage = ::sysconf(_SC_PAGESIZE);

    MonitorStats s;
    const auto now = std::chrono::steady_clock::now();
    const auto ticks = ParseProcessTicks(platform::ReadProcFile("/proc/self/stat"));
    const auto machine = ParseProcStat(platform::ReadProcFile("/proc/stat"));
    if (prev_.valid) {
        // Ticks become seconds of processor time, divided by the time passed: 150 more ticks at
        // 100 a second over 3 seconds are 50 percent. Several busy threads can exceed 100. The
        // comparisons below keep the unsigned differences from wrapping.
        const double wall = std::chrono::duration<double>(now - prev_.at).count();
        if (ticks && wall > 0 && kTicks > 0 && *ticks >= prev_.process_ticks)
            s.pid_cpu = static_cast<double>(*ticks - prev_.process_ticks) / static_cast<double>(kTicks) / wall * 100.0;
        // Both differences are in the same unit, so no tick rate is needed: 300 busy out of 1200
        // gives 25 percent.
        if (machine && machine->total > prev_.machine.total && machine->busy >= prev_.machine.busy)
            s.os_cpu = static_cast<double>(machine->busy - prev_.machine.busy) /
                       static_cast<double>(machine->total - prev_.machine.total) * 100.0;
    } else if (machine && machine->total > 0) {
        s.os_cpu = static_cast<double>(machine->busy) / static_cast<double>(machine->total) * 100.0;  // since boot
    }
    // Needs both readings. After a failed one, the next sample leaves the process CPU at 0 and
    // shows the machine's average since boot.
    prev_.valid = ticks && machine;
    if (ticks) prev_.process_ticks = *ticks;
    if (machine) prev_.machine = *machine;
    prev_.at = now;

    if (const auto pages = ParseStatmResident(platform::ReadProcFile("/proc/self/statm")); pages && kPage > 0)
        s.pid_ram = *pages * static_cast<uint64_t>(kPage);
    s.pid_conns = app_.OpenConnections().load(std::memory_order_relaxed);
    if (const auto mem = ParseMemInfo(platform::ReadProcFile("/proc/meminfo"))) {
        s.os_total_ram = mem->total;
        s.os_ram = mem->total - mem->available;
    }
    s.os_load_avg = ParseLoadAvg(platform::ReadProcFile("/proc/loadavg")).value_or(0);
    s.os_conns = CountSocketEntries(platform::ReadProcFile("/proc/net/tcp")) +
                 CountSocketEntries(platform::ReadProcFile("/proc/net/tcp6"));

    std::lock_guard lock(mu_);
    stats_ = s;
}

platform::http::Handler Monitor::Handler() {
    // shared_from_this needs a Monitor owned by a shared_ptr, as Register makes it; one on the
    // stack would throw here.
    return [self = shared_from_this()](platform::http::Ctx& c) -> boost::asio::awaitable<platform::Err> {
        if (c.Method() != "GET") co_return platform::http::HttpError(405, "Method Not Allowed");
        const std::string json = MonitorJson(self->Stats());
        if (c.Get("Accept") == "application/json") {
            c.Type("application/json");
            c.SendString(json);
        } else {
            c.Type("text/html; charset=utf-8");
            c.ResponseBody() = MonitorPage(json);
        }
        c.Status(200);
        co_return platform::Err{};
    };
}

}  // namespace app::middleware

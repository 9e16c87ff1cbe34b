/*
 * Collects counters and duration histograms without locks and writes them, with figures about the
 * process, in the Prometheus text format. Updates go to a stripe of atomic cells picked by the
 * calling worker, and readers sum over the stripes. Histogram data passes from Observe through
 * Snapshot to Exposition, which appends to one output string. The atomics are relaxed because each
 * cell is an independent total, so a reading taken during updates may mix slightly different
 * moments.
 */
#include "platform/core/metrics.hpp"

#include "platform/core/procfs.hpp"
#include "platform/core/runtime.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace platform::metrics {

// A thread that is no worker gets the index just past the regular stripes, so arrays indexed with
// this need stripes + 1 entries. With 4 stripes, worker 6 uses stripe 2 and other threads use
// stripe 4.
size_t Stripe(size_t stripes) {
    const int w = Runtime::CurrentWorker();
    return w >= 0 ? static_cast<size_t>(w) % stripes : stripes;
}

int64_t Counter::Value() const {
    int64_t sum = 0;
    for (const auto& c : cells_) sum += c.value.load(std::memory_order_relaxed);
    return sum;
}

Bounds DurationBounds() {
    static constexpr double kBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    return kBounds;
}

// A row holds one cell per bound, an overflow bucket and the sum in nanoseconds, rounded up to a
// multiple of eight: 14 bounds need 16 cells, and 23 / 8 * 8 gives 16. Rows are ordered by stripe,
// then by series, with one more stripe for threads that are not workers.
HistogramSet::HistogramSet(Bounds bounds, size_t series, size_t stripes)
    : bounds_(bounds), series_(series), stripes_(std::max<size_t>(1, stripes)), row_((bounds.size() + 2 + 7) / 8 * 8) {
    for (double b : bounds_) limits_.push_back(std::chrono::nanoseconds(static_cast<int64_t>(b * 1e9)));
    const size_t cells = row_ * series_ * (stripes_ + 1);
    cells_ = std::make_unique<std::atomic<int64_t>[]>(cells);
    for (size_t i = 0; i < cells; ++i) cells_[i].store(0, std::memory_order_relaxed);
}

// Limits are inclusive and must ascend, since the search stops at the first one not exceeded. With
// DurationBounds, 3 ms lands in bucket 3 (up to 5 ms) and anything over 10 s in bucket 14. Only
// that one bucket grows; Histogram does the accumulating.
void HistogramSet::Observe(size_t series, std::chrono::nanoseconds took) {
    size_t bucket = 0;
    while (bucket < limits_.size() && took > limits_[bucket]) ++bucket;
    std::atomic<int64_t>* row = &cells_[(Stripe(stripes_) * series_ + series) * row_];
    row[bucket].fetch_add(1, std::memory_order_relaxed);
    row[bounds_.size() + 1].fetch_add(took.count(), std::memory_order_relaxed);
}

HistogramData HistogramSet::Snapshot(size_t series) const {
    const size_t n = bounds_.size();
    HistogramData d;
    d.buckets.assign(n + 1, 0);
    int64_t ns = 0;
    for (size_t stripe = 0; stripe <= stripes_; ++stripe) {
        const std::atomic<int64_t>* row = &cells_[(stripe * series_ + series) * row_];
        for (size_t i = 0; i <= n; ++i) d.buckets[i] += row[i].load(std::memory_order_relaxed);
        ns += row[n + 1].load(std::memory_order_relaxed);
    }
    // Derived from the bucket values just read, so the count always equals their total even while
    // other threads keep observing.
    for (int64_t b : d.buckets) d.count += b;
    d.sum = static_cast<double>(ns) / 1e9;
    return d;
}

// ---------------------------------------------------------------- text format

namespace {

// Gives the shortest text that reads back as the same double: 10 becomes "10" and 0.0005 becomes
// "5e-04".
void AppendNumber(std::string& out, double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void AppendNumber(std::string& out, int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void AppendLabelValue(std::string& out, std::string_view v) {
    for (char ch : v) {
        if (ch == '\\') out += "\\\\";
        else if (ch == '"') out += "\\\"";
        else if (ch == '\n') out += "\\n";
        else out += ch;
    }
}

}  // namespace

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// The separator starts as the opening brace and turns into a comma after the first label, so the
// extra label works with or without others. Its value is appended unescaped; Histogram passes only
// numbers and "+Inf" there.
void Exposition::Name(std::string_view name, Labels labels, std::string_view extra_name, std::string_view extra_value) {
    out_.append(name);
    if (labels.size() == 0 && extra_name.empty()) {
        out_ += ' ';
        return;
    }
    char sep = '{';
    for (const auto& [k, v] : labels) {
        out_ += sep;
        out_.append(k).append("=\"");
        AppendLabelValue(out_, v);
        out_ += '"';
        sep = ',';
    }
    if (!extra_name.empty()) {
        out_ += sep;
        out_.append(extra_name).append("=\"").append(extra_value).append("\"");
    }
    out_.append("} ");
}

void Exposition::Sample(std::string_view name, Labels labels, double value) {
    Name(name, labels);
    AppendNumber(out_, value);
    out_ += '\n';
}

void Exposition::Sample(std::string_view name, Labels labels, int64_t value) {
    Name(name, labels);
    AppendNumber(out_, value);
    out_ += '\n';
}

// Turns separate bucket counts into the running totals the format wants: 2, 0, 3 are written as 2,
// 2, 5. The last round, past the bounds, writes the "+Inf" bucket.
void Exposition::Histogram(std::string_view name, Labels labels, Bounds bounds, const HistogramData& data) {
    const std::string bucket = std::string(name) + "_bucket";
    int64_t cumulative = 0;
    for (size_t i = 0; i <= bounds.size(); ++i) {
        cumulative += i < data.buckets.size() ? data.buckets[i] : 0;
        std::string le = "+Inf";
        if (i < bounds.size()) {
            le.clear();
            AppendNumber(le, bounds[i]);
        }
        Name(bucket, labels, "le", le);
        AppendNumber(out_, cumulative);
        out_ += '\n';
    }
    Sample(std::string(name) + "_sum", labels, data.sum);
    Sample(std::string(name) + "_count", labels, data.count);
}

// ---------------------------------------------------------------- the process

namespace {

// The field after the command (in parentheses, which may hold blanks) of
// /proc/self/stat, counted from the state (field 3) as 0.
std::string_view StatField(std::string_view stat, size_t index) {
    // Searches from the end because the command itself may contain a closing parenthesis.
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return {};
    std::string_view rest = stat.substr(close + 1);
    for (size_t i = 0;; ++i) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const size_t end = std::min(rest.find(' '), rest.size());
        // An end of 0 means the text ran out before the wanted field; the result is then empty,
        // which ToInt reads as 0.
        if (i == index || end == 0) return rest.substr(0, end);
        rest.remove_prefix(end);
    }
}

int64_t ToInt(std::string_view s) {
    int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// Seconds since the epoch at which the process started.
double StartTime() {
    // Computed once and kept. The process's start is given in clock ticks since boot, so a boot
    // time of 1700000000 and 12345 ticks at 100 per second give 1700000123.45.
    static const double start = [] {
        const std::string stat = ReadProcFile("/proc/stat");
        const size_t at = stat.find("\nbtime ");
        if (at == std::string::npos) return 0.0;
        const int64_t boot = ToInt(std::string_view(stat).substr(at + 7, stat.find('\n', at + 1) - at - 7));
        const int64_t ticks = ToInt(StatField(ReadProcFile("/proc/self/stat"), 19));  // field 22: starttime
        const long hz = ::sysconf(_SC_CLK_TCK);
        return static_cast<double>(boot) + (hz > 0 ? static_cast<double>(ticks) / static_cast<double>(hz) : 0.0);
    }();
    return start;
}

int64_t OpenDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    int64_t n = 0;
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n - 1;  // the listing's own descriptor
}

}  // namespace

void WriteProcess(Exposition& out) {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    out.Family("process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.");
    out.Sample("process_cpu_seconds_total", {}, seconds(use.ru_utime) + seconds(use.ru_stime));

    const auto pages = static_cast<int64_t>(ParseStatmResident(ReadProcFile("/proc/self/statm")).value_or(0));
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.Sample("process_resident_memory_bytes", {}, pages * static_cast<int64_t>(::sysconf(_SC_PAGESIZE)));

    out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.Sample("process_open_fds", {}, OpenDescriptors());
    rlimit fds{};
    ::getrlimit(RLIMIT_NOFILE, &fds);
    out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    // An unlimited value is the largest unsigned number and would turn into -1 in the cast, so it
    // is reported as INT64_MAX.
    out.Sample("process_max_fds", {}, static_cast<int64_t>(fds.rlim_cur == RLIM_INFINITY ? INT64_MAX : fds.rlim_cur));

    out.Family("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch, in seconds.");
    out.Sample("process_start_time_seconds", {}, StartTime());

#ifndef PORTAL_VERSION
#define PORTAL_VERSION "dev"
#endif
    out.Family("portal_build_info", "gauge", "Always 1; its labels name the build.");
    // The explicit int64_t picks the integer overload of Sample; a plain 1 would be ambiguous
    // between it and the double one.
    out.Sample("portal_build_info", {{"version", PORTAL_VERSION}, {"compiler", __VERSION__}}, int64_t{1});
}

}  // namespace platform::metrics

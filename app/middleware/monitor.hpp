// Monitoring page: the process's and the machine's CPU, memory, load and
// connections, read from /proc by a sampling thread every 3 seconds and kept
// under a lock. GET with "Accept: application/json" (exactly) answers the
// figures as JSON; any other GET answers an HTML page that charts them and
// polls for new ones. Other methods reaching the route (HEAD) get 405.
#pragma once

#include "platform/core/procfs.hpp"
#include "platform/http/app.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace app::middleware {

struct MonitorStats {
    double pid_cpu = 0;      // percent of one processor
    uint64_t pid_ram = 0;    // resident bytes
    int64_t pid_conns = 0;   // open HTTP connections
    double os_cpu = 0;       // percent of all processors
    uint64_t os_ram = 0;     // used bytes (total - available)
    uint64_t os_total_ram = 0;
    double os_load_avg = 0;  // one-minute load average
    int64_t os_conns = 0;    // TCP sockets of the machine
};

// {"pid":{"cpu","ram","conns"},"os":{"cpu","ram","total_ram","load_avg","conns"}}
std::string MonitorJson(const MonitorStats& s);

// ---- readers of /proc texts (pure) ----

struct CpuTimes {
    uint64_t busy = 0;
    uint64_t total = 0;
};
// The aggregate "cpu" line of /proc/stat.
std::optional<CpuTimes> ParseProcStat(std::string_view text);
// utime + stime (clock ticks) from /proc/<pid>/stat.
std::optional<uint64_t> ParseProcessTicks(std::string_view text);
// MemTotal and MemAvailable of /proc/meminfo, in bytes.
struct MemInfo {
    uint64_t total = 0;
    uint64_t available = 0;
};
std::optional<MemInfo> ParseMemInfo(std::string_view text);
// The one-minute figure of /proc/loadavg.
std::optional<double> ParseLoadAvg(std::string_view text);
using platform::ParseStatmResident;
// Socket entries of a /proc/net/tcp table (lines after the heading).
int64_t CountSocketEntries(std::string_view text);

// ---- the sampler and the route ----

class Monitor : public std::enable_shared_from_this<Monitor> {
public:
    // Samples once at once, then every `period` on a thread of its own.
    explicit Monitor(platform::http::App& app, std::chrono::milliseconds period = std::chrono::seconds(3));
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    void Stop();
    MonitorStats Stats() const;

    // The route handler (it keeps the monitor alive).
    platform::http::Handler Handler();

private:
    struct Previous {
        uint64_t process_ticks = 0;
        CpuTimes machine;
        std::chrono::steady_clock::time_point at;
        bool valid = false;
    };

    void Sample();
    void Run();

    platform::http::App& app_;
    const std::chrono::milliseconds period_;
    Previous prev_;  // the sampling thread's own

    mutable std::mutex mu_;
    MonitorStats stats_;

    std::mutex run_mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

// The HTML page with `initial_json` as its first sample.
std::string MonitorPage(std::string_view initial_json);

}  // namespace app::middleware

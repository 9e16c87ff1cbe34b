/*
 * Serves profiles of the running process below one path prefix and passes other paths on.
 * PprofHandler strips the prefix and chooses by what remains. The timed CPU and heap profiles
 * claim a process-wide flag, start the profiler, wait in Sleep without blocking the worker, and
 * send the result. A local Session in both undoes these steps in its destructor, so an early
 * return or a coroutine destroyed while waiting also frees the flag and removes the temporary
 * files. Without PORTAL_GPERFTOOLS the timed profiles answer with an error, while the index and
 * the command line still work.
 */
#include "app/middleware/pprof.hpp"

#ifdef PORTAL_GPERFTOOLS
#include <gperftools/heap-profiler.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#endif

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace app::middleware {

namespace {

namespace asio = boost::asio;
using platform::Err;
using platform::MakeError;

// The profilers are process-wide: one CPU and one heap profile at a time.
[[maybe_unused]] std::atomic<bool> cpu_busy{false};
[[maybe_unused]] std::atomic<bool> heap_busy{false};

// The links are relative, so they resolve properly only when the page's address ends in a slash;
// the handler redirects to that form.
constexpr std::string_view kIndex = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>/debug/pprof/</title>
<style>body{font-family:sans-serif;margin:2em}td{padding:.2em 1em .2em 0}code{background:#eee;padding:0 .3em}</style>
</head><body>
<h1>/debug/pprof/</h1>
<p>Profiles of this process, taken with gperftools. Read them with <code>google-pprof --text &lt;binary&gt; &lt;file&gt;</code>.</p>
<table>
<tr><td><a href="profile?seconds=30">profile</a></td><td>CPU profile; <code>?seconds=N</code> sets its length (default 30). One at a time.</td></tr>
<tr><td><a href="heap">heap</a></td><td>Sampled live heap; the process samples only when started with <code>TCMALLOC_SAMPLE_PARAMETER</code> (for example 524288).</td></tr>
<tr><td><a href="heap?seconds=30">heap?seconds=N</a></td><td>Heap profiler over N seconds: memory allocated in that time and still live. One at a time.</td></tr>
<tr><td><a href="growth">growth</a></td><td>Stacks that grew the heap.</td></tr>
<tr><td><a href="cmdline">cmdline</a></td><td>The command line of the process.</td></tr>
</table>
</body></html>
)";

// An unset or empty TMPDIR gives /tmp. Trailing slashes go because callers append "/name":
// "/var/tmp/" becomes "/var/tmp", while a lone "/" stays.
[[maybe_unused]] std::string TempDirectory() {
    const char* t = std::getenv("TMPDIR");
    std::string dir = t && *t ? t : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// Reads until the end and does not ask for the size first, which files in /proc report as zero. An
// empty file still counts as read.
[[maybe_unused]] bool ReadWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream os;
    os << in.rdbuf();
    out = os.str();
    return true;
}

// Goes one level deep: it unlinks the files directly in the folder, then the folder. A subfolder
// would remain and make rmdir fail. Errors are ignored, as the call comes from a destructor.
[[maybe_unused]] void RemoveTree(const std::string& dir) {
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            ::unlink((dir + "/" + std::string(name)).c_str());
        }
        ::closedir(d);
    }
    ::rmdir(dir.c_str());
}

// Waits `seconds` on the request's executor, or less when the server begins
// to stop: a profile in progress must not hold up the shutdown.
[[maybe_unused]] asio::awaitable<void> Sleep(platform::http::Ctx& c, int64_t seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!c.Stopping() && std::chrono::steady_clock::now() < end) {
        // Wakes at least every 200 ms to look at Stopping, with the last wait cut to what is left
        // of the time.
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(200),
                                                                           end - std::chrono::steady_clock::now()));
        boost::system::error_code ec;
        // The error code takes the place of an exception when the wait is cancelled; the loop then
        // simply tests its conditions again.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

[[maybe_unused]] void Attachment(platform::http::Ctx& c, std::string_view name, std::string body) {
    c.Type("application/octet-stream");
    c.Set("X-Content-Type-Options", "nosniff");
    c.Set("Content-Disposition", "attachment; filename=\"" + std::string(name) + "\"");
    c.ResponseBody() = std::move(body);
}

void Text(platform::http::Ctx& c, std::string body) {
    c.Type("text/plain; charset=utf-8");
    c.Set("X-Content-Type-Options", "nosniff");
    c.ResponseBody() = std::move(body);
}

#ifdef PORTAL_GPERFTOOLS

asio::awaitable<Err> CpuProfile(platform::http::Ctx& c) {
    const int64_t seconds = ProfileSeconds(c.Query("seconds"));
    // Tests and claims the flag in one step. This has to come before Session exists: otherwise a
    // refused request would clear the flag of the profile still running when its destructor ran.
    if (cpu_busy.exchange(true)) co_return MakeError("Could not enable CPU profiling: cpu profiling already in use");
    // Also when the request is abandoned mid-way: stop, remove the file, free the profiler.
    struct Session {
        std::string path;
        bool running = false;
        ~Session() {
            if (running) ProfilerStop();
            if (!path.empty()) ::unlink(path.c_str());
            cpu_busy.store(false);
        }
    } s;

    std::string path = TempDirectory() + "/portal-cpu-XXXXXX";
    // mkstemp writes the final name over the six X in place. Only the name is needed, since the
    // profiler opens the file itself.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) co_return MakeError(std::string("Could not enable CPU profiling: ") + std::strerror(errno));
    ::close(fd);
    // Set only once the file exists, so the destructor never unlinks a name that was not created.
    s.path = path;
    if (!ProfilerStart(path.c_str())) co_return MakeError("Could not enable CPU profiling: the profiler did not start");
    s.running = true;
    co_await Sleep(c, seconds);
    // Stopping writes out the samples still buffered, so it has to precede the read. Clearing
    // running then keeps the destructor from stopping a second time.
    ProfilerStop();
    s.running = false;

    std::string data;
    if (!ReadWhole(path, data)) co_return MakeError("Could not read the CPU profile");
    Attachment(c, "profile", std::move(data));
    co_return Err{};
}

asio::awaitable<Err> HeapProfile(platform::http::Ctx& c) {
    const auto seconds_param = c.Query("seconds");
    // Without the parameter the answer is an immediate snapshot that neither waits nor takes
    // heap_busy, so it also works while a timed profile runs.
    if (!seconds_param) {
        std::string sample;
        MallocExtension::instance()->GetHeapSample(&sample);
        Text(c, std::move(sample));
        co_return Err{};
    }
    const int64_t seconds = ProfileSeconds(seconds_param);
    if (heap_busy.exchange(true)) co_return MakeError("Could not enable heap profiling: heap profiling already in use");
    struct Session {
        std::string dir;
        bool running = false;
        ~Session() {
            if (running) HeapProfilerStop();
            // The profiler may dump files of its own under its prefix; they go with the folder.
            if (!dir.empty()) RemoveTree(dir);
            heap_busy.store(false);
        }
    } s;
    // Finds a heap profiler started by other means, such as the HEAPPROFILE environment variable,
    // which the flag knows nothing of. As running is still false, the destructor leaves that one
    // alone.
    if (IsHeapProfilerRunning()) co_return MakeError("Could not enable heap profiling: heap profiling already in use");

    std::string dir = TempDirectory() + "/portal-heap-XXXXXX";
    if (!::mkdtemp(dir.data())) co_return MakeError(std::string("Could not enable heap profiling: ") + std::strerror(errno));
    s.dir = dir;
    HeapProfilerStart((dir + "/heap").c_str());
    s.running = true;
    co_await Sleep(c, seconds);
    // Has to be taken while the profiler runs, so stopping is left to the destructor. The text is
    // allocated with malloc and belongs to the caller, hence the copy and the free.
    char* profile = GetHeapProfile();
    if (!profile) co_return MakeError("Could not read the heap profile");
    std::string text(profile);
    std::free(profile);
    Text(c, std::move(text));
    co_return Err{};
}

void Growth(platform::http::Ctx& c) {
    std::string out;
    MallocExtension::instance()->GetHeapGrowthStacks(&out);
    Text(c, std::move(out));
}

#else  // built without the profiler (sanitizer builds)

asio::awaitable<Err> CpuProfile(platform::http::Ctx&) { co_return MakeError("profiling is not available in this build"); }
asio::awaitable<Err> HeapProfile(platform::http::Ctx&) { co_return MakeError("profiling is not available in this build"); }
void Growth(platform::http::Ctx& c) { Text(c, {}); }

#endif

void Cmdline(platform::http::Ctx& c) {
    std::string raw;
    ReadWhole("/proc/self/cmdline", raw);
    // Arguments end in NUL each; separate them by one instead.
    if (!raw.empty() && raw.back() == '\0') raw.pop_back();
    Text(c, std::move(raw));
}

}  // namespace

bool ProfilerBuiltIn() {
#ifdef PORTAL_GPERFTOOLS
    return true;
#else
    return false;
#endif
}

int64_t ProfileSeconds(const std::optional<std::string>& value) {
    constexpr int64_t kDefault = 30;
    // In nanoseconds this is about 2.1e18, below the 9.2e18 that a signed 64-bit count holds.
    constexpr int64_t kLongest = int64_t{1} << 31;  // keeps the timer arithmetic in range
    if (!value || value->empty()) return kDefault;
    int64_t n = 0;
    const char* end = value->data() + value->size();
    const auto r = std::from_chars(value->data(), end, n);
    // On overflow from_chars leaves n at 0, so the sign is read from the text: a huge positive
    // number gets the longest time, a huge negative one the default.
    if (r.ec == std::errc::result_out_of_range && (*value)[0] != '-') return kLongest;
    // "10" gives 10, while "0", "-5", "10s" and "abc" all give 30.
    if (r.ec != std::errc() || r.ptr != end || n <= 0) return kDefault;
    return std::min(n, kLongest);
}

platform::http::Handler PprofHandler() {
    return [](platform::http::Ctx& c) -> asio::awaitable<Err> {
        std::string_view path = c.Path();
        if (path.substr(0, kPprofPrefix.size()) != kPprofPrefix) co_return co_await c.Next();
        path.remove_prefix(kPprofPrefix.size());
        // Also catches a path where other characters follow the prefix directly; it is redirected
        // and not passed on.
        if (path.empty() || path.front() != '/') {
            c.Redirect("/debug/pprof/", 302);
            co_return Err{};
        }
        // Slashes at the end do not matter: "heap/" is served like "heap", and nothing but slashes
        // means the index.
        path.remove_prefix(1);
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);

        if (path.empty()) {
            c.Type("text/html; charset=utf-8");
            c.SendString(kIndex);
            co_return Err{};
        }
        if (path == "profile") co_return co_await CpuProfile(c);
        if (path == "heap") co_return co_await HeapProfile(c);
        if (path == "growth") {
            Growth(c);
            co_return Err{};
        }
        if (path == "cmdline") {
            Cmdline(c);
            co_return Err{};
        }
        // An unknown name leads back to the index.
        c.Redirect("/debug/pprof/", 302);
        co_return Err{};
    };
}

}  // namespace app::middleware

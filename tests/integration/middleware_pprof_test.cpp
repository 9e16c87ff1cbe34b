// The profiling endpoints over a real socket; the CPU profile taken under
// load is read back with google-pprof against this very program.
#include "app/middleware/pprof.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

using namespace testing_support;

namespace {

// The path of the running test program, or an empty string if the link can't be read. readlink
// writes no terminating NUL, so the string is built from the returned length.
std::string SelfExe() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}


// Runs a shell command and returns its standard output. The exit status is dropped and a failed
// popen gives an empty string, so callers judge by the text alone; error output is included only
// if the command redirects it.
std::string RunCommand(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

config::Config PprofConfig(bool on) {
    config::Config cfg = TestConfig();
    cfg.Middleware.Pprof.Enable = on;
    return cfg;
}

}  // namespace

TEST(MiddlewarePprof, IndexRedirectsAndInstantProfiles) {
    if (!app::middleware::ProfilerBuiltIn()) GTEST_SKIP() << "built without gperftools";
    InProcess svc(PprofConfig(true));
    HttpClient c(svc.Port());

    auto index = c.Get("/debug/pprof/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.Header("content-type"), "text/html; charset=utf-8");
    // The link is relative, so it leads to /debug/pprof/profile only when the page's own address
    // ends in a slash. The redirect from /debug/pprof to /debug/pprof/ in the cases below provides
    // that.
    EXPECT_NE(index.body.find("href=\"profile?seconds=30\""), std::string::npos);

    struct Case {
        const char* path;
        int status;
        const char* location;  // for redirects
        const char* body_start;
    } cases[] = {
        {"/debug/pprof", 302, "/debug/pprof/", nullptr},
        {"/debug/pprof/nothing", 302, "/debug/pprof/", nullptr},
        {"/debug/pprof/heap/x", 302, "/debug/pprof/", nullptr},
        {"/debug/pprofile", 302, "/debug/pprof/", nullptr},
        {"/debug/pprof/growth", 200, nullptr, "heap profile:"},
        {"/debug/pprof/heap", 200, nullptr, nullptr},  // a sample, or a note that sampling is off
        {"/debug/pprof/heap?seconds=1", 200, nullptr, "heap profile:"},
    };
    // The client hands back a 302 as it is, so the redirect itself can be checked. A null location
    // or body_start skips that check.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        auto r = c.Get(k.path);
        EXPECT_EQ(r.status, k.status);
        if (k.location) {
            EXPECT_EQ(r.Header("location"), k.location);
        }
        // rfind with position 0 can match only at the very start, so a result of 0 means the body
        // begins with this text.
        if (k.body_start) {
            EXPECT_EQ(r.body.rfind(k.body_start, 0), 0u) << r.body.substr(0, 80);
        }
    }

    // The command line: arguments separated by NUL, the program first.
    auto cmd = c.Get("/debug/pprof/cmdline");
    EXPECT_EQ(cmd.status, 200);
    // The service runs inside this process, so the expected value comes from this process's own
    // cmdline. The pid is spelled out because /proc/self would mean the process opening the file.
    EXPECT_EQ(cmd.body.substr(0, cmd.body.find('\0')), RunCommand("tr '\\0' '\\n' </proc/" + std::to_string(::getpid()) +
                                                                    "/cmdline | head -1 | tr -d '\\n'"));
    // Other paths pass on to the routes.
    EXPECT_EQ(c.Get("/ping").status, 200);
}

// With the setting off even the index is a 404, not a redirect.
TEST(MiddlewarePprof, OffMeansNoRoutes) {
    InProcess svc(PprofConfig(false));
    HttpClient c(svc.Port());
    EXPECT_EQ(c.Get("/debug/pprof/").status, 404);
    EXPECT_EQ(c.Get("/debug/pprof/profile?seconds=1").status, 404);
}

// Takes a three-second profile while two clients keep the service busy, then has google-pprof
// resolve its addresses against this executable, which is where the service's code runs.
TEST(MiddlewarePprof, CpuProfileUnderLoadReadsBackWithGooglePprof) {
    if (!app::middleware::ProfilerBuiltIn()) GTEST_SKIP() << "built without gperftools";
    if (RunCommand("command -v google-pprof").empty()) GTEST_SKIP() << "google-pprof is not installed";
    InProcess svc(PprofConfig(true));
    const uint16_t port = svc.Port();

    // std::launch::async starts the request at once; a deferred one would wait for get() and
    // overlap with nothing.
    auto profile = std::async(std::launch::async, [port] { return HttpClient(port).Get("/debug/pprof/profile?seconds=3"); });
    // Gives the long profile time to start, so that the short request below is the one refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // One CPU profile at a time.
    HttpClient c(port);
    auto busy = c.Get("/debug/pprof/profile?seconds=1");
    EXPECT_EQ(busy.status, 500);
    EXPECT_NE(busy.body.find("already in use"), std::string::npos) << busy.body;

    // Load meanwhile; the worker keeps serving while the profile is taken.
    std::atomic<bool> done{false};
    std::atomic<int> served{0};
    std::vector<std::thread> load;
    for (int t = 0; t < 2; ++t) {
        // Each thread has its own client. Unknown routes and the index page are both counted when
        // answered as expected.
        load.emplace_back([&, port] {
            HttpClient lc(port);
            while (!done) {
                if (lc.Get("/no/such/route/" + std::to_string(served.load())).status == 404) ++served;
                if (lc.Get("/debug/pprof/").status == 200) ++served;
            }
        });
    }
    // Blocks until the profile is answered, and only then stops the load, so requests run through
    // the rest of the sampling. The threads are joined before the first ASSERT, since returning
    // early with a joinable thread would terminate the program.
    const HttpResponse r = profile.get();
    done = true;
    for (auto& t : load) t.join();
    EXPECT_GT(served.load(), 100);

    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
    ASSERT_GT(r.body.size(), 100u);
    const std::string file = ArtefactDir() + "/cpu.prof";
    WriteFile(file, r.body);
    // Error output is merged in, so a failure of the tool shows up in the message of the check
    // below.
    const std::string text = RunCommand("google-pprof --text '" + SelfExe() + "' '" + file + "' 2>&1");
    EXPECT_NE(text.find("Total:"), std::string::npos) << text.substr(0, 2000);
    // On a busy machine the few samples may all fall in the workers' event
    // loop: its frames are named too.
    const bool names_service = text.find("platform::http::") != std::string::npos ||
                               text.find("app::middleware::") != std::string::npos ||
                               text.find("utils::response::") != std::string::npos ||
                               text.find("boost::asio::detail::awaitable") != std::string::npos;
    EXPECT_TRUE(names_service) << text.substr(0, 4000);

    // The profiler is free again.
    EXPECT_EQ(c.Get("/debug/pprof/profile?seconds=1").status, 200);
}

// Stopping the service must cut a 30-second profile short: the stop has to take under 5 seconds,
// and the waiting client still gets its answer.
TEST(MiddlewarePprof, AProfileInProgressDoesNotHoldUpTheStop) {
    if (!app::middleware::ProfilerBuiltIn()) GTEST_SKIP() << "built without gperftools";
    // Held by pointer so that the service can be destroyed in the middle of the test.
    auto svc = std::make_unique<InProcess>(PprofConfig(true));
    const uint16_t port = svc->Port();
    auto profile = std::async(std::launch::async, [port] { return HttpClient(port).Get("/debug/pprof/profile?seconds=30"); });
    // The profile must be under way before the stop, or the test would measure an idle shutdown.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    svc.reset();  // runs the stop hook
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // Collected after the service is gone; the request thread holds only a copy of the port, so it
    // does not touch the destroyed object.
    const HttpResponse r = profile.get();
    EXPECT_EQ(r.status, 200);  // the shortened profile is still answered
}

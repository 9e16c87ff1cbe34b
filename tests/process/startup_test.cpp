// What an operator meets when the real binary starts: keys of the file it
// does not know, and how many workers it runs (and database connections it
// opens) on the processors it may use.
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// The entries whose "message" is `message`.
std::vector<boost::json::object> Entries(const std::string& log, std::string_view message) {
    std::vector<boost::json::object> out;
    for (auto& e : JsonLines(log))
        if (e.contains("message") && e.at("message").as_string() == message) out.push_back(e);
    return out;
}

// The connections the service holds to `dsn`'s database.
int Connections(const std::string& dsn) {
    return std::stoi(PgValue(dsn, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                  "pid <> pg_backend_pid()"));
}

cpu_set_t Allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    return set;
}

// The first `n` processors this test may run on, as taskset names them.
std::string FirstProcessors(int n) {
    const cpu_set_t set = Allowed();
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE && n > 0; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        list += (list.empty() ? "" : ",") + std::to_string(cpu);
        --n;
    }
    return list;
}

}  // namespace

// A misspelt key starts the service with a warning naming the key meant
// (and the feature it would have switched on stays off); with
// app.strict-config the same file is refused.
TEST(Startup, UnknownKeysAreWarnedAboutOrRefused) {
    ServerOptions o;
    o.rest = "[logger]\nlevel = \"info\"\n[metrics]\nenabel = true\n[db.postgress]\ndsn = \"x\"\n";
    {
        ServerProcess run(kServerBinary, o);
        ASSERT_TRUE(run.WaitServing()) << run.Proc().Stderr();
        EXPECT_EQ(HttpClient(run.Port()).Get("/metrics").status, 404);
        EXPECT_EQ(run.Stop(), 0);
        std::vector<std::pair<std::string, int64_t>> warned;
        for (const auto& e : JsonLines(run.Proc().Stderr()))
            if (e.at("level") == "warn") warned.emplace_back(e.at("message").as_string(), e.at("line").as_int64());
        // The file: [app] and its two keys, then [logger] on line 4.
        EXPECT_EQ(warned, (std::vector<std::pair<std::string, int64_t>>{
                              {"[metrics] enabel: unknown key; did you mean enable?", 7},
                              {"[db] postgress: unknown table; did you mean postgres?", 8}}))
            << run.Proc().Stderr();
    }
    o.env = {"PORTAL_APP_STRICT_CONFIG=true"};
    ServerProcess refused(kServerBinary, o);
    EXPECT_EQ(refused.Proc().Wait(10s), 1);
    const auto panic = Entries(refused.Proc().Stderr(), "config not found");
    ASSERT_EQ(panic.size(), 1u) << refused.Proc().Stderr();
    EXPECT_EQ(panic[0].at("error").as_string(), "toml: line 7: [metrics] enabel: unknown key; did you mean enable? (and 1 more); "
                                    "app.strict-config refuses keys the service does not know");
}

// Pinned to two processors (one on a machine of two) it runs two workers,
// and opens one connection for each (max-connections = 1 shared out, at
// least one each), not one per processor of the machine; app.workers
// overrides; with prefork, the workers are child processes.
TEST(Startup, WorkersFollowTheProcessorsItMayUse) {
    REQUIRE_PG();
    const cpu_set_t allowed = Allowed();
    const int n = CPU_COUNT(&allowed) > 2 ? 2 : 1;
    const std::string pinned = FirstProcessors(n);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    const std::string affinity = "CPU affinity: " + std::to_string(n) + " of " + std::to_string(online) + " processors";
    const std::vector<std::string> taskset{"/usr/bin/taskset", "-c", pinned};
    struct Case {
        std::string keys;
        std::vector<std::string> under;
        int64_t workers;
        std::string from, as;
        int connections;
    } cases[] = {
        {"", taskset, n, affinity, "threads", n},
        {"workers = 3\n", taskset, 3, "app.workers", "threads", 3},
        // The parent connects too, with one worker of its own.
        {"prefork = true\n", taskset, n, affinity, "processes", n + 1},
        {"workers = 1\n", {}, 1, "app.workers", "threads", 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.keys + (k.under.empty() ? "" : "under taskset -c " + pinned));
        const std::string dsn = CreateDatabase();
        ServerOptions o;
        o.app += k.keys;
        o.rest = "[logger]\nlevel = \"info\"\n[db.postgres]\ndsn = \"" + dsn + "\"\nmax-connections = 1\n";
        o.under = k.under;
        ServerProcess run(kServerBinary, o);
        ASSERT_TRUE(run.WaitStarted()) << run.Proc().Stderr();
        const auto line = Entries(run.Proc().Stderr(), "workers");
        ASSERT_EQ(line.size(), 1u) << run.Proc().Stderr();
        EXPECT_EQ(line[0].at("workers"), k.workers);
        EXPECT_EQ(line[0].at("from").as_string(), k.from);
        EXPECT_EQ(line[0].at("as").as_string(), k.as);
        EXPECT_TRUE(WaitFor([&] { return Connections(dsn) == k.connections; }, 10s)) << Connections(dsn);
        EXPECT_EQ(run.Stop(), 0);
    }
}

// Under a cgroup whose CPU quota is half a processor it runs one worker. The
// cgroup is made here (as root): in the cgroup v1 cpu hierarchy where the
// machine has one, else in cgroup v2 where the cpu controller is delegated
// to the test's own cgroup.
TEST(Startup, WorkersFollowTheCgroupsCpuQuota) {
    namespace fs = std::filesystem;
    const std::string name = "portal-test-" + std::to_string(::getpid());
    std::string group, quota_file, quota;
    std::error_code ec;
    if (fs::exists("/sys/fs/cgroup/cpu/cpu.cfs_quota_us") && fs::create_directory("/sys/fs/cgroup/cpu/" + name, ec)) {
        group = "/sys/fs/cgroup/cpu/" + name;
        quota_file = group + "/cpu.cfs_quota_us";
        quota = "50000";  // of the period's 100000 µs
    } else if (fs::exists("/sys/fs/cgroup/cgroup.controllers") && fs::create_directory("/sys/fs/cgroup/" + name, ec) &&
               fs::exists("/sys/fs/cgroup/" + name + "/cpu.max")) {
        group = "/sys/fs/cgroup/" + name;
        quota_file = group + "/cpu.max";
        quota = "50000 100000";
    } else {
        fs::remove("/sys/fs/cgroup/" + name, ec);
        GTEST_SKIP() << "no cgroup CPU controller this test can set a quota in (the reading of cpu.max is tested "
                        "from files: Processors.*)";
    }
    std::ofstream(quota_file) << quota << "\n";
    {
        ServerOptions o;
        o.rest = "[logger]\nlevel = \"info\"\n";
        o.under = {"/bin/sh", "-c", "echo $$ > " + group + "/cgroup.procs && exec \"$0\" \"$@\""};
        ServerProcess run(kServerBinary, o);
        ASSERT_TRUE(run.WaitServing()) << run.Proc().Stderr();
        const auto line = Entries(run.Proc().Stderr(), "workers");
        ASSERT_EQ(line.size(), 1u) << run.Proc().Stderr();
        EXPECT_EQ(line[0].at("workers"), 1);
        EXPECT_TRUE(std::string(line[0].at("from").as_string()).starts_with("cgroup CPU quota: 0.5 processors"))
            << line[0].at("from");
        EXPECT_EQ(run.Stop(), 0);
    }
    // Empty once its process has ended.
    EXPECT_TRUE(WaitFor([&] { return fs::remove(group, ec); }, 5s)) << ec.message();
}

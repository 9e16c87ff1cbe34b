// The real binary: configuration file, log lines, start and stop hooks,
// switches and exit statuses.
#include "platform/core/processors.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Starts the real server binary with a generated configuration and checks its log, HTTP answers,
// child processes and exit status. A test fills in Options, Server() turns them into
// ServerOptions, and ServerProcess runs the binary with them. Tests wait for the server to answer
// or for a log entry before they go on, and mostly read the log after Stop(), when the stop
// entries are in it. Messages(), From() and StartedAddress() pick the checked parts out of the
// JSON log. The prefork tests look into /proc, so they need Linux.
struct Options {
    std::string app = "name = \"portal\"\n";
    // These are TOML lines pasted in as they are, so the last one has to end with a newline. The
    // debug level matters: the start lines after the name are debug entries and a higher level
    // would hide them.
    std::string logger = "time-format = \"%Y-%m-%dT%H:%M:%S%Ez\"\nlevel = \"debug\"\n";
    // Tests that need a database put the result of CreateDatabase() here. The others leave it as
    // it is, and the server still has to come up.
    std::string dsn;
    std::string db;  // more keys of [db.postgres]
    std::string banner = "line one\nline two\n";
    std::string extra;
};

// The binary's options for a run with these settings and switches.
ServerOptions Server(const Options& o, std::vector<std::string> args = {}) {
    ServerOptions s;
    s.app = o.app;
    // The order counts, as a TOML key belongs to the table opened last. o.db follows the dsn
    // directly, so "migrate = true\n" becomes a key of [db.postgres].
    s.rest = "[logger]\n" + o.logger + "[db.postgres]\ndsn = \"" + o.dsn + "\"\n" + o.db + o.extra;
    s.args = std::move(args);
    s.banner = o.banner;
    return s;
}

// The "message" of each log entry, "<none>" for an entry without one.
std::vector<std::string> Messages(ServerProcess& run) {
    std::vector<std::string> out;
    for (const auto& e : JsonLines(run.Proc().Stderr())) {
        auto it = e.find("message");
        // One element per log entry, in log order. The placeholder keeps entries without a message
        // in the count, so sequences can be compared position by position.
        out.push_back(it == e.end() ? std::string("<none>") : std::string(it->value().as_string()));
    }
    return out;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
    // Compares whole messages: "Port: 80" does not match an entry "Port: 8080".
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The messages from `first` on, as many as `want` has.
std::vector<std::string> From(const std::vector<std::string>& v, const std::string& first, size_t n) {
    auto it = std::find(v.begin(), v.end(), first);
    if (it == v.end()) return {};
    // Clipped at the end of the log: with n = 11 and 5 entries left it returns 5, and the caller's
    // comparison fails with a readable difference instead of reading past the end.
    return std::vector<std::string>(it, it + std::min<size_t>(n, static_cast<size_t>(v.end() - it)));
}

// The "address" of the "started" entry: "" when it names none, nullopt before it.
std::optional<std::string> StartedAddress(const std::string& log) {
    for (const auto& e : JsonLines(log)) {
        const auto m = e.find("message");
        // Entries without a message are passed over, and the first "started" entry decides.
        // Callers poll this while the process runs, so the final nullopt means "keep waiting",
        // unlike the empty string.
        if (m == e.end() || m->value() != "started") continue;
        const auto a = e.find("address");
        return a == e.end() ? std::string() : std::string(a->value().as_string());
    }
    return std::nullopt;
}

}  // namespace

TEST(Lifecycle, StartLinesThenTheStopSequence) {
    ServerProcess run(kServerBinary, Server(Options{}));
    ASSERT_TRUE(run.WaitServing()) << run.Proc().Stderr();
    EXPECT_EQ(run.Stop(), 0);
    const auto m = Messages(run);
    // Middleware stages and routes: a GET route counts twice, for GET and HEAD
    // (the specified 132, and each resource's patch).
    EXPECT_EQ(From(m, "line one", 11),
              (std::vector<std::string>{"line one", "line two", "<none>", "portal is running at the moment!", "Version: -",
                                        "Host: 127.0.0.1", "Port: " + std::to_string(run.Port()), "Prefork: Disabled",
                                        "Handlers: 149", "Processes: 1", "PID: " + std::to_string(run.Proc().Pid())}));
    EXPECT_EQ(From(m, "Shutting down the app...", 6),
              (std::vector<std::string>{"Shutting down the app...", "Running cleanup tasks...", "1- Shutdown the database",
                                        "Shutdown the database succesfully!", "portal was successful shutdown.",
                                        "\x1b[96msee you again\xF0\x9F\x91\x8B\x1b[0m"}));
    // The banner lines are info entries; the start lines after the name are debug.
    const auto entries = JsonLines(run.Proc().Stderr());
    for (const auto& e : entries) {
        if (e.contains("message") && e.at("message") == "Version: -") {
            EXPECT_EQ(e.at("level"), "debug");
        }
        if (e.contains("message") && e.at("message") == "line one") {
            EXPECT_EQ(e.at("level"), "info");
        }
    }
}

TEST(Lifecycle, AddressesProductionAndBanner) {
    {
        Options o;
        const int port = FreePort();
        // A port without a host listens on all interfaces, which the log shows as host 0.0.0.0.
        o.app = "name = \"p\"\nport = \":" + std::to_string(port) + "\"\n";
        ServerProcess run(kServerBinary, Server(o));
        // The test chose this port itself, so it polls that port directly.
        ASSERT_TRUE(WaitFor([&] { return HttpClient(port).Send("GET", "/ping").status == 200; }, 10s));
        EXPECT_EQ(run.Stop(), 0);
        const auto m = Messages(run);
        EXPECT_TRUE(Contains(m, "Host: 0.0.0.0"));
        EXPECT_TRUE(Contains(m, "Port: " + std::to_string(port)));
        // The "started" entry names the address as bound, for scripts that start the service.
        EXPECT_EQ(StartedAddress(run.Proc().Stderr()), "0.0.0.0:" + std::to_string(port));
    }
    {
        Options o;
        o.app = "name = \"p\"\nport = \"127.0.0.1:\"\n";  // a port the system picks
        ServerProcess run(kServerBinary, Server(o));
        std::optional<std::string> address;
        // The lambda stores each result in address, so the value that ended the wait is still
        // there for the checks below.
        ASSERT_TRUE(WaitFor([&] { return (address = StartedAddress(run.Proc().Stderr())).has_value(); }, 15s))
            << run.Proc().Stderr();
        ASSERT_TRUE(address->starts_with("127.0.0.1:")) << *address;
        EXPECT_EQ(HttpClient(std::stoi(address->substr(10))).Send("GET", "/ping").status, 200);
        EXPECT_EQ(run.Stop(), 0);
    }
    {
        Options o;
        o.app = "name = \"prod\"\nproduction = true\n";
        o.banner.clear();  // no banner file: a debug entry and one empty info entry
        ServerProcess run(kServerBinary, Server(o));
        ASSERT_TRUE(run.WaitServing());
        // Causes a request error on purpose; without it the check for a missing error entry below
        // would prove nothing.
        HttpClient(run.Port()).Get("/nope");
        EXPECT_EQ(run.Stop(), 0);
        const auto m = Messages(run);
        EXPECT_TRUE(Contains(m, "prod is running at the moment!"));
        EXPECT_TRUE(Contains(m, "An unknown error occurred when to print ASCII art!"));
        // The logger level is still debug in this run, so it is the production setting that drops
        // the version line.
        EXPECT_FALSE(Contains(m, "Version: -"));
        EXPECT_EQ(run.Proc().Stderr().find("Cannot GET /nope"), std::string::npos);  // no error entry in production
    }
}

TEST(Lifecycle, LevelsAndTimeLayouts) {
    {
        Options o;
        // The level name is in capitals here and has to be accepted like a lower-case one.
        o.logger = "time-format = \"\"\nlevel = \"WARN\"\n";
        ServerProcess run(kServerBinary, Server(o));
        ASSERT_TRUE(run.WaitServing());
        HttpClient(run.Port()).Get("/nope");
        EXPECT_EQ(run.Stop(), 0);
        // Only error entries, among them the failed database connection and
        // the failed request (in whichever order the workers wrote them).
        const auto entries = JsonLines(run.Proc().Stderr());
        // An empty log would pass the loop below, so the least number of entries is settled first.
        ASSERT_GE(entries.size(), 2u) << run.Proc().Stderr();
        size_t requests = 0;
        for (const auto& e : entries) {
            EXPECT_EQ(e.at("level"), "error");
            EXPECT_TRUE(e.at("time").is_int64());
            // Adds 1 for a match and 0 otherwise. The total must be exactly 1: the failed request
            // is logged, and not twice.
            requests += e.contains("error") && e.at("error") == "Cannot GET /nope";
        }
        EXPECT_EQ(requests, 1u) << run.Proc().Stderr();
    }
    {
        Options o;
        // A level may also be a number. With this one nothing at all is written, not even the
        // error entry for the failed request.
        o.logger = "time-format = \"\"\nlevel = 7\n";
        ServerProcess run(kServerBinary, Server(o));
        ASSERT_TRUE(run.WaitServing());
        HttpClient(run.Port()).Get("/nope");
        EXPECT_EQ(run.Stop(), 0);
        EXPECT_EQ(run.Proc().Stderr(), "");
    }
    {
        Options o;
        o.logger = "time-format = \"\"\nlevel = \"info\"\n";
        ServerProcess run(kServerBinary, Server(o));
        ASSERT_TRUE(run.WaitServing());
        EXPECT_EQ(run.Stop(), 0);
        // Searched as raw text, since the order of the fields is part of what is checked. Ten
        // digits means seconds; milliseconds would have thirteen.
        const std::string err = run.Proc().Stderr();
        // The stop hook's first entry: level, time as bare seconds, message.
        EXPECT_TRUE(std::regex_search(err, std::regex(R"(\{"level":"info","time":\d{10},"message":"Shutting down the app\.\.\."\})")))
            << err;
    }
}

TEST(Lifecycle, PrettierWritesStdoutAndAppendsToDebugLog) {
    Options o;
    o.logger = "level = \"info\"\nprettier = true\n";
    std::string log_a;
    std::string dir;
    {
        ServerProcess run(kServerBinary, Server(o));
        ASSERT_TRUE(run.WaitServing());
        EXPECT_EQ(run.Stop(), 0);
        EXPECT_EQ(run.Proc().Stderr(), "");
        EXPECT_NE(run.Proc().Stdout().find("portal is running at the moment!"), std::string::npos);
        // Read once the first process has ended, so this is its complete log and can serve as the
        // fixed prefix for the comparison below.
        log_a = ReadFile(run.Dir() + "/debug.log");
        EXPECT_NE(log_a.find("see you again"), std::string::npos);
        // A second start in the same folder appends.
        Process again(kServerBinary, {"-config", run.ConfigPath()}, run.Dir());
        // The second process uses the same configuration and therefore the same port, which works
        // because the first one has been stopped.
        ASSERT_TRUE(WaitFor([&] { return HttpClient(run.Port()).Send("GET", "/ping").status == 200; }, 10s));
        EXPECT_EQ(again.Stop(), 0);
        const std::string log_b = ReadFile(run.Dir() + "/debug.log");
        // An unchanged prefix shows that the second start neither emptied nor rewrote the file.
        EXPECT_EQ(log_b.substr(0, log_a.size()), log_a);
        // The margin of 100 bytes asks for real entries from the second run, not just a stray line
        // break.
        EXPECT_GT(log_b.size(), log_a.size() + 100);
    }
}

TEST(Lifecycle, SwitchesAndExitStatuses) {
    // A switch that cannot be parsed ends the process with 2, a request for help with 0. Both
    // write to standard error.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* stderr_part;
    } cases[] = {
        {{"-migrate=maybe"}, 2, "invalid boolean value \"maybe\" for -migrate"},
        {{"--bogus"}, 2, "flag provided but not defined: -bogus"},
        {{"-h"}, 0, "Usage of"},
        {{"-help"}, 0, "seed the database"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.args[0]);
        ServerProcess run(kServerBinary, Server(Options{}, k.args));
        // Wait() gives an empty optional when the time runs out, which equals no status, so a
        // process that hangs fails here too.
        EXPECT_EQ(run.Proc().Wait(20s), k.status);
        const std::string err = run.Proc().Stderr();
        EXPECT_NE(err.find(k.stderr_part), std::string::npos) << err;
        // The list of switches is printed after a parse error as well as for help. The spaces and
        // the tab are part of the comparison.
        EXPECT_NE(err.find("  -migrate\n    \tmigrate the database\n  -seed\n    \tseed the database\n"), std::string::npos);
        // The switches are read after the server listens and the database was tried.
        EXPECT_NE(err.find("An unknown error occurred when to connect the database!"), std::string::npos);
    }
}

TEST(Lifecycle, SwitchesSelectMigrationAndSeeding) {
    REQUIRE_PG();
    // The cases show that a switch overrides the file, that one or two dashes and "=1" are
    // accepted, that seeding can be asked for without migrating, and that the file's keys count
    // when no switch is given.
    struct Case {
        std::string extra;
        std::vector<std::string> args;
        bool migrated, seeded;
    } cases[] = {
        {"migrate = true\n", {"-migrate=false"}, false, false},
        {"", {"-seed"}, false, true},
        {"", {"--migrate", "--seed=1"}, true, true},
        {"", {"run", "-migrate"}, false, false},  // parsing stops at the first non-switch
        {"migrate = true\nseed = true\n", {}, true, true},
    };
    for (const auto& k : cases) {
        Options o;
        // A new database for each case, so tables or rows from an earlier one cannot change the
        // outcome.
        o.dsn = CreateDatabase();
        o.db = k.extra;
        ServerProcess run(kServerBinary, Server(o, k.args));
        ASSERT_TRUE(run.WaitServing()) << run.Proc().Stderr();
        EXPECT_EQ(run.Stop(), 0);
        const auto m = Messages(run);
        // Compared with the expected flag, so a migration that should not have run fails the test
        // just like one that is missing.
        EXPECT_EQ(Contains(m, "Migrate the database entity succesfully!"), k.migrated);
        EXPECT_EQ(Contains(m, "Seeded the database succesfully!"), k.seeded);
        EXPECT_TRUE(Contains(m, "Connected the database succesfully!"));
        EXPECT_TRUE(Contains(m, "Shutdown the database succesfully!"));
    }
}

TEST(Lifecycle, SeedingLogsInOrder) {
    REQUIRE_PG();
    Options o;
    // Both runs below share this database. The second depends on the tables and rows the first
    // leaves behind, so their order cannot be changed.
    o.dsn = CreateDatabase();
    {
        ServerProcess run(kServerBinary, Server(o, {"-migrate", "-seed"}));
        ASSERT_TRUE(run.WaitServing());
        EXPECT_EQ(run.Stop(), 0);
        // The two seeding messages differ by one letter and are separate entries, expected in this
        // order.
        EXPECT_EQ(From(Messages(run), "Migrate the database entity succesfully!", 3),
                  (std::vector<std::string>{"Migrate the database entity succesfully!", "Seeded the database successfully!",
                                            "Seeded the database succesfully!"}));
    }
    {
        ServerProcess run(kServerBinary, Server(o, {"-seed"}));
        ASSERT_TRUE(run.WaitServing());
        // The services log each create request before it is stored.
        HttpClient(run.Port()).Json("POST", "/cities", R"({"city_name":"Bandung <x>","prov_id":32})");
        EXPECT_EQ(run.Stop(), 0);
        EXPECT_EQ(From(Messages(run), "Database is already seeded!", 2),
                  (std::vector<std::string>{"Database is already seeded!", "Seeded the database succesfully!"}));
        EXPECT_TRUE(std::regex_search(
            run.Proc().Stderr(),
            std::regex(R"(\{"level":"info","data":\{"city_name":"Bandung \\u003cx\\u003e","prov_id":32\},"time":"[^"]+"\})")))
            << run.Proc().Stderr();
    }
}

TEST(Lifecycle, BadConfigurationEndsTheProcess) {
    // The first text has an unknown level name, the second a number where time-format wants a
    // string. Both must stop the start.
    for (const char* logger : {"level = \"verbose\"\n", "level = \"info\"\ntime-format = 5\n"}) {
        Options o;
        o.logger = logger;
        ServerProcess run(kServerBinary, Server(o));
        EXPECT_EQ(run.Proc().Wait(10s), 1);
        EXPECT_NE(run.Proc().Stderr().find(R"("message":"config not found")"), std::string::npos);
    }
    {
        Options o;
        // Quoted text is refused as a value for this key. Only the exit status is checked here.
        o.app = "name = \"portal\"\nidle-timeout = \"30s\"\n";
        ServerProcess run(kServerBinary, Server(o));
        EXPECT_EQ(run.Proc().Wait(10s), 1);
    }
}

// Another file than the built-in one, named by the switch or PORTAL_CONFIG
// (prefork children read it too), single keys from the environment; an
// override that does not decode stops the start like a bad file.
TEST(Lifecycle, AnotherFileAndKeysFromTheEnvironment) {
    const std::string dir = ServerFolder();
    const std::string file = dir + "/portal.toml";
    const int port = FreePort();
    WriteFile(file, "[app]\nname = \"from-file\"\nport = \"127.0.0.1:" + std::to_string(port) +
                        "\"\nproduction = true\n[logger]\nlevel = \"warn\"\n");
    // The file says nothing about the limiter, so the limit of 7 seen in the response header can
    // only come from these variables.
    const std::vector<std::string> limited{"PORTAL_MIDDLEWARE_LIMITER_ENABLE=true", "PORTAL_MIDDLEWARE_LIMITER_MAX=7"};
    // The cases share one file and one port, so each process has to stop before the next starts.
    // The last one names the file by variable with prefork on, so the children must find it too.
    struct Case {
        std::vector<std::string> args, env;
        const char* server;
    } cases[] = {
        {{"-config", file}, {}, "from-file"},
        {{"--config=" + file}, {"PORTAL_APP_NAME=from-env"}, "from-env"},
        {{}, {"PORTAL_CONFIG=" + file, "PORTAL_APP_PREFORK=true"}, "from-file"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.args) + testing::PrintToString(k.env));
        // Extends the case's own environment, which is why the loop takes k by non-const
        // reference.
        k.env.insert(k.env.end(), limited.begin(), limited.end());
        Process proc(kServerBinary, k.args, dir, k.env);
        HttpResponse r;
        // r keeps the answer that ended the wait, and the header checks below read it.
        EXPECT_TRUE(WaitFor([&] { return (r = HttpClient(port).Get("/ping")).status == 200; }, 15s)) << proc.Stderr();
        // The server header carries the application name, which tells whether the file or the
        // environment won.
        EXPECT_EQ(r.Header("server"), k.server);
        EXPECT_EQ(r.Header("x-ratelimit-limit"), "7");
        EXPECT_EQ(proc.Stop(), 0);
    }
    // "soon" cannot be decoded for this key. The log must name the variable, so that an operator
    // looks there and not in the file.
    Process bad(kServerBinary, {"-config", file}, dir, {"PORTAL_DB_POSTGRES_STATEMENT_TIMEOUT=soon"});
    EXPECT_EQ(bad.Wait(10s), 1);
    EXPECT_NE(bad.Stderr().find(R"("message":"config not found")"), std::string::npos) << bad.Stderr();
    EXPECT_NE(bad.Stderr().find("PORTAL_DB_POSTGRES_STATEMENT_TIMEOUT"), std::string::npos) << bad.Stderr();
}

// Without -config and PORTAL_CONFIG the file fixed at build time is read; a
// missing one ends the start with one panic entry. These are the only tests
// that write that file (CTest runs them one at a time).
TEST(BuiltInRoot, TheFileFixedAtBuildTime) {
    const std::string builtin = BuiltInConfigFile();
    const std::string dir = ServerFolder();
    {
        Options o;
        o.app = "name = \"from-builtin\"\n";
        const int port = FreePort();
        WriteFile(builtin, ServerProcess::ConfigText(Server(o), port));
        Process proc(kServerBinary, {}, dir);
        HttpResponse r;
        EXPECT_TRUE(WaitFor([&] { return (r = HttpClient(port).Get("/ping")).status == 200; }, 15s)) << proc.Stderr();
        EXPECT_EQ(r.Header("server"), "from-builtin");
        EXPECT_EQ(proc.Stop(), 0);
    }
    // Clears up after the first half and sets up the second. The checks before it are EXPECT,
    // which carry on after a failure, so the file is removed even then.
    std::filesystem::remove(builtin);
    Process proc(kServerBinary, {}, dir);
    EXPECT_EQ(proc.Wait(10s), 1);
    const auto entries = JsonLines(proc.Stderr());
    // An ASSERT, because entries[0] is read next and would be out of range in an empty list.
    ASSERT_EQ(entries.size(), 1u) << proc.Stderr();
    EXPECT_EQ(entries[0].at("level"), "panic");
    EXPECT_EQ(entries[0].at("message"), "config not found");
    EXPECT_TRUE(entries[0].contains("error"));
    // No configuration was read, so no time-format applies. The time is still text, with a zone
    // given as Z or as an offset.
    EXPECT_TRUE(std::regex_match(std::string(entries[0].at("time").as_string()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
}

// An address that cannot be listened on keeps the process up, not serving;
// the error names the address as configured, whatever it was read as, and
// the "started" entry names no address.
TEST(Lifecycle, AnAddressThatCannotBeListenedOnKeepsTheProcessUp) {
    // Holds its port until the test ends, so the first case finds the address in use.
    const Listener taken;
    const struct {
        std::string address, reason;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(taken.Port()), "listen tcp4 127.0.0.1:"},
        {"8080", "listen tcp4 0.0.31.144:0: "},  // no colon: read as a host
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        Options o;
        o.app = "name = \"portal\"\nport = \"" + c.address + "\"\n";
        ServerProcess run(kServerBinary, Server(o));
        ASSERT_TRUE(WaitFor([&] { return StartedAddress(run.Proc().Stderr()).has_value(); }, 15s)) << run.Proc().Stderr();
        // The empty string means that the entry was found but has no address; nullopt was ruled
        // out by the wait above.
        EXPECT_EQ(StartedAddress(run.Proc().Stderr()), "");
        EXPECT_FALSE(run.Proc().Wait(300ms).has_value());  // still running
        EXPECT_EQ(run.Stop(), 0);
        const std::string err = run.Proc().Stderr();
        EXPECT_NE(err.find(R"("message":"An unknown error occurred when to run server!")"), std::string::npos) << err;
        // The quotes around the address are escaped inside the JSON text, so the raw log has a
        // backslash before each of them.
        EXPECT_NE(err.find("failed to listen: address \\\"" + c.address + "\\\": " + c.reason), std::string::npos) << err;
    }
}

TEST(Lifecycle, AStartThatRunsOutOfTimeEndsWithOne) {
    // A peer that accepts connections and never answers: the database steps
    // take longer than the start limit, their statements waiting for a
    // connection (reconnect-wait) while each connect waits for its deadline.
    // Without the wait, a step that came within the back-off of the last
    // failed connect would fail at once, and the start could end in time.
    const Listener silent;
    Options o;
    o.dsn = "host=127.0.0.1 port=" + std::to_string(silent.Port()) + " user=x dbname=x sslmode=disable";
    o.db = "reconnect-wait = 60\nreconnect-backoff-ms = 1\nreconnect-backoff-max-ms = 1\n";
    ServerProcess run(kServerBinary, Server(o, {"-migrate", "-seed"}));
    EXPECT_EQ(run.Proc().Wait(40s), 1);
    const std::string err = run.Proc().Stderr();
    EXPECT_NE(err.find("context deadline exceeded"), std::string::npos) << err;
    // The stop hook ran for what had started.
    EXPECT_NE(err.find("Shutting down the app..."), std::string::npos);
}

TEST(Lifecycle, PrintsTheRouteTableWithoutColoursOffATerminal) {
    Options o;
    o.app = "name = \"portal\"\nprint-routes = true\n";
    ServerProcess run(kServerBinary, Server(o));
    ASSERT_TRUE(run.WaitServing());
    EXPECT_EQ(run.Stop(), 0);
    // The table comes first; the statement log (coloured) may follow it.
    std::string out = run.Proc().Stdout();
    // Cuts at the first line that begins with a colour code. Without such a line find() gives npos
    // and the whole output is kept.
    out = out.substr(0, out.find("\n\x1b["));
    EXPECT_NE(out.find("method"), std::string::npos);
    EXPECT_NE(out.find("/article-files/:id"), std::string::npos);
    // Standard output is not a terminal here, so the table itself must hold no colour codes.
    EXPECT_EQ(out.find("\x1b["), std::string::npos);
    EXPECT_LT(out.find("/articles"), out.find("/users"));
}

namespace {

// The children of a process, whichever of its threads started them.
std::vector<int> ChildrenOf(int pid) {
    std::vector<int> out;
    // With an error code the iterator yields an empty range for a process that is gone instead of
    // throwing, so the function can be polled while processes end.
    std::error_code ec;
    // Linux lists children per thread, under /proc/<pid>/task/<tid>/children, so the lists of all
    // threads are joined.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream in(ReadFile(task.path().string() + "/children"));
        for (int c; in >> c;) out.push_back(c);
    }
    return out;
}

Options PreforkOptions() {
    Options o;
    // print-routes is on so that a test can show that no table is printed under prefork.
    o.app = "name = \"portal\"\nprefork = true\nprint-routes = true\n";
    return o;
}

const size_t kProcessors = platform::UsableProcessors().count;

}  // namespace

TEST(Prefork, ChildrenServeAndStopWithTheParent) {
    ServerProcess run(kServerBinary, Server(PreforkOptions()));
    ASSERT_TRUE(run.WaitServing()) << run.Proc().Stderr();
    std::vector<int> children;
    // The children do not all appear at once, so this waits for the full number and keeps their
    // ids for the checks after the stop.
    ASSERT_TRUE(WaitFor([&] { return (children = ChildrenOf(run.Proc().Pid())).size() == kProcessors; }, 10s));
    for (int c : children) {
        const std::string env = ReadFile("/proc/" + std::to_string(c) + "/environ");
        // Entries in environ end with a zero byte. Including it makes the value exactly "1"; "10"
        // would not match.
        EXPECT_NE(env.find(std::string("PORTAL_PREFORK_CHILD=1") + '\0'), std::string::npos);
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(c) + "/exe"),
                  std::filesystem::read_symlink("/proc/" + std::to_string(run.Proc().Pid()) + "/exe"));
    }
    // Every fresh connection is served, whichever child takes it.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(HttpClient(run.Port()).Send("GET", "/ping").status, 200);

    EXPECT_EQ(run.Stop(), 0);
    // Checked without waiting: when the parent has ended, its children must be gone already.
    for (int c : children) EXPECT_FALSE(PidAlive(c)) << c;
    const auto m = Messages(run);
    // The parent and each child ran the whole start-up.
    EXPECT_EQ(std::count(m.begin(), m.end(), "portal is running at the moment!"), static_cast<long>(kProcessors + 1));
    // The parent logs this line too: with 4 processors, "Processes: 4" must appear 5 times.
    EXPECT_EQ(std::count(m.begin(), m.end(), "Processes: " + std::to_string(kProcessors)), static_cast<long>(kProcessors + 1));
    EXPECT_TRUE(Contains(m, "Prefork: Enabled"));
    EXPECT_FALSE(Contains(m, "An unknown error occurred when to run server!"));
    EXPECT_EQ(run.Proc().Stdout().find("method"), std::string::npos);  // no route table
}

TEST(Prefork, AChildThatEndsEndsTheOthers) {
    ServerProcess run(kServerBinary, Server(PreforkOptions()));
    ASSERT_TRUE(run.WaitServing()) << run.Proc().Stderr();
    std::vector<int> children;
    ASSERT_TRUE(WaitFor([&] { return (children = ChildrenOf(run.Proc().Pid())).size() == kProcessors; }, 10s));
    ::kill(children[0], SIGKILL);
    // One child was killed; the parent has to end the rest, so the list must become empty without
    // a stop from the test.
    ASSERT_TRUE(WaitFor([&] { return ChildrenOf(run.Proc().Pid()).empty(); }, 20s));
    // The error entry may be written a little after the last child is gone, so it gets a wait of
    // its own.
    ASSERT_TRUE(WaitFor([&] { return run.Proc().Stderr().find("run server!") != std::string::npos; }, 5s));
    const std::string err = run.Proc().Stderr();
    // The entry must name the child that was killed, not one of those ended because of it.
    EXPECT_NE(err.find(R"("error":"child process )" + std::to_string(children[0]) + R"( ended: signal: Killed")"),
              std::string::npos)
        << err;
    // The parent stays up, serving nothing, until it is stopped.
    EXPECT_FALSE(run.Proc().Wait(200ms).has_value());
    EXPECT_NE(HttpClient(run.Port()).Send("GET", "/ping").status, 200);
    EXPECT_EQ(run.Stop(), 0);
}

TEST(Prefork, ChildrenEndWhenTheParentIsKilled) {
    ServerProcess run(kServerBinary, Server(PreforkOptions()));
    ASSERT_TRUE(run.WaitServing()) << run.Proc().Stderr();
    std::vector<int> children;
    ASSERT_TRUE(WaitFor([&] { return (children = ChildrenOf(run.Proc().Pid())).size() == kProcessors; }, 10s));
    // SIGKILL cannot be caught, so the parent has no chance to stop its children; they have to
    // notice its end themselves.
    run.Proc().Signal(SIGKILL);
    run.Proc().Wait(5s);
    // Uses the ids saved earlier, as the dead parent's /proc entry can no longer list them.
    EXPECT_TRUE(WaitFor([&] { return std::none_of(children.begin(), children.end(), PidAlive); }, 20s));
    // Each child stopped the usual way.
    const auto m = Messages(run);
    // Without the + 1 of the start-up counts: the killed parent never gets to log its own
    // shutdown.
    EXPECT_EQ(std::count(m.begin(), m.end(), "portal was successful shutdown."), static_cast<long>(kProcessors));
}

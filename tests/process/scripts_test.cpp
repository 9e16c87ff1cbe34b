// scripts/serve (what scripts/run does after building) and scripts/stop, as a
// user runs them: in a folder of the test's own (PORTAL_RUN_VAR), on free
// ports, with the real binary, PostgreSQL and object store.
#include "tests/support/support.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// A folder with a configuration file for the service; the scripts keep what
// they start in its var/.
struct Checkout {
    std::string dir = TempDir("portal-scripts-");
    std::string config = dir + "/config.toml";
    std::string var = dir + "/var";

    Checkout(const std::string& app, const std::string& dsn, const std::string& endpoint) {
        WriteFile(config, "[app]\nname = \"portal\"\n" + app + "[logger]\nlevel = \"info\"\n[db.postgres]\ndsn = \"" + dsn +
                              "\"\nstatement-timeout = 5\n[objectstorage.miniostorage]\nendpoint = \"" + endpoint +
                              "\"\naccess-key-id = \"portal:dev\"\nsecret-access-key = \"portal-dev-secret\"\n"
                              "bucket-name = \"portal\"\n");
    }
    ~Checkout() { Stop(); }

    // scripts/serve SERVER ARGS -config CONFIG, in its own process group as from a terminal.
    std::unique_ptr<Process> Serve(const std::vector<std::string>& args, std::vector<std::string> env = {}) const {
        std::vector<std::string> all{ScriptsDir() + "/serve", kServerBinary};
        all.insert(all.end(), args.begin(), args.end());
        all.insert(all.end(), {"-config", config});
        env.push_back("PORTAL_RUN_VAR=" + var);
        return std::make_unique<Process>("/bin/bash", all, dir, env);
    }
    // scripts/stop: what it printed.
    std::string Stop() const {
        const std::string cwd = TempDir("portal-stop-");
        Process p("/bin/bash", {ScriptsDir() + "/stop"}, cwd, {"PORTAL_RUN_VAR=" + var});
        p.Wait(60s);
        return p.Stdout() + p.Stderr();
    }
};

// Ids of the processes whose command line names `text`.
std::vector<int> ProcessesNaming(const std::string& text) {
    std::vector<int> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) continue;
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(text) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// Runs and is not a zombie.
bool Listening(int port) {
    const int fd = ConnectTo(static_cast<uint16_t>(port));
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// The local servers' process ids, from the files they keep.
std::vector<int> LocalServers(const std::string& var) {
    std::vector<int> out{std::atoi(ReadFile(var + "/pg/data/postmaster.pid").c_str())};
    for (const char* name : {"proxy", "object", "container", "account", "memcached"})
        out.push_back(std::atoi(ReadFile(var + "/s3/run/" + name + ".pid").c_str()));
    return out;
}

const std::string kNowhere = "host=127.0.0.1 port=1 user=nobody dbname=portal sslmode=disable";

}  // namespace

// Run with --demo on the address of a variable, Ctrl-C, run with --demo
// again, stop: the local servers outlive the Ctrl-C and serve the second run
// as they are, the sample data is added once, and the stop ends everything.
TEST(Scripts, RunInterruptRunAgainStop) {
    const int file_port = FreePort(), app_port = FreePort(), pg_port = FreePort(), s3_port = FreePort();
    Checkout c("port = \"127.0.0.1:" + std::to_string(file_port) + "\"\n",
               "host=127.0.0.1 port=" + std::to_string(pg_port) + " user=postgres dbname=portal sslmode=disable",
               "127.0.0.1:" + std::to_string(s3_port));
    const std::vector<std::string> env{"PORTAL_APP_PORT=127.0.0.1:" + std::to_string(app_port)};
    const std::string url = "http://127.0.0.1:" + std::to_string(app_port);

    auto first = c.Serve({"--demo"}, env);
    // A fresh PostgreSQL cluster and object store first: long on a busy
    // machine. A run that ended (one that cannot listen) ends the wait.
    WaitFor([&] { return first->Stdout().find("demo: sample") != std::string::npos || first->Wait(0ms); }, 240s);
    ASSERT_NE(first->Stdout().find("demo: sample"), std::string::npos) << first->Stdout() << first->Stderr();
    // Where it listens is said once the sample data is in.
    EXPECT_GT(first->Stdout().find("run: the service listens on " + url + "\n"), first->Stdout().find("demo: sample"))
        << first->Stdout();
    EXPECT_NE(HttpClient(static_cast<uint16_t>(app_port)).Get("/cities/3").body.find("Denpasar"), std::string::npos);
    EXPECT_FALSE(Listening(file_port));
    const std::vector<int> servers = LocalServers(c.var);

    ::kill(-first->Pid(), SIGINT);  // Ctrl-C: the terminal signals the whole foreground group
    EXPECT_EQ(first->Wait(60s), 0) << first->Stderr();
    EXPECT_NE(first->Stdout().find("PostgreSQL and the object store go on running"), std::string::npos) << first->Stdout();
    EXPECT_NE(first->Stderr().find("see you again"), std::string::npos);  // the service's last lines got through
    EXPECT_FALSE(Listening(app_port));
    for (int pid : servers) EXPECT_TRUE(PidAlive(pid)) << pid;

    auto second = c.Serve({"--demo"}, env);
    ASSERT_TRUE(WaitFor([&] { return second->Stdout().find("demo: the sample data is there already") != std::string::npos; },
                        120s))
        << second->Stdout() << second->Stderr();
    EXPECT_EQ(LocalServers(c.var), servers);  // used as they were, not started again
    EXPECT_NE(HttpClient(static_cast<uint16_t>(app_port)).Get("/provinces").body.find(R"("count":2,)"), std::string::npos);

    const std::string stopped = c.Stop();
    EXPECT_NE(stopped.find("stop: the service stopped"), std::string::npos) << stopped;
    EXPECT_NE(stopped.find("stop: local PostgreSQL stopped"), std::string::npos) << stopped;
    EXPECT_NE(stopped.find("stop: local object store stopped"), std::string::npos) << stopped;
    EXPECT_EQ(second->Wait(60s), 0) << second->Stderr();
    for (int port : {app_port, pg_port, s3_port}) EXPECT_FALSE(Listening(port)) << port;
    EXPECT_TRUE(WaitFor([&] { return ProcessesNaming(c.dir).empty(); }, 10s));
    for (int pid : servers) EXPECT_FALSE(PidAlive(pid)) << pid;

    EXPECT_NE(c.Stop().find("stop: nothing was running"), std::string::npos);
}

// A service that cannot listen: the script says why and ends, the service with it.
TEST(Scripts, RunSaysWhenTheServiceCannotListen) {
    const Listener taken;
    const struct {
        std::string address, says;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(taken.Port()),
         "run: the service cannot listen: failed to listen: address \"127.0.0.1:" + std::to_string(taken.Port()) + "\": "},
        {"8080", "run: the service cannot listen: failed to listen: address \"8080\": listen tcp4 0.0.31.144:0: "},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.address);
        Checkout c("port = \"127.0.0.1:" + std::to_string(FreePort()) + "\"\n", kNowhere, "");
        auto run = c.Serve({}, {"PORTAL_APP_PORT=" + k.address});
        EXPECT_EQ(run->Wait(120s), 1);
        EXPECT_NE(run->Stderr().find(k.says), std::string::npos) << run->Stderr();
        EXPECT_EQ(k.address.find(':') == std::string::npos,
                  run->Stderr().find("run: an address is host:port or :port") != std::string::npos);
        // A port another program holds: the variable that moves the service.
        EXPECT_EQ(k.address.find(':') != std::string::npos,
                  run->Stderr().find("PORTAL_APP_PORT='127.0.0.1:") != std::string::npos) << run->Stderr();
        EXPECT_TRUE(WaitFor([&] { return ProcessesNaming(c.dir).empty(); }, 10s));
    }
}

// A local server's port held by another program: the script ends at once,
// naming the port and the variable that moves that server.
TEST(Scripts, ALocalServersPortTakenNamesTheVariableThatMovesIt) {
    const Listener taken;
    const std::string port = std::to_string(taken.Port());
    const struct {
        std::string dsn, endpoint, variable;
    } cases[] = {
        {"host=127.0.0.1 port=" + port + " user=postgres dbname=portal", "", "PORTAL_DB_POSTGRES_DSN='host=127.0.0.1 port="},
        {kNowhere, "127.0.0.1:" + port, "PORTAL_OBJECTSTORAGE_MINIOSTORAGE_ENDPOINT='127.0.0.1:"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.variable);
        Checkout c("", k.dsn, k.endpoint);
        auto run = c.Serve({});
        EXPECT_EQ(run->Wait(120s), 1);
        EXPECT_NE(run->Stderr().find("port " + port + " on 127.0.0.1 is taken by another program"), std::string::npos)
            << run->Stderr();
        EXPECT_NE(run->Stderr().find(k.variable), std::string::npos) << run->Stderr();
        EXPECT_EQ(run->Stderr().find("Traceback"), std::string::npos);
    }
}

// Whether a local PostgreSQL is started for the dsn, said either way, and a
// database the service cannot reach said once it listens.
TEST(Scripts, RunSaysWhatOfTheDatabaseItStartedAndReached) {
    const std::string port = std::to_string(FreePort());
    const struct {
        std::string dsn, says;
        bool reached;
    } cases[] = {
        {"host=localhost port=" + port + " user=postgres dbname=portal", "run: local PostgreSQL on localhost:" + port, true},
        {kNowhere, "no local PostgreSQL is started for it", false},
        {"postgres://nobody@localhost:1/portal", "no local PostgreSQL is started for it", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.dsn);
        Checkout c("port = \"127.0.0.1:" + std::to_string(FreePort()) + "\"\n", k.dsn, "");
        auto run = c.Serve({});
        ASSERT_TRUE(WaitFor([&] { return run->Stdout().find("run: the service listens on") != std::string::npos || run->Wait(0ms); },
                            120s))
            << run->Stdout() << run->Stderr();
        const std::string said = run->Stdout() + run->Stderr();
        EXPECT_NE(said.find(k.says), std::string::npos) << said;
        EXPECT_EQ(said.find("run: the service cannot reach its database: failed to connect to the database: ") == std::string::npos,
                  k.reached)
            << said;
        c.Stop();
        EXPECT_EQ(run->Wait(60s), 0);
    }
}

// A cluster in var/pg of another major version of PostgreSQL: the run ends
// at once, saying how to start afresh.
TEST(Scripts, AClusterOfAnotherPostgresVersionIsNamed) {
    Checkout c("", "host=127.0.0.1 port=" + std::to_string(FreePort()) + " user=postgres dbname=portal", "");
    std::filesystem::create_directories(c.var + "/pg/data");
    WriteFile(c.var + "/pg/data/PG_VERSION", "14\n");
    auto run = c.Serve({});
    EXPECT_EQ(run->Wait(120s), 1);
    EXPECT_NE(run->Stderr().find("is of PostgreSQL 14, and the installed server is PostgreSQL 15"), std::string::npos)
        << run->Stderr();
    EXPECT_NE(run->Stderr().find("mv '" + c.var + "/pg' '" + c.var + "/pg-14'"), std::string::npos) << run->Stderr();
}

// The README's API examples, run in their order against the real binary
// filled by scripts/demo, give the answers the README shows; the routes the
// docs list are the service's.
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {


struct Example {
    std::string command, answer;
};

// The section "## Using the API": each ```sh block with the block after it.
std::vector<Example> Examples(const std::string& readme) {
    const size_t start = readme.find("\n## Using the API");
    const size_t end = readme.find("\n## ", start + 1);
    const std::string section = readme.substr(start, end - start);
    std::vector<std::string> blocks;
    std::vector<bool> is_command;
    for (size_t at = section.find("```"); at != std::string::npos;) {
        const size_t eol = section.find('\n', at);
        const std::string lang = section.substr(at + 3, eol - at - 3);
        const size_t close = section.find("\n```", eol);
        blocks.push_back(section.substr(eol + 1, close - eol - 1));
        is_command.push_back(lang == "sh");
        at = section.find("```", close + 4);
    }
    std::vector<Example> out;
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
        if (is_command[i] && !is_command[i + 1]) out.push_back({blocks[i], blocks[i + 1]});
    }
    return out;
}

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Runs a shell command in `dir`; its standard output.
std::string Shell(const std::string& dir, const std::string& command) {
    const std::string script = dir + "/example.sh";
    WriteFile(script, "cd '" + dir + "' || exit 1\n" + command + "\n");
    FILE* p = ::popen(("bash '" + script + "'").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) ::pclose(p);
    return out;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

}  // namespace

TEST(Readme, ApiExamplesGiveTheAnswersShown) {
    REQUIRE_PG();
    const char* s3 = std::getenv("PORTAL_TEST_S3_ENDPOINT");
    if (!s3) GTEST_SKIP() << "no test object store";
    ServerOptions o;
    o.app = "name = \"portal\"\nproduction = true\n";
    o.rest = "[logger]\nlevel = \"info\"\n[db.postgres]\ndsn = \"" + CreateDatabase() + "\"\n" +
             "[objectstorage.miniostorage]\nendpoint = \"" + s3 + "\"\naccess-key-id = \"" +
             std::getenv("PORTAL_TEST_S3_ACCESS_KEY") + "\"\nsecret-access-key = \"" +
             std::getenv("PORTAL_TEST_S3_SECRET_KEY") + "\"\nbucket-name = \"readme-" + std::to_string(::getpid()) +
             "\"\nlocation = \"" + std::getenv("PORTAL_TEST_S3_REGION") + "\"\n";
    o.args = {"-migrate", "-seed"};
    ServerProcess srv(kServerBinary, o);
    ASSERT_TRUE(srv.WaitStarted()) << srv.Proc().Stderr();
    const std::string base = "127.0.0.1:" + std::to_string(srv.Port());
    const std::string dir = TempDir("portal-readme-");

    // The sample data goes in once: a second run finds it and adds nothing,
    // which the examples' answers (ids, counts) then show.
    const std::string demo_command = "bash '" + ScriptsDir() + "/demo' http://" + base + " 2>&1";
    const std::string demo = Shell(dir, demo_command);
    ASSERT_NE(demo.find("demo: sample"), std::string::npos) << demo;
    const std::string again = Shell(dir, demo_command);
    ASSERT_NE(again.find("demo: the sample data is there already"), std::string::npos) << again;

    const std::vector<Example> examples = Examples(ReadFile(SourceDir() + "/README.md"));
    ASSERT_FALSE(examples.empty()) << "no examples found in the README";
    for (const Example& e : examples) {
        SCOPED_TRACE(e.command);
        EXPECT_EQ(Trimmed(Shell(dir, Replace(e.command, "localhost:8080", base))), Trimmed(e.answer));
    }
    // The examples write their files elsewhere, not into the folder they are run from.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string(), "example.sh") << "an example wrote into its working folder";
}

// docs/routes.md lists every route of the service, every switchable one
// switched on, and no other.
TEST(Readme, RoutesListsEveryRoute) {
    ServerOptions o;
    o.app = "print-routes = true\n";
    o.rest = "[middleware.monitor]\nEnable = true\nPath = \"/monitor\"\n[middleware.pprof]\nEnable = true\n"
             "[docs]\nopenapi3 = true\n[uploads]\nresumable = true\n";
    ServerProcess srv(kServerBinary, o);
    ASSERT_TRUE(srv.WaitServing()) << srv.Proc().Stderr();
    ASSERT_TRUE(WaitFor([&] { return srv.Proc().Stdout().find("/users/:id") != std::string::npos; }, 15s));

    // The table's rows: method, path, name, handlers; a GET route is listed
    // again for HEAD, and each middleware stage under "/" with every method.
    std::set<std::string> served;
    std::istringstream table(srv.Proc().Stdout());
    const std::regex row(R"(^([A-Z]+)\t\| (\S+)\t\| (.*)\t\| (.*)$)");
    for (std::string line; std::getline(table, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row) || m[1] == "HEAD" || (m[2] == "/" && m[3].str().empty())) continue;
        served.insert(m[1].str() + " " + m[2].str());
    }
    ASSERT_GT(served.size(), 80u);

    std::set<std::string> listed;
    std::istringstream doc(ReadFile(SourceDir() + "/docs/routes.md"));
    const std::regex entry(R"(^\| `([A-Z]+)` \| `([^`]+)` \|)");
    for (std::string line; std::getline(doc, line);) {
        std::smatch m;
        if (std::regex_search(line, m, entry)) listed.insert(m[1].str() + " " + m[2].str());
    }
    std::vector<std::string> unlisted, not_served;
    std::set_difference(served.begin(), served.end(), listed.begin(), listed.end(), std::back_inserter(unlisted));
    std::set_difference(listed.begin(), listed.end(), served.begin(), served.end(), std::back_inserter(not_served));
    EXPECT_EQ(unlisted, std::vector<std::string>{}) << "served, not in docs/routes.md";
    EXPECT_EQ(not_served, std::vector<std::string>{}) << "in docs/routes.md, not served";
}

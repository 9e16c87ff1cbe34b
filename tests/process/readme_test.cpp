// The README's API examples, run in their order against the real binary
// filled by scripts/demo, give the answers the README shows.
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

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
    ServerProcess srv(PORTAL_SERVER, o);
    ASSERT_TRUE(srv.WaitServing()) << srv.Proc().Stderr();
    ASSERT_TRUE(WaitFor([&] { return srv.Proc().Stderr().find(R"("message":"started")") != std::string::npos; }, 15s));
    const std::string base = "127.0.0.1:" + std::to_string(srv.Port());
    const std::string dir = TempDir("portal-readme-");

    const std::string demo = Shell(dir, "bash '" + std::string(PORTAL_SOURCE_DIR) + "/scripts/demo' http://" + base + " 2>&1");
    ASSERT_NE(demo.find("demo: sample"), std::string::npos) << demo;

    const std::vector<Example> examples = Examples(ReadFile(std::string(PORTAL_SOURCE_DIR) + "/README.md"));
    ASSERT_FALSE(examples.empty()) << "no examples found in the README";
    for (const Example& e : examples) {
        SCOPED_TRACE(e.command);
        EXPECT_EQ(Trimmed(Shell(dir, Replace(e.command, "localhost:8080", base))), Trimmed(e.answer));
    }
}

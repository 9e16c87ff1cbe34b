// Helpers shared by the tests: a small blocking HTTP client, raw socket
// exchanges, PostgreSQL administration, child processes and the service run
// in-process.
#pragma once

#include "config/config/config.hpp"
#include "config/webserver/webserver.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool closed = false;  // the server closed the connection after it

    boost::json::value Json() const { return boost::json::parse(body); }
    std::string Header(const std::string& name) const;
    bool Has(const std::string& name) const { return headers.count(name) != 0; }
};

// One keep-alive connection to 127.0.0.1:port; reconnects when needed.
class HttpClient {
public:
    explicit HttpClient(uint16_t port);
    ~HttpClient();
    HttpResponse Send(std::string_view method, std::string_view target, std::string_view body = {},
                      const std::vector<std::pair<std::string, std::string>>& headers = {});
    HttpResponse Get(std::string_view target) { return Send("GET", target); }
    HttpResponse Json(std::string_view method, std::string_view target, std::string_view json) {
        return Send(method, target, json, {{"Content-Type", "application/json"}});
    }
    // Sends raw bytes on the current connection and reads one response.
    HttpResponse Raw(std::string_view bytes);
    bool Connected() const { return fd_ >= 0; }

private:
    void Connect();
    HttpResponse ReadResponse(bool head);
    uint16_t port_;
    int fd_ = -1;
    std::string buf_;
};

int ConnectTo(uint16_t port);
// A loopback port nobody listens on at the moment.
int FreePort();
// Writes bytes, then reads until the server closes or `wait` passes.
std::string RawExchange(uint16_t port, std::string_view bytes, std::chrono::milliseconds wait = std::chrono::seconds(3));
// Parses the first response of a raw text.
HttpResponse ParseResponse(std::string_view raw);

// ---- PostgreSQL --------------------------------------------------------------

// The DSN of the test cluster without a database name; empty when the tests
// run without one.
std::string TestPgBase();
// Creates a fresh database and returns its DSN.
std::string CreateDatabase();
void PgExec(const std::string& dsn, const std::string& sql);
std::vector<std::vector<std::optional<std::string>>> PgQuery(const std::string& dsn, const std::string& sql);
std::string PgValue(const std::string& dsn, const std::string& sql);

#define REQUIRE_PG()                                                                      \
    do {                                                                                  \
        if (::testing_support::TestPgBase().empty()) GTEST_SKIP() << "no test database"; \
    } while (0)

// ---- processes and files -----------------------------------------------------

std::string TempDir(const std::string& prefix);
void WriteFile(const std::string& path, std::string_view content);
std::string ReadFile(const std::string& path);

class Process {
public:
    Process(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
            const std::vector<std::string>& env = {});
    ~Process();
    void Signal(int sig);
    // The exit status (or 128 + signal), or nullopt after `limit`.
    std::optional<int> Wait(std::chrono::milliseconds limit);
    std::string Stdout() const;
    std::string Stderr() const;
    int Pid() const { return pid_; }

private:
    int pid_ = -1;
    std::string out_path_, err_path_;
    std::optional<int> status_;
};

// Waits until `pred` holds or `limit` passes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// The lines of a log text that parse as JSON objects.
std::vector<boost::json::object> JsonLines(const std::string& text);

// ---- the service in-process ------------------------------------------------

// A configuration for in-process tests: loopback, a port the system picks,
// production mode, the given DSN.
config::Config TestConfig(const std::string& dsn = {});

class InProcess {
public:
    explicit InProcess(const config::Config& cfg, std::vector<std::string> args = {});
    ~InProcess();
    uint16_t Port() const;
    config::webserver::Service& Service() { return *svc_; }
    const config::Config& Cfg() const { return *cfg_; }

private:
    std::unique_ptr<config::Config> cfg_;
    std::unique_ptr<config::webserver::Service> svc_;
};

}  // namespace testing_support

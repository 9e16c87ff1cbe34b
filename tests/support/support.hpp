// Helpers shared by the tests: a small blocking HTTP client, raw socket
// exchanges, PostgreSQL administration, child processes and the service run
// in-process.
#pragma once

#include "config/config/config.hpp"
#include "config/logger/logger.hpp"
#include "assembly/service.hpp"
#include "platform/s3/client.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// Whether this build runs under AddressSanitizer, whose quarantine of freed
// memory makes resident sizes meaningless.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool closed = false;  // the server closed the connection after it

    boost::json::value Json() const { return boost::json::parse(body); }
    std::string Header(const std::string& name) const;
    bool Has(const std::string& name) const { return headers.count(name) != 0; }
};

// ---- multipart/form-data bodies -----------------------------------------------

// One part of a form as a browser writes it: a field, or a file (a part with
// a filename) followed by its Content-Type line unless `type` is empty.
// Raw() makes a part of header lines as given (CRLF between them, without
// the blank line that ends them), for parts no browser would write.
struct FormPart {
    std::string name;
    std::string filename;  // empty: a field
    std::string content;
    std::string type = "application/octet-stream";
    std::string head;  // set: written instead of the lines the fields above make

    static FormPart Raw(std::string head, std::string content) {
        FormPart p;
        p.head = std::move(head);
        p.content = std::move(content);
        return p;
    }
};

inline constexpr std::string_view kFormBoundary = "----portal-test-boundary-7MA4YWxkTrZu0gW";
// The parts, each after a delimiter line, then the close delimiter.
std::string FormBody(const std::vector<FormPart>& parts, std::string_view boundary = kFormBoundary);
// "multipart/form-data; boundary=..."
std::string FormType(std::string_view boundary = kFormBoundary);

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
    // POSTs a form of these parts.
    HttpResponse Form(std::string_view target, const std::vector<FormPart>& parts) {
        return Send("POST", target, FormBody(parts), {{"Content-Type", FormType()}});
    }
    // Sends raw bytes on the current connection and reads one response.
    HttpResponse Raw(std::string_view bytes);
    bool Connected() const { return fd_ >= 0; }

private:
    void Connect();
    HttpResponse ReadResponse(bool head);
    void ReadChunked(HttpResponse& r);
    uint16_t port_;
    int fd_ = -1;
    std::string buf_;
};

int ConnectTo(uint16_t port);
// Sends all of `data` on a connected socket; false when the peer is gone.
bool SendAll(int fd, std::string_view data);
// A loopback port nobody listens on at the moment, outside the range of
// ports the kernel gives outgoing connections.
int FreePort();
// A listening socket on a free loopback port, held while it lives. It
// accepts nothing itself: a port another program has taken, or one whose
// connections the test takes from Fd().
class Listener {
public:
    explicit Listener(int backlog = 16);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int Fd() const { return fd_; }
    int Port() const { return port_; }
    // Whether a connection waits to be accepted (a client's connect is through).
    bool Pending() const;
    // Takes no more connections: an accept() blocked on it returns.
    void Shutdown();

private:
    int fd_ = -1;
    int port_ = 0;
};
// A loopback relay in front of a server, for a test that needs the server
// to misbehave without owning it. It passes bytes both ways until told to
// hold back what the server sends (Hold / Release: answered, but not yet
// seen by the client), to move nothing at all (Freeze / Thaw: a server that
// hangs with its connections open; new connects complete and wait), to go
// away (Stop: every connection cut, new ones refused) or to close every
// connection at once, new ones as soon as they are made (Refuse, until
// Release: a server that cannot take them; Refused counts those).
class Relay {
public:
    explicit Relay(int target_port);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    int Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    void Hold();
    void Release();
    // Until the server has sent something that is being held.
    bool WaitHeld(std::chrono::milliseconds limit);
    void Freeze();
    void Thaw();
    void Stop();
    void Refuse();
    uint64_t Refused() const;
    // The bytes the server has sent so far, over all connections.
    uint64_t ServerBytes() const;
    // What clients have sent so far, over all connections (the first MiB).
    std::string ClientText() const;

private:
    struct State;
    void Run();
    int port_ = 0;
    std::unique_ptr<State> state_;
    std::thread thread_;
};

// Reads one whole answer with a Content-Length from a raw socket (an empty
// one when it does not come within `limit`).
HttpResponse ReadAnswer(int fd, std::chrono::milliseconds limit = std::chrono::seconds(30));
// Reads until the peer closes (or what was read ends with `end`, when
// given): the bytes; none when neither happens within `limit`.
std::optional<std::string> UntilClosed(int fd, std::chrono::milliseconds limit, std::string_view end = {});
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

// A fresh folder under /tmp; it is removed when the test program ends (or
// at RemoveTempDirs), whether or not its test passed.
std::string TempDir(const std::string& prefix);
void RemoveTempDirs();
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
    // SIGTERM, then Wait.
    std::optional<int> Stop(std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::string Stdout() const;
    std::string Stderr() const;
    int Pid() const { return pid_; }

private:
    int pid_ = -1;
    std::string out_path_, err_path_;
    std::optional<int> status_;
};

// Info entries written while it lives (the test programs' main keeps
// warnings only).
struct InfoEntries {
    config::logger::Level saved = config::logger::MinimumLevel();
    InfoEntries() { config::logger::SetMinimumLevel(config::logger::Level::Info); }
    ~InfoEntries() { Restore(); }
    void Restore() const { config::logger::SetMinimumLevel(saved); }
};

// Everything written to standard error (logs and plain lines), or to
// another of the process's outputs (the statement log on standard output),
// while it lives.
class OutputCapture {
public:
    explicit OutputCapture(int fd = 2);
    ~OutputCapture() { Restore(); }
    std::string Text();
    void Restore();

private:
    void Flush() const;
    int fd_;
    std::string path_;
    int saved_ = -1;
};
using OutputCapture = OutputCapture;

// A certificate for a TLS server of the test's own, signed by an authority
// made once per test program and trusted by every TLS client in it
// (SSL_CERT_FILE names it from the first call on, before any client has
// read its trust): writes key.pem, cert.pem and the authority's ca.pem into
// `dir`. `names` is the certificate's subjectAltName ("IP:127.0.0.1").
void MakeServerCertificate(const std::string& dir, const std::string& names);

// A Redis server of the test's own on a loopback port, without persistence;
// `args` are further options ("--requirepass", "..."). With `tls_dir` (a
// folder MakeServerCertificate wrote) it speaks TLS only, on the same port.
class TestRedis {
public:
    explicit TestRedis(std::vector<std::string> args = {}, std::string tls_dir = {});
    static bool Installed();
    void Start();
    void Stop() { proc_.reset(); }
    uint16_t Port() const { return static_cast<uint16_t>(port_); }
    std::string Url(int db = 0) const { return "redis://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(db); }

private:
    int port_;
    std::string dir_;
    std::vector<std::string> args_;
    std::string tls_dir_;
    std::unique_ptr<Process> proc_;
};

// nginx of the test's own on a free loopback port, in the foreground with one
// worker; its configuration, pid file, logs and temporary files live in a
// folder of its own. `http` holds further directives of the http block
// (upstreams), `server` those of its one server block beside the listen line,
// `listen` parameters of that line (" ssl").
// The access log has one line per request: the status, the upstreams tried in
// quotes ("a, b" when the request was passed on to a second), the request line.
class TestNginx {
public:
    TestNginx(const std::string& http, const std::string& server, const std::string& listen = {});
    ~TestNginx();
    TestNginx(const TestNginx&) = delete;
    TestNginx& operator=(const TestNginx&) = delete;

    static bool Installed();
    // Until it accepts connections; false when it ended or did not in time.
    bool WaitServing(std::chrono::milliseconds limit = std::chrono::seconds(15));
    uint16_t Port() const { return port_; }
    std::string AccessLog() const;
    std::string Errors() const;  // its error log and standard error

private:
    uint16_t port_;
    std::string dir_;
    std::unique_ptr<Process> proc_;
};

// Waits until `pred` holds or `limit` passes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// Whether a process runs (exists and is no zombie).
bool PidAlive(int pid);
// An environment variable's value, empty when unset.
std::string Env(const char* name);
// The first of an answer's "messages" (a text, or the JSON of anything else).
std::string Message(const HttpResponse& r);
// The same, or a note with the start of the body when it is not an envelope.
std::string MessageOrBody(const HttpResponse& r);
// A folder next to the test programs, in the build folder, for what a test
// leaves to look at (screenshots, profiles); made when missing.
std::string ArtefactDir();

// The lines of a log text that parse as JSON objects.
std::vector<boost::json::object> JsonLines(const std::string& text);

// ---- the service in-process ------------------------------------------------

// A configuration for in-process tests: loopback, a port the system picks,
// production mode, the given DSN.
// Database connections of a service a test starts, unless the test names a
// number: each is a PostgreSQL backend to start (tens of milliseconds of CPU
// here), and the default opens sixteen.
inline constexpr int kTestDbConnections = 2;
config::Config TestConfig(const std::string& dsn = {});

class InProcess {
public:
    explicit InProcess(const config::Config& cfg, std::vector<std::string> args = {});
    ~InProcess();
    uint16_t Port() const;
    assembly::Service& Service() { return *svc_; }
    const config::Config& Cfg() const { return *cfg_; }

private:
    std::unique_ptr<config::Config> cfg_;
    std::unique_ptr<assembly::Service> svc_;
};

// A test suite's own database, migrated, and the service on it, shared by the
// suite's tests: `struct Mine : WithMigratedService<Mine> {...}`; a suite
// with a public `static void Configure(config::Config&)` changes the
// service's configuration first. Tests skip without a test database.
template <class Suite, class Base = ::testing::Test>
class WithMigratedService : public Base {
protected:
    static void SetUpTestSuite() {
        if (TestPgBase().empty()) return;
        dsn_ = std::make_unique<std::string>(CreateDatabase());
        config::Config cfg = TestConfig(*dsn_);
        if constexpr (requires { Suite::Configure(cfg); }) Suite::Configure(cfg);
        svc_ = std::make_unique<InProcess>(cfg, std::vector<std::string>{"-migrate"});
    }
    static void TearDownTestSuite() {
        svc_.reset();
        dsn_.reset();
    }
    void SetUp() override { REQUIRE_PG(); }
    static bool Running() { return svc_ != nullptr; }
    static uint16_t Port() { return svc_->Port(); }
    static const std::string& Dsn() { return *dsn_; }

private:
    inline static std::unique_ptr<InProcess> svc_;
    inline static std::unique_ptr<std::string> dsn_;
};

// ---- servers of a test's own ---------------------------------------------------

// Where this build put things, as paths of this clone (in a file the build
// writes, so that no compile of a test carries a path of its own).
extern const char* const kSourceDir;     // the source tree
extern const char* const kTestRoot;      // the folder server_testroot reads its built-in file in
extern const char* const kServerBinary;  // server_testroot
extern const char* const kSwaggerUiDir;  // the viewer's files as installed

// The source tree: PORTAL_SOURCE_DIR when set, else the one this build came from.
std::string SourceDir();
// The configuration file the test programs and server_testroot read when
// neither -config nor PORTAL_CONFIG names one (under kTestRoot).
std::string BuiltInConfigFile();
// The project's scripts folder (pg-start, s3-start, ...).
std::string ScriptsDir();

// A PostgreSQL cluster of the test's own (scripts/pg-start) on a free port,
// with the database "portal", so that it can be stopped, killed and started
// again without touching the shared one. Removed when it goes.
class PgCluster {
public:
    PgCluster();
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    bool Start();  // waits while the backends of a killed postmaster linger
    bool Stop();   // fast shutdown
    bool Crash();  // immediate shutdown, as a machine that goes away
    int Port() const { return port_; }
    const std::string& Dir() const { return dir_; }
    // The DSN of user postgres, who is trusted.
    std::string Dsn(const std::string& db = "portal") const;
    // The process id in data/postmaster.pid; -1 when there is none.
    int PostmasterPid() const;

private:
    std::string dir_;
    int port_ = 0;
};

// A streaming standby of `primary` on a free port (scripts/pg-standby),
// which the primary waits for at every commit. Removed when it goes.
class PgStandby {
public:
    explicit PgStandby(const PgCluster& primary);
    ~PgStandby();
    PgStandby(const PgStandby&) = delete;
    PgStandby& operator=(const PgStandby&) = delete;

    bool Promote();
    bool Crash();  // immediate shutdown, as a machine that goes away
    bool Start();  // again, streaming from where it was
    int Port() const { return port_; }
    std::string Dsn(const std::string& db = "portal") const;

private:
    std::string dir_;
    int port_ = 0;
};

// The run's object store (scripts/test-servers), reached through a relay of
// the test's own: the test makes it hang (relay.Freeze) or go away (Stop)
// without touching the store the other tests use. Ok() is false when the
// tests run without a store.
class ObjectStore {
public:
    ObjectStore();
    bool Ok() const { return !endpoint.empty(); }
    void Stop() { relay->Stop(); }

    std::string endpoint;  // the relay's address
    std::string access_key, secret_key, region;
    std::unique_ptr<Relay> relay;
};

// A bucket name no other test of any process uses.
std::string FreshBucket();

// The test store (PORTAL_TEST_S3_*: endpoint, credentials, region) and
// `bucket` as the configuration's object storage.
void UseTestStore(config::Config& cfg, const std::string& bucket);
// The same as the configuration file's table, with another endpoint when given.
std::string TestStoreToml(const std::string& bucket, const std::string& endpoint = {});

// Runs `work` with a client of an S3-compatible store; empty on success,
// else the error's text.
std::string WithStoreClient(const std::string& endpoint, const std::string& access_key, const std::string& secret_key,
                            const std::string& region,
                            const std::function<boost::asio::awaitable<platform::Err>(platform::s3::Client&)>& work);
// The keys of the multipart uploads the test store (PORTAL_TEST_S3_*) holds
// unfinished in `bucket`; an error's text in parentheses.
std::vector<std::string> PendingUploads(const std::string& bucket);
// Hex SHA-256.
std::string Sha256Of(std::string_view data);
// `n` bytes that do not compress, the same for the same seed.
std::string PseudoRandomBytes(size_t n, uint64_t seed = 1);

// Stores `data` as bucket/name straight into an S3-compatible store (the
// bucket is made when missing), past the service and its upload limit.
// Empty on success, else the error's text.
std::string PutObjectDirectly(const std::string& endpoint, const std::string& access_key, const std::string& secret_key,
                              const std::string& region, const std::string& bucket, const std::string& name,
                              std::string_view data);

// Raises this process's limit of open files to `want` (or the hard limit);
// returns the limit now in force.
size_t RaiseFileLimit(size_t want);

// ---- the real binary -----------------------------------------------------------

// Runs `binary` in a fresh folder after writing its configuration file: an
// [app] table with a free loopback port (unless `app` names a port) plus
// `app` keys, then `rest`.
struct ServerOptions {
    std::string app = "name = \"portal\"\n";
    std::string rest;  // further tables
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string banner = "portal\n";  // the banner file's text; empty: no banner file
    // A command the binary runs under, its path first ({"/usr/bin/taskset", "-c", "0"}).
    std::vector<std::string> under;
};

// A fresh folder for the binary to run in: the storage folder it reads its
// banner from, with the banner file when `banner` is not empty.
std::string ServerFolder(const std::string& banner = {});

class ServerProcess {
public:
    // Writes the configuration into a folder of its own and passes it with
    // -config, so that any number of servers start side by side.
    ServerProcess(const std::string& binary, const ServerOptions& o);
    ~ServerProcess();
    // The configuration file's text for a server on `port`.
    static std::string ConfigText(const ServerOptions& o, int port);
    // The free port it was given (unless the options name their own).
    uint16_t Port() const { return port_; }
    // Until GET /ping answers 200.
    bool WaitServing(std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Serving, and the log (at level info) says the start is complete: the
    // service listens before it migrates, so only then are all tables there.
    bool WaitStarted(std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool Alive();
    // SIGTERM, then the exit status; nullopt when it has not ended within `limit`.
    std::optional<int> Stop(std::chrono::milliseconds limit = std::chrono::seconds(20)) { return proc_->Stop(limit); }
    Process& Proc() { return *proc_; }
    const std::string& Dir() const { return dir_; }
    std::string ConfigPath() const { return dir_ + "/config.toml"; }
    // Resident memory in bytes (/proc), 0 when unknown; the most it has been.
    size_t Rss() const;
    size_t PeakRss() const;
    // Sockets the process holds open (/proc/<pid>/fd).
    size_t OpenSockets() const;

private:
    uint16_t port_;
    std::string dir_;
    std::unique_ptr<Process> proc_;
};

// ---- load ------------------------------------------------------------------------

struct LoadRequest {
    std::string method = "GET";
    std::string target = "/ping";
    std::string body;
    std::string content_type;  // empty: none
    bool fresh_connection = false;  // close after the answer
};

// One answer of a load run. status 0: no answer (refused, reset, closed).
struct LoadResult {
    int thread = 0;
    int64_t seq = 0;
    LoadRequest request;
    int status = 0;
    std::string body;
    bool connected = false;  // the request was written to an open connection
    std::chrono::steady_clock::time_point sent, answered;
};

// Threads sending requests one after the other over kept-alive connections,
// each request written once (never retried), until Stop.
class Load {
public:
    using Next = std::function<LoadRequest(int thread, int64_t seq)>;
    Load(uint16_t port, int threads, Next next);
    ~Load();
    void Stop();
    // Everything answered so far (all of it after Stop).
    std::vector<LoadResult> Results() const;
    size_t Count() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::vector<std::thread> threads_;
};

// ---- compressed bodies ------------------------------------------------------------

// A whole zlib or gzip stream (gzip true) of up to `most` bytes unpacked /
// brotli stream of up to 4 MiB; a text in parentheses when it is not one.
std::string Inflate(std::string_view in, bool gzip, size_t most = size_t{1} << 22);
std::string Unbrotli(std::string_view in);

}  // namespace testing_support

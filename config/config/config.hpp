// The configuration record, read once at start from config/toml/config.toml
// under the project root fixed at build time (or the file the command line or
// PORTAL_CONFIG names), single keys overridden by the environment.
#pragma once

#include "platform/core/error.hpp"
#include "platform/core/processors.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config {

struct AppConfig {
    std::string Name;
    std::string Port;
    bool PrintRoutes = false;
    bool Prefork = false;
    bool Production = false;
    int64_t IdleTimeout = 0;   // seconds; 0: no limit
    int64_t ReadTimeout = 60;  // seconds for a request's head, and again for its body; 0: no limit
    int64_t WriteTimeout = 60;  // seconds an answer's client may take no bytes of it; 0: no limit
    int64_t WriteMinRate = 4096;   // bytes per second an answer's client must take, over each window; 0: no minimum
    int64_t WriteRateWindow = 10;  // seconds of waiting for the client over which that rate is judged
    int64_t ReadBufferSize = 4096;  // the most bytes of a request's head
    // Proxies (addresses, CIDR ranges) whose X-Forwarded-For names the client.
    std::vector<std::string> TrustedProxies;
    int64_t BulkLimit = 1000;  // the most rows one create of many (a JSON array) takes
    bool StrictConfig = false;  // a key of the file the service does not know stops it, rather than a warning
    // Worker threads (with prefork: child processes); 0: one per processor
    // the process may use (its CPU affinity and its cgroup's CPU quota).
    int64_t Workers = 0;
};
BOOST_DESCRIBE_STRUCT(AppConfig, (), (Name, Port, PrintRoutes, Prefork, Production, IdleTimeout, ReadTimeout, WriteTimeout,
                                      WriteMinRate, WriteRateWindow, ReadBufferSize, TrustedProxies, BulkLimit, StrictConfig,
                                      Workers))

struct PostgresConfig {
    std::string DSN;
    bool Migrate = false;
    bool Seed = false;
    int64_t StatementTimeout = 30;  // seconds a statement may wait for its answer; 0: no limit
    int64_t MaxConnections = 16;    // connections of the whole service, shared out among its workers
    int64_t StatementCache = 64;    // statements of filtered or sorted lists each connection keeps prepared
    int64_t ReconnectWait = 0;      // seconds a statement keeps trying to connect (a fail-over); 0: it fails at once
    int64_t ReconnectBackoffMs = 50;      // after a failed connect, the first wait before a worker connects again
    int64_t ReconnectBackoffMaxMs = 5000;  // the longest, as the wait doubles with every failure in a row
    int64_t StreamConnections = 32;  // connections for whole lists of the whole service, shared out among its workers
    // "kept": the database keeps each table's row count (triggers the migration
    // installs) and lists read it; "scan": lists count their rows.
    std::string Counts = "kept";
    // Streaming standbys of the primary that take reads (connection strings);
    // none: every read goes to the primary.
    std::vector<std::string> Standbys;
    int64_t StandbyMaxConnections = 16;  // connections to each standby, shared out among the workers
    int64_t StandbyMaxLagMs = 1000;       // a standby further behind takes only reads whose token it has replayed
    int64_t StandbyPollMs = 100;          // how often the standbys' positions are read
    bool ReadAfterCookie = false;         // a write's token also in a cookie, for browsers
    bool PrimaryReads = false;            // the primary takes its turn of the reads without a token, beside the standbys
};
BOOST_DESCRIBE_STRUCT(PostgresConfig, (), (DSN, Migrate, Seed, StatementTimeout, MaxConnections, StatementCache, ReconnectWait,
                                           ReconnectBackoffMs, ReconnectBackoffMaxMs, StreamConnections, Counts, Standbys,
                                           StandbyMaxConnections, StandbyMaxLagMs, StandbyPollMs, ReadAfterCookie, PrimaryReads))

struct DBConfig {
    PostgresConfig Postgres;
};
BOOST_DESCRIBE_STRUCT(DBConfig, (), (Postgres))

// A log level as the configuration writes it: a name in any case, or an integer.
struct LogLevel {
    int8_t value = 0;
    operator int8_t() const { return value; }
};

struct LoggerConfig {
    std::string TimeFormat;
    LogLevel Level;
    bool Prettier = false;
    bool Access = false;  // one entry per request answered (the access log)
};
BOOST_DESCRIBE_STRUCT(LoggerConfig, (), (TimeFormat, Level, Prettier, Access))

struct CompressConfig {
    bool Enable = false;
    int64_t Level = 0;
};
BOOST_DESCRIBE_STRUCT(CompressConfig, (), (Enable, Level))

struct EnableConfig {
    bool Enable = false;
};
BOOST_DESCRIBE_STRUCT(EnableConfig, (), (Enable))

struct MonitorConfig {
    bool Enable = false;
    std::string Path;
};
BOOST_DESCRIBE_STRUCT(MonitorConfig, (), (Enable, Path))

struct LimiterConfig {
    bool Enable = false;
    int32_t Max = 0;
    int64_t Expiration = 0;  // seconds
    std::string Storage;     // empty: in memory; or redis[s]://[[user]:password@]host[:port][/db], shared by every instance
    int64_t StorageTimeoutMs = 200;  // for a connect to Redis, and for each reply
    int64_t StorageRetryMs = 1000;   // after Redis failed, requests pass without asking it this long
};
BOOST_DESCRIBE_STRUCT(LimiterConfig, (), (Enable, Max, Expiration, Storage, StorageTimeoutMs, StorageRetryMs))

struct MiddlewareConfig {
    CompressConfig Compress;
    EnableConfig Recover;
    MonitorConfig Monitor;
    EnableConfig Pprof;
    LimiterConfig Limiter;
};
BOOST_DESCRIBE_STRUCT(MiddlewareConfig, (), (Compress, Recover, Monitor, Pprof, Limiter))

struct MinioStorageConfig {
    std::string Endpoint;
    std::string AccessKeyID;
    std::string SecretAccessKey;
    bool UseSSL = false;
    std::string BucketName;
    std::string Location;
};
BOOST_DESCRIBE_STRUCT(MinioStorageConfig, (), (Endpoint, AccessKeyID, SecretAccessKey, UseSSL, BucketName, Location))

struct ObjectStorageConfig {
    MinioStorageConfig MinioStorage;
    // The most an upload request may hold (all its files and the form's
    // framing); past the server's body limit (4 MiB) its files go to the
    // store while they arrive.
    int64_t MaxUploadSize = 4 * 1024 * 1024;
};
BOOST_DESCRIBE_STRUCT(ObjectStorageConfig, (), (MinioStorage, MaxUploadSize))

// Resumable uploads under /article-files/resumable/; off unless enabled.
struct UploadsConfig {
    bool Resumable = false;
    int64_t MaxPending = 100;                           // uploads begun and not finished, at once
    int64_t MaxPendingBytes = int64_t{64} << 30;        // their declared lengths together
    int64_t ExpirySeconds = 24 * 60 * 60;               // an upload not finished by then is aborted
};
BOOST_DESCRIBE_STRUCT(UploadsConfig, (), (Resumable, MaxPending, MaxPendingBytes, ExpirySeconds))

// Variants of images made by the viewer (`?w=320`); off unless enabled.
struct ImagesConfig {
    bool Enable = false;
    std::vector<int64_t> Widths = {160, 320, 640, 1280, 1920};  // the widths and heights a variant may ask for
    std::vector<int64_t> Qualities = {50, 75, 90};            // the qualities it may ask for
    int64_t MaxInputPixels = 50'000'000;   // an image with more is refused (422) before it is decoded
    int64_t MaxInputBytes = 64 << 20;      // an image longer than this is refused (422) unread
    int64_t MaxOutputBytes = 16 << 20;     // a variant that would be longer is refused (422)
    int64_t Concurrency = 2;               // variants made at once (threads of their own)
    int64_t Queue = 16;                    // variants waiting their turn; past it 503
};
BOOST_DESCRIBE_STRUCT(ImagesConfig, (), (Enable, Widths, Qualities, MaxInputPixels, MaxInputBytes, MaxOutputBytes, Concurrency,
                                         Queue))

// Bearer tokens of an OpenID Connect provider; off unless enabled.
struct AuthConfig {
    bool Enable = false;
    std::string Issuer;              // its keys are found through {issuer}/.well-known/openid-configuration
    std::string Audience;            // what a token's "aud" must hold
    std::string Protect = "writes";  // "writes" (POST, PUT, PATCH, DELETE) or "all" (all but /ping, /swagger/*, /openapi.json)
    int64_t LeewaySeconds = 30;      // clock skew allowed on "exp" and "nbf"
    int64_t FetchTimeoutMs = 5000;       // the whole fetch of the discovery document, and again of the key set
    int64_t MaxDocumentBytes = 262144;   // the longest discovery document or key set read
    int64_t RefreshMinSeconds = 300;     // bounds of the refresh interval the key set's Cache-Control asks for
    int64_t RefreshMaxSeconds = 86400;
    int64_t UnknownKidSeconds = 30;  // a token with an unknown "kid" refreshes the key set at most this often
    int64_t RetrySeconds = 5;        // while the key set cannot be had, fetched again this often
    int64_t CacheEntries = 4096;     // accepted tokens each worker remembers (until their expiry)
    bool AllowHttp = false;          // the issuer and jwks_uri over plain http (tests, private networks)
};
BOOST_DESCRIBE_STRUCT(AuthConfig, (), (Enable, Issuer, Audience, Protect, LeewaySeconds, FetchTimeoutMs, MaxDocumentBytes,
                                       RefreshMinSeconds, RefreshMaxSeconds, UnknownKidSeconds, RetrySeconds, CacheEntries,
                                       AllowHttp))

// The API documents beyond the ones under /swagger/; off unless enabled.
struct DocsConfig {
    bool OpenAPI3 = false;  // serve the OpenAPI 3.1 document at /openapi.json
};
BOOST_DESCRIBE_STRUCT(DocsConfig, (), (OpenAPI3))

// Validators, conditional requests and byte ranges; off unless enabled.
struct CachingConfig {
    bool Enable = false;
    std::string ApiCacheControl;     // Cache-Control of the API's GET answers; empty: none
    std::string ViewerCacheControl;  // Cache-Control of the viewer's answers; empty: none
};
BOOST_DESCRIBE_STRUCT(CachingConfig, (), (Enable, ApiCacheControl, ViewerCacheControl))

// What operators watch: the metrics page, request ids and trace context;
// off unless enabled.
struct MetricsConfig {
    bool Enable = false;
    std::string Path = "/metrics";
};
BOOST_DESCRIBE_STRUCT(MetricsConfig, (), (Enable, Path))

// What a list may embed of related rows.
struct ListsConfig {
    int64_t EmbedLimit = 100;  // related rows per row of a to-many relation (`embed`), by id
};
BOOST_DESCRIBE_STRUCT(ListsConfig, (), (EmbedLimit))

// Full-text search of lists (`search`).
struct SearchConfig {
    std::string Language = "simple";  // the database's text search configuration ("simple", "english", "indonesian", …)
};
BOOST_DESCRIBE_STRUCT(SearchConfig, (), (Language))

// A key or table of the file that selects no field: what the warning says
// ("[metrics] enabel: unknown key; did you mean enable?") and its line.
struct UnknownKey {
    std::string text;
    int64_t line = 0;
};

struct Config {
    AppConfig App;
    DBConfig DB;
    LoggerConfig Logger;
    MiddlewareConfig Middleware;
    ObjectStorageConfig ObjectStorage;
    AuthConfig Auth;
    DocsConfig Docs;
    CachingConfig Caching;
    MetricsConfig Metrics;
    ListsConfig Lists;
    SearchConfig Search;
    UploadsConfig Uploads;
    ImagesConfig Images;

    // Not a setting: what the file held that selects no field, in the order
    // of the file; warned about at start, or refused with app.strict-config.
    std::vector<UnknownKey> Unknown;
};
BOOST_DESCRIBE_STRUCT(Config, (), (App, DB, Logger, Middleware, ObjectStorage, Auth, Docs, Caching, Metrics, Lists, Search,
                                   Uploads, Images))

// The project root recorded when the program was built.
std::string_view ProjectRoot();

// True in a prefork child process.
bool IsPreforkChild();
inline constexpr const char* kPreforkChildEnv = "PORTAL_PREFORK_CHILD";


// Looks up an environment variable; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
Environment ProcessEnvironment();

// Decodes TOML text into a fresh record, then applies the overrides `env`
// holds (see LoadConfig); on error the record is filled as far as decoding
// got.
std::pair<Config, platform::Err> DecodeConfig(std::string_view toml_text, const Environment& env = {});

// The environment variable that overrides a key: "PORTAL_" and the key's
// path ("db.postgres.dsn") in upper case, every character that is not a
// letter or a digit written as '_' (PORTAL_DB_POSTGRES_DSN).
std::string EnvironmentName(std::string_view key_path);

// Reads the configuration file and applies the environment's overrides: a
// string key takes the variable's text as it is, any other key a TOML value
// (`true`, `30`, `["10.0.0.0/8"]`; a word that is not TOML is a string).
std::pair<Config, platform::Err> LoadConfig(const std::string& file, const Environment& env);

// The file to read: the one the command line names (its -config switch),
// else PORTAL_CONFIG, else <project root>/config/toml/config.toml.
std::string ConfigFile(const std::optional<std::string>& named, const Environment& env);

// LoadConfig of ConfigFile; an unreadable or malformed file, or an override
// that does not decode, ends the process with a panic entry "config not
// found" (a prefork child carries on instead).
Config NewConfig(const std::optional<std::string>& named);

// How many workers the service runs (worker threads; with prefork, child
// processes of one worker thread each) and why: app.workers when set, else
// one per processor the process may use.
platform::Processors Workers(const Config& cfg);

// Splits host:port at the last colon.
std::pair<std::string, std::string> ParseAddress(std::string_view raw);

}  // namespace config

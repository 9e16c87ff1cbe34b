// The configuration record, read once at start from config/toml/config.toml
// under the project root fixed at build time.
#pragma once

#include "platform/core/error.hpp"

#include <boost/describe.hpp>

#include <cstdint>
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
    // Proxies (addresses, CIDR ranges) whose X-Forwarded-For names the client.
    std::vector<std::string> TrustedProxies;
};
BOOST_DESCRIBE_STRUCT(AppConfig, (), (Name, Port, PrintRoutes, Prefork, Production, IdleTimeout, ReadTimeout, TrustedProxies))

struct PostgresConfig {
    std::string DSN;
    bool Migrate = false;
    bool Seed = false;
    int64_t StatementTimeout = 30;  // seconds a statement may wait for its answer; 0: no limit
    int64_t MaxConnections = 16;    // connections of the whole service, shared out among its workers
    int64_t StatementCache = 64;    // statements of filtered or sorted lists each connection keeps prepared
};
BOOST_DESCRIBE_STRUCT(PostgresConfig, (), (DSN, Migrate, Seed, StatementTimeout, MaxConnections, StatementCache))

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
};
BOOST_DESCRIBE_STRUCT(LoggerConfig, (), (TimeFormat, Level, Prettier))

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
    std::string Storage;     // empty: in memory; or redis://host:port/db, shared by every instance
};
BOOST_DESCRIBE_STRUCT(LimiterConfig, (), (Enable, Max, Expiration, Storage))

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
};
BOOST_DESCRIBE_STRUCT(ObjectStorageConfig, (), (MinioStorage))

struct Config {
    AppConfig App;
    DBConfig DB;
    LoggerConfig Logger;
    MiddlewareConfig Middleware;
    ObjectStorageConfig ObjectStorage;
};
BOOST_DESCRIBE_STRUCT(Config, (), (App, DB, Logger, Middleware, ObjectStorage))

// The project root recorded when the program was built.
std::string_view ProjectRoot();

// True in a prefork child process.
bool IsPreforkChild();
inline constexpr const char* kPreforkChildEnv = "PORTAL_PREFORK_CHILD";

// Decodes TOML text into a fresh record; on error the record is filled as far
// as decoding got.
std::pair<Config, platform::Err> DecodeConfig(std::string_view toml_text);

// Reads <project root>/config/toml/<name>.toml.
std::pair<Config, platform::Err> ParseConfig(std::string_view name);

// Reads "config"; an unreadable or malformed file ends the process with a
// panic entry "config not found" (a prefork child carries on instead).
Config NewConfig();

// Splits host:port at the last colon.
std::pair<std::string, std::string> ParseAddress(std::string_view raw);

}  // namespace config

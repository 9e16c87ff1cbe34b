#include "config/config/config.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

using config::DecodeConfig;
using config::ParseAddress;

TEST(Config, DecodesEveryKeyOfTheFile) {
    auto [cfg, err] = DecodeConfig(R"(
[app]
name = "portal"
port = ":9000"
print-routes = true
prefork = false
production = true
idle-timeout = 30
read-timeout = 5
write-timeout = 7
write-min-rate = 512
write-rate-window = 4
read-buffer-size = 16384
trusted-proxies = ["10.0.0.0/8", "::1"]
strict-config = true
workers = 6
[db.postgres]
dsn = "host=db"
migrate = true
seed = true
statement-timeout = 9
max-connections = 24
statement-cache = 8
reconnect-wait = 12
reconnect-backoff-ms = 20
reconnect-backoff-max-ms = 900
stream-connections = 6
[logger]
time-format = "UNIXMS"
level = "warn"
prettier = true
access = true
[middleware.compress]
Enable = true
Level = 7
[middleware.recover]
Enable = true
[middleware.monitor]
Enable = true
Path = "/mon"
[middleware.pprof]
Enable = true
[middleware.limiter]
Enable = true
Max = 2
expiration_seconds = 90
storage-timeout-ms = 50
storage-retry-ms = 2500
[objectstorage.miniostorage]
endpoint = "s3:9000"
access-key-id = "ak"
secret-access-key = "sk"
use-ssl = true
bucket-name = "b"
location = "eu"
[docs]
openapi3 = true
[caching]
enable = true
api-cache-control = "no-cache"
viewer-cache-control = "public, max-age=60"
)");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(cfg.App.Name, "portal");
    EXPECT_EQ(cfg.App.Port, ":9000");
    EXPECT_TRUE(cfg.App.PrintRoutes);
    EXPECT_TRUE(cfg.App.Production);
    EXPECT_EQ(cfg.App.IdleTimeout, 30);
    EXPECT_EQ(cfg.App.ReadTimeout, 5);
    EXPECT_EQ(cfg.App.WriteTimeout, 7);
    EXPECT_EQ(cfg.App.WriteMinRate, 512);
    EXPECT_EQ(cfg.App.WriteRateWindow, 4);
    EXPECT_EQ(cfg.App.ReadBufferSize, 16384);
    EXPECT_EQ(cfg.App.TrustedProxies, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
    EXPECT_TRUE(cfg.App.StrictConfig);
    EXPECT_EQ(cfg.App.Workers, 6);
    EXPECT_EQ(cfg.DB.Postgres.DSN, "host=db");
    EXPECT_EQ(cfg.DB.Postgres.StatementTimeout, 9);
    EXPECT_EQ(cfg.DB.Postgres.MaxConnections, 24);
    EXPECT_EQ(cfg.DB.Postgres.StatementCache, 8);
    EXPECT_EQ(cfg.DB.Postgres.ReconnectBackoffMs, 20);
    EXPECT_EQ(cfg.DB.Postgres.ReconnectBackoffMaxMs, 900);
    EXPECT_EQ(cfg.DB.Postgres.StreamConnections, 6);
    EXPECT_EQ(cfg.DB.Postgres.ReconnectWait, 12);
    EXPECT_TRUE(cfg.DB.Postgres.Migrate);
    EXPECT_TRUE(cfg.DB.Postgres.Seed);
    EXPECT_EQ(cfg.Logger.TimeFormat, "UNIXMS");
    EXPECT_EQ(cfg.Logger.Level.value, 2);
    EXPECT_TRUE(cfg.Logger.Prettier);
    EXPECT_TRUE(cfg.Logger.Access);
    EXPECT_TRUE(cfg.Middleware.Compress.Enable);
    EXPECT_EQ(cfg.Middleware.Compress.Level, 7);  // corrected by the middleware, not here
    EXPECT_TRUE(cfg.Middleware.Recover.Enable);
    EXPECT_EQ(cfg.Middleware.Monitor.Path, "/mon");
    EXPECT_TRUE(cfg.Middleware.Pprof.Enable);
    EXPECT_EQ(cfg.Middleware.Limiter.Max, 2);
    EXPECT_EQ(cfg.Middleware.Limiter.Expiration, 90);
    EXPECT_EQ(cfg.Middleware.Limiter.StorageTimeoutMs, 50);
    EXPECT_EQ(cfg.Middleware.Limiter.StorageRetryMs, 2500);
    EXPECT_EQ(cfg.ObjectStorage.MinioStorage.Endpoint, "s3:9000");
    EXPECT_EQ(cfg.ObjectStorage.MinioStorage.AccessKeyID, "ak");
    EXPECT_EQ(cfg.ObjectStorage.MinioStorage.SecretAccessKey, "sk");
    EXPECT_TRUE(cfg.ObjectStorage.MinioStorage.UseSSL);
    EXPECT_EQ(cfg.ObjectStorage.MinioStorage.BucketName, "b");
    EXPECT_EQ(cfg.ObjectStorage.MinioStorage.Location, "eu");
    EXPECT_TRUE(cfg.Docs.OpenAPI3);
    EXPECT_FALSE(DecodeConfig("").first.Docs.OpenAPI3);
    EXPECT_TRUE(cfg.Caching.Enable);
    EXPECT_EQ(cfg.Caching.ApiCacheControl, "no-cache");
    EXPECT_EQ(cfg.Caching.ViewerCacheControl, "public, max-age=60");
    const config::CachingConfig off = DecodeConfig("").first.Caching;
    EXPECT_FALSE(off.Enable);
    EXPECT_EQ(off.ApiCacheControl, "");
    EXPECT_EQ(off.ViewerCacheControl, "");
    const std::map<std::string, std::string> vars = {{"PORTAL_CACHING_ENABLE", "true"},
                                                     {"PORTAL_CACHING_VIEWER_CACHE_CONTROL", "no-store"}};
    const auto env = DecodeConfig("", [&](const std::string& n) -> std::optional<std::string> {
        auto it = vars.find(n);
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    ASSERT_FALSE(env.second) << env.second.Text();
    EXPECT_TRUE(env.first.Caching.Enable);
    EXPECT_EQ(env.first.Caching.ViewerCacheControl, "no-store");
}

TEST(Config, MatchesNamesWithoutRegardToCase) {
    auto [cfg, err] = DecodeConfig(R"(
[APP]
NAME = "x"
Print-Routes = true
[Middleware.LIMITER]
enable = true
MAX = 3
EXPIRATION_SECONDS = 5
[ObjectStorage.MINIOSTORAGE]
Bucket-Name = "b"
)");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(cfg.App.Name, "x");
    EXPECT_TRUE(cfg.App.PrintRoutes);
    EXPECT_TRUE(cfg.Middleware.Limiter.Enable);
    EXPECT_EQ(cfg.Middleware.Limiter.Max, 3);
    EXPECT_EQ(cfg.Middleware.Limiter.Expiration, 5);
    EXPECT_EQ(cfg.ObjectStorage.MinioStorage.BucketName, "b");
}

TEST(Config, IgnoresWhatSelectsNoField) {
    auto [cfg, err] = DecodeConfig(R"(
[app]
name = "x"
stray = "ignored"
[object-storage.minio-storage]
endpoint = "ignored:1"
[objectstorage.miniostorage]
access_key_id = "a field is known by its own key only"
[unknown.table]
x = 1
)");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(cfg.App.Name, "x");
    // Limits the file leaves out keep their defaults.
    EXPECT_EQ(cfg.App.ReadTimeout, 60);
    EXPECT_EQ(cfg.App.WriteTimeout, 60);
    EXPECT_EQ(cfg.App.WriteMinRate, 4096);
    EXPECT_EQ(cfg.App.WriteRateWindow, 10);
    EXPECT_EQ(cfg.App.ReadBufferSize, 4096);
    EXPECT_EQ(cfg.DB.Postgres.StatementTimeout, 30);
    EXPECT_EQ(cfg.DB.Postgres.ReconnectBackoffMs, 50);
    EXPECT_EQ(cfg.DB.Postgres.ReconnectBackoffMaxMs, 5000);
    EXPECT_EQ(cfg.DB.Postgres.StreamConnections, 32);
    EXPECT_EQ(cfg.ObjectStorage.MinioStorage.Endpoint, "");
    EXPECT_EQ(cfg.ObjectStorage.MinioStorage.AccessKeyID, "");
    // Each is noted, with the key meant where one is near.
    std::vector<std::pair<std::string, int64_t>> unknown;
    for (const auto& u : cfg.Unknown) unknown.emplace_back(u.text, u.line);
    EXPECT_EQ(unknown, (std::vector<std::pair<std::string, int64_t>>{
                           {"[app] stray: unknown key", 4},
                           {"object-storage: unknown table; did you mean objectstorage?", 5},
                           {"[objectstorage.miniostorage] access_key_id: unknown key; did you mean access-key-id?", 8},
                           {"unknown: unknown table", 9},
                       }));
}

TEST(Config, UnknownKeysAreNamedWithTheKeyMeantAndRefusedWhenStrict) {
    struct Case {
        const char* file;
        const char* warning;  // empty: the key is known
    } cases[] = {
        {"[metrics]\nenabel = true", "[metrics] enabel: unknown key; did you mean enable?"},
        {"[METRICS]\nENABEL = true", "[METRICS] ENABEL: unknown key; did you mean enable?"},
        {"[db.postgres]\nmax-conections = 4", "[db.postgres] max-conections: unknown key; did you mean max-connections?"},
        {"\n[db.postgress]\ndsn = \"x\"", "[db] postgress: unknown table; did you mean postgres?"},
        {"[logger]\nlevle = \"info\"", "[logger] levle: unknown key; did you mean level?"},
        {"[app]\nfoo = 1", "[app] foo: unknown key"},
        {"[app]\nPORT = \":1\"", ""},
        {"[Middleware.Compress]\nenable = true", ""},
    };
    // strict-config from the environment, as a deployment would set it.
    const config::Environment strict = [](const std::string& name) -> std::optional<std::string> {
        if (name == "PORTAL_APP_STRICT_CONFIG") return "true";
        return std::nullopt;
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        auto [cfg, err] = DecodeConfig(k.file);
        ASSERT_FALSE(err) << err.Text();
        auto [refusing, refused] = DecodeConfig(k.file, strict);
        if (!*k.warning) {
            EXPECT_TRUE(cfg.Unknown.empty());
            EXPECT_FALSE(refused) << refused.Text();
            continue;
        }
        ASSERT_EQ(cfg.Unknown.size(), 1u);
        EXPECT_EQ(cfg.Unknown[0].text, k.warning);
        EXPECT_EQ(cfg.Unknown[0].line, 2);
        EXPECT_EQ(refused.Text(), std::string("toml: line 2: ") + k.warning +
                                      "; app.strict-config refuses keys the service does not know");
    }
    auto [two, refused] = DecodeConfig("[app]\nstrict-config = true\nnmae = 1\n[metrics]\nenabel = true\n");
    EXPECT_EQ(refused.Text(), "toml: line 3: [app] nmae: unknown key; did you mean name? (and 1 more); "
                              "app.strict-config refuses keys the service does not know");
}

TEST(Config, LevelsByNameOrNumber) {
    struct Case {
        const char* text;
        int8_t want;
    } cases[] = {
        {R"("INFO")", 1}, {R"("info")", 1}, {"1", 1},       {R"("1")", 1},        {R"("Trace")", -1},
        {"-1", -1},       {R"("")", 6},     {R"("disabled")", 7}, {R"("panic")", 5}, {"127", 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto [cfg, err] = DecodeConfig(std::string("[logger]\nlevel = ") + c.text + "\n");
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(cfg.Logger.Level.value, c.want);
    }
}

TEST(Config, ValuesOfTheWrongTypeAreErrors) {
    const char* cases[] = {
        "[app]\nidle-timeout = \"30s\"\n",
        "[app]\nidle-timeout = \"30\"\n",
        "[app]\nname = 5\n",
        "[app]\nproduction = \"true\"\n",
        "[logger]\nlevel = \"verbose\"\n",
        "[logger]\nlevel = 300\n",
        "[middleware.limiter]\nMax = 3000000000\n",
        "[app\nname = \"x\"\n",
        "app = 5\n",
        "[app]\ntrusted-proxies = \"10.0.0.0/8\"\n",
        "[app]\ntrusted-proxies = [\"10.0.0.0/8\", 7]\n",
        "[middleware.limiter]\nstorage = \"http://cache:6379\"\n",
        "[middleware.limiter]\nstorage-timeout-ms = 0\n",
        "[middleware.limiter]\nstorage-retry-ms = -5\n",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto [cfg, err] = DecodeConfig(text);
        EXPECT_TRUE(err);
    }
}

TEST(Config, TheAuthenticationTable) {
    auto [cfg, err] = DecodeConfig(R"(
[auth]
enable = true
issuer = "https://id.example/realms/portal"
audience = "portal-api"
protect = "all"
leeway-seconds = 5
fetch-timeout-ms = 800
max-document-bytes = 4096
refresh-min-seconds = 60
refresh-max-seconds = 600
unknown-kid-seconds = 10
retry-seconds = 2
cache-entries = 16
)");
    ASSERT_FALSE(err) << err.Text();
    const config::AuthConfig& a = cfg.Auth;
    EXPECT_TRUE(a.Enable);
    EXPECT_EQ(a.Issuer, "https://id.example/realms/portal");
    EXPECT_EQ(a.Audience, "portal-api");
    EXPECT_EQ(a.Protect, "all");
    EXPECT_EQ(std::vector<int64_t>({a.LeewaySeconds, a.FetchTimeoutMs, a.MaxDocumentBytes, a.RefreshMinSeconds,
                                    a.RefreshMaxSeconds, a.UnknownKidSeconds, a.RetrySeconds, a.CacheEntries}),
              std::vector<int64_t>({5, 800, 4096, 60, 600, 10, 2, 16}));

    // Absent: off, with the documented defaults.
    const config::AuthConfig d = DecodeConfig("").first.Auth;
    EXPECT_FALSE(d.Enable);
    EXPECT_EQ(d.Protect, "writes");
    EXPECT_EQ(std::vector<int64_t>({d.LeewaySeconds, d.FetchTimeoutMs, d.MaxDocumentBytes, d.RefreshMinSeconds,
                                    d.RefreshMaxSeconds, d.UnknownKidSeconds, d.RetrySeconds, d.CacheEntries}),
              std::vector<int64_t>({30, 5000, 262144, 300, 86400, 30, 5, 4096}));

    const std::pair<const char*, const char*> bad[] = {
        {"protect = \"reads\"", "toml: key \"auth.protect\": \"reads\" is neither \"writes\" nor \"all\""},
        {"leeway-seconds = -1", "toml: key \"auth.leeway-seconds\": -1 is less than 0"},
        {"fetch-timeout-ms = 0", "toml: key \"auth.fetch-timeout-ms\": 0 is less than 1"},
        {"cache-entries = 0", "toml: key \"auth.cache-entries\": 0 is less than 1"},
        {"refresh-max-seconds = 100", "toml: key \"auth.refresh-max-seconds\": less than auth.refresh-min-seconds"},
        {"enable = true\naudience = \"a\"", "toml: key \"auth.issuer\": \"\" is not an http or https URL"},
        {"enable = true\nissuer = \"ftp://id\"\naudience = \"a\"",
         "toml: key \"auth.issuer\": \"ftp://id\" is not an http or https URL"},
        {"enable = true\nissuer = \"https://id\"", "toml: key \"auth.audience\": empty"},
        // Keys over plain http only when allowed; the issuer's password is not shown.
        {"enable = true\nissuer = \"http://id/realms/portal\"\naudience = \"a\"",
         "toml: key \"auth.issuer\": \"http://id/realms/portal\" is not an https URL (auth.allow-http = true allows "
         "http, for tests and private networks)"},
        {"enable = true\nissuer = \"http://me:pw-secret@id\"\naudience = \"a\"\nallow-http = false",
         "toml: key \"auth.issuer\": \"http://***@id\" is not an https URL (auth.allow-http = true allows http, for "
         "tests and private networks)"},
        {"enable = true\nissuer = \"ftp://me:pw-secret@id\"\naudience = \"a\"\nallow-http = true",
         "toml: key \"auth.issuer\": \"ftp://***@id\" is not an http or https URL"},
    };
    for (const auto& [text, message] : bad) {
        auto [c, e] = DecodeConfig(std::string("[auth]\n") + text + "\n");
        ASSERT_TRUE(e) << text;
        EXPECT_EQ(e.Text(), message);
    }
    EXPECT_FALSE(d.AllowHttp);
    auto [allowed, aerr] = DecodeConfig("[auth]\nenable = true\nissuer = \"http://id\"\naudience = \"a\"\nallow-http = true\n");
    ASSERT_FALSE(aerr) << aerr.Text();
    EXPECT_TRUE(allowed.Auth.AllowHttp);
}

// The limiter's Redis URL: the forms it takes, and one it cannot read is
// named without its password.
TEST(Config, TheLimitersStorageUrl) {
    for (const char* url : {"redis://cache:6379/2", "rediss://:pw-secret@cache:6380", "rediss://user:pw-secret@cache/1"}) {
        auto [cfg, err] = DecodeConfig(std::string("[middleware.limiter]\nstorage = \"") + url + "\"\n");
        EXPECT_FALSE(err) << url << ": " << err.Text();
    }
    const std::pair<const char*, const char*> bad[] = {
        {"redis://:pw-secret@cache/x", "redis://***@cache/x"},
        {"rediss://user:pw-secret@cache:0", "rediss://***@cache:0"},
        {"redis://user:pw/secret@cache", "redis://***@cache"},
        {"http://user:pw-secret@cache", "http://***@cache"},
    };
    for (const auto& [url, shown] : bad) {
        auto [cfg, err] = DecodeConfig(std::string("[middleware.limiter]\nstorage = \"") + url + "\"\n");
        ASSERT_TRUE(err) << url;
        EXPECT_EQ(err.Text(), std::string("toml: key \"middleware.limiter.storage\": redis: \"") + shown +
                                  "\" is not redis[s]://[[user]:password@]host[:port][/db]");
    }
}

// Durations are neither negative nor longer than a year (so that no deadline
// computed from one overflows), except where 0 or less has a meaning of its
// own; the read buffer lies between 1 KiB and 1 MiB. A refusal names the key.
TEST(Config, DurationsAndSizesOutOfRangeAreNamed) {
    const std::pair<const char*, const char*> bad[] = {
        {"[app]\nread-timeout = -1", "toml: key \"app.read-timeout\": -1 is less than 0"},
        {"[app]\nidle-timeout = -30", "toml: key \"app.idle-timeout\": -30 is less than 0"},
        {"[app]\nwrite-timeout = -1", "toml: key \"app.write-timeout\": -1 is less than 0"},
        {"[app]\nread-timeout = 31536001", "toml: key \"app.read-timeout\": 31536001 is more than 31536000"},
        {"[app]\nwrite-timeout = 9223372036854775807",
         "toml: key \"app.write-timeout\": 9223372036854775807 is more than 31536000"},
        {"[app]\nread-buffer-size = 1023", "toml: key \"app.read-buffer-size\": 1023 is less than 1024"},
        {"[app]\nread-buffer-size = 1048577", "toml: key \"app.read-buffer-size\": 1048577 is more than 1048576"},
        {"[app]\nworkers = -1", "toml: key \"app.workers\": -1 is less than 0"},
        {"[app]\nworkers = 1025", "toml: key \"app.workers\": 1025 is more than 1024"},
        {"[db.postgres]\nstatement-timeout = -1", "toml: key \"db.postgres.statement-timeout\": -1 is less than 0"},
        {"[db.postgres]\nreconnect-wait = 99999999999",
         "toml: key \"db.postgres.reconnect-wait\": 99999999999 is more than 31536000"},
        {"[app]\nwrite-min-rate = -1", "toml: key \"app.write-min-rate\": -1 is less than 0"},
        {"[app]\nwrite-rate-window = 0", "toml: key \"app.write-rate-window\": 0 is less than 1"},
        {"[db.postgres]\nreconnect-backoff-ms = 0", "toml: key \"db.postgres.reconnect-backoff-ms\": 0 is less than 1"},
        {"[db.postgres]\nreconnect-backoff-max-ms = 31536000001",
         "toml: key \"db.postgres.reconnect-backoff-max-ms\": 31536000001 is more than 31536000000"},
        {"[middleware.limiter]\nexpiration_seconds = 31536001",
         "toml: key \"middleware.limiter.expiration_seconds\": 31536001 is more than 31536000"},
        {"[middleware.limiter]\nstorage-timeout-ms = 31536000001",
         "toml: key \"middleware.limiter.storage-timeout-ms\": 31536000001 is more than 31536000000"},
        {"[middleware.limiter]\nstorage-retry-ms = 9223372036854775807",
         "toml: key \"middleware.limiter.storage-retry-ms\": 9223372036854775807 is more than 31536000000"},
        {"[auth]\nleeway-seconds = 9223372036854775807",
         "toml: key \"auth.leeway-seconds\": 9223372036854775807 is more than 31536000"},
        {"[auth]\nfetch-timeout-ms = 31536000001",
         "toml: key \"auth.fetch-timeout-ms\": 31536000001 is more than 31536000000"},
        {"[auth]\nrefresh-max-seconds = 4611686018427387904",
         "toml: key \"auth.refresh-max-seconds\": 4611686018427387904 is more than 31536000"},
        {"[auth]\nunknown-kid-seconds = 31536001", "toml: key \"auth.unknown-kid-seconds\": 31536001 is more than 31536000"},
        {"[auth]\nretry-seconds = 31536001", "toml: key \"auth.retry-seconds\": 31536001 is more than 31536000"},
    };
    for (const auto& [text, message] : bad) {
        auto [c, e] = DecodeConfig(std::string(text) + "\n");
        ASSERT_TRUE(e) << text;
        EXPECT_EQ(e.Text(), message);
    }

    // The ends of the ranges, 0 where it means "no limit", and the limiter's
    // window and count, whose 0 or less means their defaults.
    auto [cfg, err] = DecodeConfig(R"(
[app]
read-timeout = 31536000
idle-timeout = 0
write-timeout = 0
read-buffer-size = 1048576
[db.postgres]
statement-timeout = 0
reconnect-wait = 31536000
[middleware.limiter]
Max = -3
expiration_seconds = -5
storage-timeout-ms = 31536000000
[auth]
leeway-seconds = 0
refresh-max-seconds = 31536000
)");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(cfg.App.ReadTimeout, 31536000);
    EXPECT_EQ(cfg.DB.Postgres.ReconnectWait, 31536000);
    EXPECT_EQ(cfg.Middleware.Limiter.Max, -3);
    EXPECT_EQ(cfg.Middleware.Limiter.Expiration, -5);
    EXPECT_EQ(cfg.Auth.RefreshMaxSeconds, 31536000);
}

TEST(Config, ATrustedProxyThatIsNotAnAddressIsNamed) {
    auto [cfg, err] = DecodeConfig("[app]\ntrusted-proxies = [\"10.0.0.0/8\", \"proxy.local\"]\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "toml: key \"app.trusted-proxies\": \"proxy.local\" is not an address or a CIDR range");
}

TEST(Config, StopsAtTheFirstErrorKeepingWhatWasRead) {
    auto [cfg, err] = DecodeConfig("[app]\nidle-timeout = \"30s\"\n[db.postgres]\ndsn = \"x\"\n");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("idle-timeout"), std::string::npos) << err.Text();
}

TEST(ConfigEnvironment, NamesAreTheKeyPathInUpperCase) {
    EXPECT_EQ(config::EnvironmentName("db.postgres.dsn"), "PORTAL_DB_POSTGRES_DSN");
    EXPECT_EQ(config::EnvironmentName("objectstorage.miniostorage.secret-access-key"),
              "PORTAL_OBJECTSTORAGE_MINIOSTORAGE_SECRET_ACCESS_KEY");
    EXPECT_EQ(config::EnvironmentName("middleware.limiter.expiration_seconds"), "PORTAL_MIDDLEWARE_LIMITER_EXPIRATION_SECONDS");
}

namespace {

config::Environment Env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace

// Every kind of key from the environment over the file's value; keys the
// environment does not name keep the file's.
TEST(ConfigEnvironment, OverridesSingleKeysOfTheFile) {
    auto [cfg, err] = DecodeConfig("[app]\nname = \"file\"\nport = \":1\"\n[db.postgres]\ndsn = \"host=file\"\n",
                                   Env({
                                       {"PORTAL_APP_NAME", "from env = \"not toml\""},
                                       {"PORTAL_DB_POSTGRES_DSN", "host=db password='a b'"},
                                       {"PORTAL_DB_POSTGRES_MAX_CONNECTIONS", "24"},
                                       {"PORTAL_MIDDLEWARE_COMPRESS_ENABLE", "true"},
                                       {"PORTAL_LOGGER_LEVEL", "info"},
                                       {"PORTAL_APP_TRUSTED_PROXIES", R"(["10.0.0.0/8", "::1"])"},
                                       {"PORTAL_MIDDLEWARE_LIMITER_EXPIRATION_SECONDS", "90"},
                                       {"PORTAL_MIDDLEWARE_LIMITER_STORAGE_TIMEOUT_MS", "75"},
                                       {"PORTAL_OBJECTSTORAGE_MINIOSTORAGE_SECRET_ACCESS_KEY", "s3cr=t"},
                                       {"portal_app_port", ":2"},
                                   }));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(cfg.App.Name, "from env = \"not toml\"");
    EXPECT_EQ(cfg.App.Port, ":1");
    EXPECT_EQ(cfg.DB.Postgres.DSN, "host=db password='a b'");
    EXPECT_EQ(cfg.DB.Postgres.MaxConnections, 24);
    EXPECT_TRUE(cfg.Middleware.Compress.Enable);
    EXPECT_EQ(cfg.Logger.Level.value, 1);
    EXPECT_EQ(cfg.App.TrustedProxies, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
    EXPECT_EQ(cfg.Middleware.Limiter.Expiration, 90);
    EXPECT_EQ(cfg.Middleware.Limiter.StorageTimeoutMs, 75);
    EXPECT_EQ(cfg.ObjectStorage.MinioStorage.SecretAccessKey, "s3cr=t");
}

TEST(ConfigEnvironment, AnOverrideThatDoesNotDecodeIsNamed) {
    struct Case {
        const char *name, *value, *error;
    } cases[] = {
        {"PORTAL_DB_POSTGRES_MAX_CONNECTIONS", "lots", "environment PORTAL_DB_POSTGRES_MAX_CONNECTIONS: toml: key "
                                                       "\"db.postgres.max-connections\": incompatible types"},
        {"PORTAL_APP_PRODUCTION", "1", "environment PORTAL_APP_PRODUCTION: "},
        {"PORTAL_APP_TRUSTED_PROXIES", "10.0.0.0/8", "environment PORTAL_APP_TRUSTED_PROXIES: "},
        {"PORTAL_APP_TRUSTED_PROXIES", "[\"proxy.local\"]", "toml: key \"app.trusted-proxies\": \"proxy.local\""},
        {"PORTAL_LOGGER_LEVEL", "loud", "Unknown Level String: 'loud'"},
        {"PORTAL_MIDDLEWARE_LIMITER_STORAGE_RETRY_MS", "0", "toml: key \"middleware.limiter.storage-retry-ms\": 0 is less than 1"},
        {"PORTAL_APP_READ_TIMEOUT", "-1", "toml: key \"app.read-timeout\": -1 is less than 0"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name + std::string("=") + k.value);
        auto [cfg, err] = DecodeConfig("", Env({{k.name, k.value}}));
        ASSERT_TRUE(err);
        EXPECT_NE(err.Text().find(k.error), std::string::npos) << err.Text();
    }
}

TEST(ConfigEnvironment, TheFileIsTheCommandLinesElseTheVariablesElseTheBuiltInOne) {
    const std::string fixed = testing_support::BuiltInConfigFile();
    struct Case {
        std::optional<std::string> named;  // by the command line
        const char* variable;              // PORTAL_CONFIG
        std::string file;
    } cases[] = {
        {std::nullopt, nullptr, fixed},
        {std::nullopt, "/etc/portal.toml", "/etc/portal.toml"},
        {"/a.toml", "/etc/portal.toml", "/a.toml"},
        {"", "/etc/portal.toml", ""},  // -config without its value: no file, not another one
    };
    for (const auto& k : cases) {
        std::map<std::string, std::string> vars;
        if (k.variable) vars["PORTAL_CONFIG"] = k.variable;
        EXPECT_EQ(config::ConfigFile(k.named, Env(vars)), k.file) << k.named.value_or("(none)");
    }
}

TEST(ParseAddress, SplitsAtTheLastColon) {
    struct Case {
        const char *raw, *host, *port;
    } cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", "8080"}, {":8080", "", "8080"}, {"[::1]:8080", "[::1]", "8080"},
        {"8080", "8080", ""},                    {"", "", ""},          {"host:", "host", ""},
    };
    for (const auto& c : cases) {
        auto [host, port] = ParseAddress(c.raw);
        EXPECT_EQ(host, c.host) << c.raw;
        EXPECT_EQ(port, c.port) << c.raw;
    }
}

TEST(Config, TheTablesOfFiles) {
    auto [cfg, err] = DecodeConfig(R"(
[objectstorage]
max-upload-size = 2147483648
[uploads]
resumable = true
max-pending = 5
max-pending-bytes = 1000
expiry-seconds = 60
[images]
enable = true
widths = [100, 200]
qualities = [80]
max-input-pixels = 1000000
max-input-bytes = 2048
max-output-bytes = 1024
concurrency = 3
queue = 0
)");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(cfg.ObjectStorage.MaxUploadSize, int64_t{2147483648});
    EXPECT_TRUE(cfg.Uploads.Resumable);
    EXPECT_EQ(cfg.Uploads.MaxPending, 5);
    EXPECT_EQ(cfg.Uploads.MaxPendingBytes, 1000);
    EXPECT_EQ(cfg.Uploads.ExpirySeconds, 60);
    EXPECT_TRUE(cfg.Images.Enable);
    EXPECT_EQ(cfg.Images.Widths, (std::vector<int64_t>{100, 200}));
    EXPECT_EQ(cfg.Images.Qualities, (std::vector<int64_t>{80}));
    EXPECT_EQ(cfg.Images.MaxInputPixels, 1000000);
    EXPECT_EQ(cfg.Images.MaxInputBytes, 2048);
    EXPECT_EQ(cfg.Images.MaxOutputBytes, 1024);
    EXPECT_EQ(cfg.Images.Concurrency, 3);
    EXPECT_EQ(cfg.Images.Queue, 0);
    // The defaults: the uploader's limit is the server's, nothing else on.
    const config::Config none = DecodeConfig("").first;
    EXPECT_EQ(none.ObjectStorage.MaxUploadSize, 4 << 20);
    EXPECT_FALSE(none.Uploads.Resumable);
    EXPECT_FALSE(none.Images.Enable);
    EXPECT_EQ(none.Images.Widths, (std::vector<int64_t>{160, 320, 640, 1280, 1920}));

    const std::pair<const char*, const char*> bad[] = {
        {"[objectstorage]\nmax-upload-size = 0", "toml: key \"objectstorage.max-upload-size\": 0 is less than 1"},
        {"[objectstorage]\nmax-upload-size = 5497558138881",
         "toml: key \"objectstorage.max-upload-size\": 5497558138881 is more than 5497558138880"},
        {"[uploads]\nexpiry-seconds = 0", "toml: key \"uploads.expiry-seconds\": 0 is less than 1"},
        {"[uploads]\nmax-pending = 0", "toml: key \"uploads.max-pending\": 0 is less than 1"},
        {"[images]\nwidths = []", "toml: key \"images.widths\": 1 to 64 values"},
        {"[images]\nwidths = [320, 0]", "toml: key \"images.widths\": 0 is less than 1"},
        {"[images]\nwidths = [\"320\"]",
         "toml: line 2 (key \"images.widths\"): incompatible types: TOML value has type string; destination has type integer"},
        {"[images]\nqualities = [101]", "toml: key \"images.qualities\": 101 is more than 100"},
        {"[images]\nconcurrency = 0", "toml: key \"images.concurrency\": 0 is less than 1"},
        {"[images]\nqueue = -1", "toml: key \"images.queue\": -1 is less than 0"},
        {"[images]\nmax-input-pixels = 0", "toml: key \"images.max-input-pixels\": 0 is less than 1"},
        {"[app]\nprefork = true\n[uploads]\nresumable = true",
         "toml: key \"uploads.resumable\": resumable uploads need app.prefork = false"},
    };
    for (const auto& [text, message] : bad) {
        auto [c, e] = DecodeConfig(std::string(text) + "\n");
        ASSERT_TRUE(e) << text;
        EXPECT_EQ(e.Text(), message);
    }
}

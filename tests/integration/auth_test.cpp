// Bearer tokens from an identity provider of the test's own, checked by the
// service in-process against a real database.
#include "tests/support/identity.hpp"
#include "tests/support/support.hpp"

#include "config/logger/logger.hpp"
#include "platform/http/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <future>
#include <optional>

namespace {

using namespace testing_support;
namespace json = boost::json;

constexpr const char* kAudience = "portal-api";
constexpr std::string_view kInvalid = "Bearer error=\"invalid_token\"";

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

void Write(int fd, std::string_view s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

config::Config AuthConfig(const std::string& dsn, const std::string& issuer) {
    config::Config cfg = TestConfig(dsn);
    cfg.Auth.Enable = true;
    cfg.Auth.Issuer = issuer;
    cfg.Auth.Audience = kAudience;
    cfg.Auth.RetrySeconds = 1;
    cfg.Auth.FetchTimeoutMs = 2000;
    cfg.Auth.AllowHttp = true;  // the test's provider is plain http on loopback
    return cfg;
}

// Waits until the service has its key set: a write with a token of a
// published key (for another audience) stops answering 503.
void WaitForKeys(uint16_t port, const SigningKey& key) {
    HttpClient c(port);
    const std::string token = "Bearer " + key.Sign({{"aud", "nobody"}, {"exp", Now() + 60}});
    const bool ready = WaitFor(
        [&] { return c.Send("DELETE", "/cities/1", {}, {{"Authorization", token}}).status != 503; },
        std::chrono::seconds(10));
    ASSERT_TRUE(ready) << "the service never had the provider's key set";
}

// A provider publishing one key, and the service (configured by `adjust`)
// on a database of its own.
struct Guarded {
    Guarded(SigningKey k, const std::function<void(config::Config&)>& adjust) : key(std::move(k)) {
        idp.SetKeys({key.Jwk()});
        config::Config cfg = AuthConfig(CreateDatabase(), idp.Issuer());
        adjust(cfg);
        svc = std::make_unique<InProcess>(cfg, std::vector<std::string>{"-migrate"});
    }
    // The Authorization header of a valid token.
    std::string Bearer() const {
        return "Bearer " + key.Sign({{"iss", idp.Issuer()}, {"aud", kAudience}, {"sub", "s"}, {"exp", Now() + 60}});
    }

    TestIdentityProvider idp;
    SigningKey key;
    std::unique_ptr<InProcess> svc;
};

struct AuthTokens : ::testing::Test {
    static void SetUpTestSuite() {
        if (TestPgBase().empty()) return;
        idp_ = std::make_unique<TestIdentityProvider>();
        rsa_ = std::make_unique<SigningKey>(SigningKey::Rsa("rsa-1"));
        ec_ = std::make_unique<SigningKey>(SigningKey::P256("ec-1"));
        later_ = std::make_unique<SigningKey>(SigningKey::Rsa("rsa-2"));
        idp_->SetKeys({rsa_->Jwk(), ec_->Jwk()});
        dsn_ = std::make_unique<std::string>(CreateDatabase());
        config::Config cfg = AuthConfig(*dsn_, idp_->Issuer());
        cfg.Auth.UnknownKidSeconds = 2;
        svc_ = std::make_unique<InProcess>(cfg, std::vector<std::string>{"-migrate"});
        WaitForKeys(svc_->Port(), *rsa_);
    }
    static void TearDownTestSuite() {
        svc_.reset();
        idp_.reset();
        dsn_.reset();
    }
    void SetUp() override { REQUIRE_PG(); }

    static json::object Claims() {
        return json::object{{"iss", idp_->Issuer()}, {"aud", kAudience},         {"sub", "user-7"},
                            {"exp", Now() + 300},    {"iat", Now()},             {"preferred_username", "alice"}};
    }
    static json::object With(std::string_view key, json::value value) {
        json::object o = Claims();
        o[key] = std::move(value);
        return o;
    }

    // Creates a city named `name` with `headers`; the answer and how many
    // cities of that name the database then holds.
    static std::pair<HttpResponse, int> Create(const std::string& name,
                                               const std::vector<std::pair<std::string, std::string>>& headers,
                                               const std::string& query = {}) {
        HttpClient c(svc_->Port());
        auto h = headers;
        h.emplace_back("Content-Type", "application/json");
        HttpResponse r = c.Send("POST", "/cities" + query, R"({"city_name":")" + name + R"(","prov_id":1})", h);
        const int rows = std::stoi(PgValue(*dsn_, "SELECT count(*) FROM cities WHERE city_name = '" + name + "'"));
        return {r, rows};
    }

    inline static std::unique_ptr<TestIdentityProvider> idp_;
    inline static std::unique_ptr<SigningKey> rsa_, ec_, later_;
    inline static std::unique_ptr<std::string> dsn_;
    inline static std::unique_ptr<InProcess> svc_;
};

TEST_F(AuthTokens, TheTableOfTokens) {
    std::string flipped = rsa_->Sign(Claims());
    flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
    json::object hs_header{{"alg", "HS256"}, {"kid", "rsa-1"}, {"typ", "JWT"}};
    struct Row {
        const char* name;
        std::string authorization;  // empty: no header
        int status;
        std::string_view www_authenticate;  // the header on a refusal
        std::string query = {};
    };
    const Row rows[] = {
        {"valid RS256", "Bearer " + rsa_->Sign(Claims()), 200, ""},
        {"valid ES256", "Bearer " + ec_->Sign(Claims()), 200, ""},
        {"scheme in another case", "bearer " + rsa_->Sign(Claims()), 200, ""},
        {"expired", "Bearer " + rsa_->Sign(With("exp", Now() - 120)), 401, kInvalid},
        {"not yet valid", "Bearer " + rsa_->Sign(With("nbf", Now() + 120)), 401, kInvalid},
        {"expired within the leeway", "Bearer " + rsa_->Sign(With("exp", Now() - 10)), 200, ""},
        {"not yet valid within the leeway", "Bearer " + ec_->Sign(With("nbf", Now() + 10)), 200, ""},
        {"wrong issuer", "Bearer " + rsa_->Sign(With("iss", json::string(idp_->Issuer() + "x"))), 401, kInvalid},
        {"wrong audience", "Bearer " + rsa_->Sign(With("aud", "other")), 401, kInvalid},
        {"audience in a list", "Bearer " + rsa_->Sign(With("aud", json::array{"account", kAudience})), 200, ""},
        {"bad signature", "Bearer " + flipped, 401, kInvalid},
        {"signed by a key the set lacks, named as one it has", "Bearer " + later_->Sign(Claims(), {{"kid", "rsa-1"}}),
         401, kInvalid},
        {"alg none", "Bearer " + UnsignedToken(Claims(), "rsa-1"), 401, kInvalid},
        {"HS256 signed with the public key's bytes", "Bearer " + SignHs256(hs_header, Claims(), rsa_->PublicPem()), 401,
         kInvalid},
        {"ES256 naming the RSA key", "Bearer " + ec_->Sign(Claims(), {{"kid", "rsa-1"}}), 401, kInvalid},
        {"malformed", "Bearer not-a-token", 401, kInvalid},
        {"empty bearer", "Bearer ", 401, kInvalid},
        {"no header", "", 401, "Bearer"},
        {"another scheme", "Basic dXNlcjpwYXNz", 401, "Bearer"},
        {"token in the query string", "", 401, "Bearer", "?access_token=" + rsa_->Sign(Claims())},
    };
    int n = 0;
    for (const Row& row : rows) {
        const std::string name = "auth-row-" + std::to_string(n++);
        std::vector<std::pair<std::string, std::string>> headers;
        if (!row.authorization.empty()) headers.emplace_back("Authorization", row.authorization);
        auto [r, written] = Create(name, headers, row.query);
        EXPECT_EQ(r.status, row.status) << row.name << ": " << r.body;
        EXPECT_EQ(written, row.status == 200 ? 1 : 0) << row.name;
        if (row.status == 401) {
            EXPECT_EQ(r.Header("www-authenticate"), row.www_authenticate) << row.name;
            EXPECT_EQ(r.Json().at("messages").at(0), "Unauthorized") << row.name;
            EXPECT_EQ(r.Json().at("code"), 401) << row.name;
        } else {
            EXPECT_FALSE(r.Has("www-authenticate")) << row.name;
        }
    }
}

TEST_F(AuthTokens, ReadsNeedNoTokenWhileWritesOfEveryKindDo) {
    HttpClient c(svc_->Port());
    EXPECT_EQ(c.Get("/cities").status, 200);
    EXPECT_EQ(c.Get("/ping").status, 200);
    const std::string token = "Bearer " + rsa_->Sign(Claims());
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"PUT", "/cities/1"}, {"DELETE", "/cities/1"}, {"POST", "/article-files/uploader"}}) {
        const auto r = c.Send(method, path, "{}", {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 401) << method << " " << path;
        EXPECT_EQ(r.Header("www-authenticate"), "Bearer");
        // With a token the request reaches its handler (which has its own say).
        const auto through = c.Send(method, path, "{}", {{"Content-Type", "application/json"}, {"Authorization", token}});
        EXPECT_NE(through.status, 401) << method << " " << path;
    }
}

TEST_F(AuthTokens, AnUnknownKeyRefreshesTheSetAtMostOnceAWhile) {
    const std::string nobody = "Bearer " + SigningKey::Rsa("nobody").Sign(Claims());
    const int before = idp_->KeySetFetches();
    EXPECT_EQ(Create("kid-unknown-1", {{"Authorization", nobody}}).first.status, 401);
    EXPECT_EQ(idp_->KeySetFetches(), before + 1) << "an unknown kid refreshes the key set";
    // Published now, but the next refresh may only come after unknown-kid-seconds.
    idp_->SetKeys({rsa_->Jwk(), ec_->Jwk(), later_->Jwk()});
    const std::string rotated = "Bearer " + later_->Sign(Claims());
    auto [early, early_rows] = Create("kid-rotated-early", {{"Authorization", rotated}});
    EXPECT_EQ(early.status, 401);
    EXPECT_EQ(early_rows, 0);
    EXPECT_EQ(idp_->KeySetFetches(), before + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    auto [late, late_rows] = Create("kid-rotated", {{"Authorization", rotated}});
    EXPECT_EQ(late.status, 200) << late.body;
    EXPECT_EQ(late_rows, 1);
    EXPECT_EQ(idp_->KeySetFetches(), before + 2) << "the refresh found the new key";
}

TEST_F(AuthTokens, LogEntriesNameTheSubjectNeverTheToken) {
    const std::string token = rsa_->Sign(Claims());
    InfoEntries info;
    OutputCapture capture;
    EXPECT_EQ(Create("logged-city", {{"Authorization", "Bearer " + token}}).first.status, 200);
    const std::string text = capture.Text();
    capture.Restore();
    EXPECT_EQ(text.find(token.substr(token.rfind('.') + 1)), std::string::npos);
    EXPECT_EQ(text.find(token.substr(0, token.find('.'))), std::string::npos);
    bool found = false;
    for (const auto& entry : JsonLines(text)) {
        if (!entry.contains("data")) continue;
        found = true;
        EXPECT_EQ(entry.at("sub"), "user-7");
        EXPECT_EQ(entry.at("preferred_username"), "alice");
    }
    EXPECT_TRUE(found) << text;
}

TEST_F(AuthTokens, TheDocumentDefinesTheBearerScheme) {
    HttpClient c(svc_->Port());
    const auto doc = c.Get("/swagger/doc.json").Json().as_object();
    EXPECT_EQ(json::serialize(doc.at("securityDefinitions")),
              R"({"Bearer":{"type":"apiKey","name":"Authorization","in":"header"}})");
    EXPECT_TRUE(doc.contains("paths"));
    EXPECT_TRUE(doc.contains("definitions"));
}

// protect = "all", the profiling and monitoring routes on, the limiter on.
TEST(Auth, EverythingButLivenessAndDocumentationWhenAllIsProtected) {
    REQUIRE_PG();
    Guarded g(SigningKey::P256("ec"), [](config::Config& cfg) {
        cfg.Auth.Protect = "all";
        cfg.Middleware.Monitor = {.Enable = true, .Path = "/monitor"};
        cfg.Middleware.Pprof.Enable = true;
        cfg.Middleware.Limiter = {.Enable = true, .Max = 1000, .Expiration = 60};
    });
    WaitForKeys(g.svc->Port(), g.key);
    HttpClient c(g.svc->Port());
    const std::string token = g.Bearer();
    for (const char* path : {"/cities", "/cities/1", "/monitor", "/debug/pprof/", "/DEBUG/pprof/heap", "/nowhere"}) {
        const auto refused = c.Get(path);
        EXPECT_EQ(refused.status, 401) << path;
        EXPECT_EQ(refused.Header("www-authenticate"), "Bearer") << path;
        EXPECT_NE(c.Send("GET", path, {}, {{"Authorization", token}}).status, 401) << path;
    }
    for (const char* path : {"/ping", "/swagger/doc.json", "/swagger/index.html"}) EXPECT_EQ(c.Get(path).status, 200) << path;
    // Refusals count against the client's limit like any request.
    const auto first = c.Get("/cities");
    const auto second = c.Get("/cities");
    EXPECT_EQ(second.status, 401);
    EXPECT_EQ(std::stoi(first.Header("x-ratelimit-remaining")) - 1, std::stoi(second.Header("x-ratelimit-remaining")));
}

// With only the writes protected, the profiling and monitoring routes still
// need a token, however the monitor's path is written in the configuration.
TEST(Auth, ProfilingAndMonitorNeedATokenWhateverIsProtected) {
    REQUIRE_PG();
    for (const char* configured : {"/monitor", "monitor", "/Monitor/"}) {
        SCOPED_TRACE(std::string("Path = ") + configured);
        Guarded g(SigningKey::Rsa("rsa"), [&](config::Config& cfg) {
            cfg.Middleware.Monitor = {.Enable = true, .Path = configured};
            cfg.Middleware.Pprof.Enable = true;
        });
        WaitForKeys(g.svc->Port(), g.key);
        HttpClient c(g.svc->Port());
        const std::string token = g.Bearer();
        // The router takes a target without its leading slash as if it had one.
        for (const char* path : {"/monitor", "/MONITOR/", "monitor", "/debug/pprof/", "/debug/pprof/cmdline"}) {
            EXPECT_EQ(c.Get(path).status, 401) << path;
            EXPECT_EQ(c.Send("GET", path, {}, {{"Authorization", token}}).status, 200) << path;
        }
        EXPECT_EQ(c.Get("/cities").status, 200);
    }
}

// Background refreshes at the interval the key set's Cache-Control gives,
// within the configured bounds; a key published meanwhile is taken.
TEST(Auth, TheKeySetIsRefreshedAsItsCacheControlAsks) {
    REQUIRE_PG();
    Guarded g(SigningKey::Rsa("rsa"), [](config::Config& cfg) {
        cfg.Auth.RefreshMinSeconds = 1;
        cfg.Auth.RefreshMaxSeconds = 2;
    });
    WaitForKeys(g.svc->Port(), g.key);
    // "max-age=600", bounded to 2 s.
    int before = g.idp.KeySetFetches();
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    const int bounded = g.idp.KeySetFetches() - before;
    EXPECT_GE(bounded, 1);
    EXPECT_LE(bounded, 3);

    const SigningKey next = SigningKey::P256("next");
    g.idp.SetKeys({g.key.Jwk(), next.Jwk()});
    g.idp.SetCacheControl("no-transform, max-age=1");
    EXPECT_TRUE(WaitFor([&] { return g.idp.KeySetFetches() > before + bounded; }, std::chrono::seconds(5)));
    before = g.idp.KeySetFetches();
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    EXPECT_GE(g.idp.KeySetFetches() - before, 4) << "max-age=1 is followed";

    HttpClient c(g.svc->Port());
    const std::string token =
        "Bearer " + next.Sign({{"iss", g.idp.Issuer()}, {"aud", kAudience}, {"sub", "s"}, {"exp", Now() + 60}});
    EXPECT_EQ(c.Send("POST", "/cities", R"({"city_name":"next","prov_id":1})",
                     {{"Content-Type", "application/json"}, {"Authorization", token}})
                  .status,
              200);

    // The provider goes: the last set serves as long again as its interval
    // (1 s), then nothing passes, the token just remembered neither.
    g.idp.Stop();
    EXPECT_TRUE(WaitFor([&] { return c.Send("DELETE", "/cities/999", {}, {{"Authorization", token}}).status == 503; },
                        std::chrono::seconds(6)));
    EXPECT_EQ(c.Get("/cities").status, 200);
}

// The writes stay refused with 503 while the key set cannot be had, reads
// serve, one error entry is written for the outage, and the service takes
// the key set once the provider answers.
TEST(Auth, ProviderDownFailsClosedAndRecovers) {
    REQUIRE_PG();
    auto idp = std::make_unique<TestIdentityProvider>();
    const SigningKey key = SigningKey::Rsa("rsa");
    idp->SetKeys({key.Jwk()});
    idp->Stop();
    const std::string dsn = CreateDatabase();
    const InfoEntries info;
    OutputCapture capture;
    InProcess svc(AuthConfig(dsn, idp->Issuer()), {"-migrate"});
    HttpClient c(svc.Port());
    const std::string token =
        "Bearer " + key.Sign({{"iss", idp->Issuer()}, {"aud", kAudience}, {"sub", "s"}, {"exp", Now() + 60}});
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two retries at least
    for (int i = 0; i < 3; ++i) {
        const auto r = c.Send("POST", "/cities", R"({"city_name":"down","prov_id":1})",
                              {{"Content-Type", "application/json"}, {"Authorization", token}});
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.Json().at("messages").at(0), "Service Unavailable");
    }
    EXPECT_EQ(c.Get("/cities").status, 200);
    EXPECT_EQ(PgValue(dsn, "SELECT count(*) FROM cities"), "0");

    idp->Start();
    const bool back = WaitFor(
        [&] {
            return c.Send("POST", "/cities", R"({"city_name":"up","prov_id":1})",
                          {{"Content-Type", "application/json"}, {"Authorization", token}})
                       .status == 200;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(back);
    const std::string text = capture.Text();
    capture.Restore();
    info.Restore();
    int outages = 0, recovered = 0;
    for (const auto& entry : JsonLines(text)) {
        const auto* message = entry.if_contains("message");
        if (!message || !message->is_string()) continue;
        if (message->get_string().starts_with("identity provider's key set cannot be had")) {
            ++outages;
            EXPECT_EQ(entry.at("level"), "error");
        }
        if (message->get_string() == "identity provider's key set fetched again") ++recovered;
    }
    EXPECT_EQ(outages, 1) << text;
    EXPECT_EQ(recovered, 1) << text;
}

// A fetch of the key set that started before another and ends after it
// does not replace that one's keys. The background refresh is held at the key
// set (a server of its own, answering with the keys as they were); meanwhile
// a key is published and a token of it refreshes the set at once; then the
// held fetch ends, and the new key still serves until the next refresh.
TEST(Auth, AnOlderKeySetNeverReplacesANewerOne) {
    REQUIRE_PG();
    Guarded g(SigningKey::Rsa("old"), [](config::Config& cfg) {
        cfg.Auth.RefreshMinSeconds = 2;
        cfg.Auth.RefreshMaxSeconds = 2;
        cfg.Auth.FetchTimeoutMs = 20000;
        cfg.Auth.UnknownKidSeconds = 300;
    });
    WaitForKeys(g.svc->Port(), g.key);
    const std::string as_they_were = json::serialize(json::object{{"keys", json::array{g.key.Jwk()}}});
    std::promise<void> arrived, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> seen{false};
    LoopbackServer held([&](int fd, const std::string&) {
        if (!seen.exchange(true)) arrived.set_value();
        released.wait_for(std::chrono::seconds(30));
        Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(as_they_were.size()) + "\r\n\r\n" + as_they_were);
    });
    g.idp.Publish("", "http://127.0.0.1:" + std::to_string(held.Port()) + "/certs");
    const bool holding = arrived.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    g.idp.Publish("", "");
    const SigningKey next = SigningKey::Rsa("next");
    g.idp.SetKeys({g.key.Jwk(), next.Jwk()});
    HttpClient c(g.svc->Port());
    const std::string token =
        "Bearer " + next.Sign({{"iss", g.idp.Issuer()}, {"aud", kAudience}, {"sub", "s"}, {"exp", Now() + 60}});
    const auto create = [&] {
        return c.Send("POST", "/cities", R"({"city_name":"next","prov_id":1})",
                      {{"Content-Type", "application/json"}, {"Authorization", token}})
            .status;
    };
    EXPECT_EQ(create(), 200) << "the unknown key refreshed the set";
    release.set_value();
    ASSERT_TRUE(holding) << "the background refresh never came";
    // The held answer is taken at once; the next refresh is 2 s away.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(create(), 200);
}

// Keys come over https unless plain http is allowed. Behind a TLS front
// (nginx, with a certificate of the test program's authority) a discovery
// document naming an http jwks_uri is a failed fetch, no key set is read
// over it and protected routes answer 503; an https one serves, and so does
// the http one with allow-http.
TEST(Auth, KeysComeOverHttpsUnlessPlainHttpIsAllowed) {
    REQUIRE_PG();
    if (!TestNginx::Installed()) GTEST_SKIP() << "no nginx";
    TestIdentityProvider idp;
    const SigningKey key = SigningKey::Rsa("rsa");
    idp.SetKeys({key.Jwk()});
    const std::string certs = TempDir("portal-idp-tls-");
    MakeServerCertificate(certs, "IP:127.0.0.1");
    TestNginx front("",
                    "    ssl_certificate " + certs + "/cert.pem;\n    ssl_certificate_key " + certs +
                        "/key.pem;\n    location / { proxy_pass http://127.0.0.1:" + std::to_string(idp.Port()) + "; }",
                    " ssl");
    ASSERT_TRUE(front.WaitServing()) << front.Errors();
    const std::string issuer = "https://127.0.0.1:" + std::to_string(front.Port()) + "/realms/portal";
    const std::string certs_path = "/realms/portal/protocol/openid-connect/certs";
    const std::string dsn = CreateDatabase();
    struct Case {
        const char* name;
        std::string jwks_uri;
        bool allow_http;
        bool keys;
    } cases[] = {
        {"https", "https://127.0.0.1:" + std::to_string(front.Port()) + certs_path, false, true},
        {"http", "http://127.0.0.1:" + std::to_string(idp.Port()) + certs_path, false, false},
        {"http allowed", "http://127.0.0.1:" + std::to_string(idp.Port()) + certs_path, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        idp.Publish(issuer, k.jwks_uri);
        config::Config cfg = AuthConfig(dsn, issuer);
        cfg.Auth.AllowHttp = k.allow_http;
        const int fetched = idp.KeySetFetches();
        OutputCapture capture;
        InProcess svc(cfg, {"-migrate"});
        HttpClient c(svc.Port());
        const std::string token =
            "Bearer " + key.Sign({{"iss", issuer}, {"aud", kAudience}, {"sub", "s"}, {"exp", Now() + 60}});
        const auto create = [&] {
            return c.Send("POST", "/cities", R"({"city_name":"tls","prov_id":1})",
                          {{"Content-Type", "application/json"}, {"Authorization", token}})
                .status;
        };
        if (k.keys) {
            WaitForKeys(svc.Port(), key);
            EXPECT_EQ(create(), 200);
            EXPECT_GT(idp.KeySetFetches(), fetched);
        } else {
            constexpr std::string_view kOutage = "identity provider's key set cannot be had";
            EXPECT_TRUE(WaitFor([&] { return capture.Text().find(kOutage) != std::string::npos; }, std::chrono::seconds(10)));
            int outages = 0;
            for (const auto& entry : JsonLines(capture.Text())) {
                const auto* message = entry.if_contains("message");
                if (!message || !message->is_string() || !message->get_string().starts_with(kOutage)) continue;
                ++outages;
                EXPECT_EQ(std::string(entry.at("error").as_string()),
                          "discovery document: jwks_uri \"" + k.jwks_uri + "\" is not an https URL (auth.allow-http is off)");
            }
            EXPECT_EQ(outages, 1);
            EXPECT_EQ(create(), 503);
            EXPECT_EQ(idp.KeySetFetches(), fetched);
        }
        capture.Restore();
    }
}

}  // namespace

// ---- the outgoing client's limits ------------------------------------------

namespace {

std::pair<platform::http::FetchReply, platform::Err> FetchNow(const std::string& url, platform::http::FetchLimits limits) {
    boost::asio::io_context io;
    std::pair<platform::http::FetchReply, platform::Err> out;
    boost::asio::co_spawn(io, platform::http::Fetch(io.get_executor(), url, limits), [&](std::exception_ptr, auto r) {
        out = std::move(r);
    });
    io.run();
    return out;
}

TEST(AuthFetch, TheClientsTimeOutAndSizeCapHold) {
    const platform::http::FetchLimits limits{std::chrono::milliseconds(300), 1024};
    struct Case {
        const char* name;
        std::function<void(int)> serve;  // after the request's head
        const char* error;  // in the error's text; empty: a reply
    };
    const Case cases[] = {
        {"answers", [](int fd) { Write(fd, "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nContent-Length: 2\r\n\r\n{}"); },
         ""},
        {"says nothing", [](int fd) { pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 5000); }, "timeout"},
        {"drips its answer past the deadline",
         [](int fd) {
             Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
             for (int i = 0; i < 100; ++i) {
                 if (::send(fd, "x", 1, MSG_NOSIGNAL) <= 0) break;
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
             }
         },
         "timeout"},
        {"declares a body over the cap",
         [](int fd) { Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'x')); },
         "longer than 1024 bytes"},
        {"sends a chunked body over the cap",
         [](int fd) {
             Write(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
             for (int i = 0; i < 8; ++i) Write(fd, "200\r\n" + std::string(512, 'x') + "\r\n");
             Write(fd, "0\r\n\r\n");
         },
         "longer than 1024 bytes"},
    };
    for (const Case& c : cases) {
        LoopbackServer server([&](int fd, const std::string&) { c.serve(fd); });
        auto [reply, err] = FetchNow("http://127.0.0.1:" + std::to_string(server.Port()) + "/keys", limits);
        if (std::string_view(c.error).empty()) {
            ASSERT_FALSE(err) << c.name << ": " << err.Text();
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, "{}");
            EXPECT_EQ(reply.cache_control, "max-age=60");
        } else {
            ASSERT_TRUE(err) << c.name;
            EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.name << ": " << err.Text();
        }
    }
    for (const char* url : {"ftp://127.0.0.1/keys", "/keys", "http:///keys", "not a url"})
        EXPECT_TRUE(FetchNow(url, limits).second) << url;
}

// A user name and password in a URL are never sent (Host is the host and
// port) and never written into an error.
TEST(AuthFetch, AUrlsUserNameAndPasswordAreNeitherSentNorWritten) {
    const platform::http::FetchLimits limits{std::chrono::milliseconds(2000), 1024};
    std::promise<std::string> head;
    LoopbackServer server([&](int fd, const std::string& h) {
        head.set_value(h);
        Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    });
    const std::string at = "127.0.0.1:" + std::to_string(server.Port());
    auto [reply, err] = FetchNow("http://me:pw-secret@" + at + "/keys", limits);
    ASSERT_FALSE(err) << err.Text();
    const std::string sent = head.get_future().get();
    EXPECT_NE(sent.find("\r\nHost: " + at + "\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("pw-secret"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("me:"), std::string::npos) << sent;
    for (const std::string& url : {"http://me:pw-secret@127.0.0.1:" + std::to_string(FreePort()) + "/keys",
                                  std::string("ftp://me:pw-secret@127.0.0.1/keys")}) {
        auto [r, e] = FetchNow(url, limits);
        ASSERT_TRUE(e) << url;
        EXPECT_EQ(e.Text().find("pw-secret"), std::string::npos) << e.Text();
        EXPECT_NE(e.Text().find("://***@127.0.0.1"), std::string::npos) << e.Text();
    }
}

// A key set longer than max-document-bytes is no key set: protected routes answer 503.
TEST(Auth, AKeySetOverTheSizeCapIsRefused) {
    REQUIRE_PG();
    // The discovery document fits, the key set does not.
    Guarded g(SigningKey::Rsa("rsa"), [](config::Config& cfg) { cfg.Auth.MaxDocumentBytes = 200; });
    EXPECT_TRUE(WaitFor([&] { return g.idp.KeySetFetches() >= 2; }, std::chrono::seconds(10)));
    HttpClient c(g.svc->Port());
    EXPECT_EQ(c.Send("DELETE", "/cities/1", {}, {{"Authorization", g.Bearer()}}).status, 503);
}

}  // namespace

// The real binary with a known object-store secret key and a known database
// password: every route is exercised, failures included (database errors, a
// refused login, store errors, bad bodies, unreachable peers, connection
// strings that cannot be read), and neither secret may appear in any log
// output (standard error, standard output, debug.log) or in any answer.
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

std::string RandomWord() {
    std::random_device rd;
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s;
    for (int i = 0; i < 20; ++i) s.push_back(kAlphabet[rd() % (sizeof kAlphabet - 1)]);
    return s;
}

// Everything a client saw: status lines, headers and bodies.
struct Seen {
    std::string text;
    void Add(const std::string& what, const HttpResponse& r) {
        text += what + " -> " + std::to_string(r.status) + "\n";
        for (const auto& [k, v] : r.headers) text += k + ": " + v + "\n";
        text += r.body + "\n";
    }
};

// Every documented route with good and bad input; the upload and viewer
// routes with good and bad names; the service's own pages.
void ExerciseEveryRoute(uint16_t port, Seen& seen) {
    HttpClient c(port);
    auto send = [&](const std::string& method, const std::string& target, const std::string& body = {},
                    const std::string& type = "application/json") {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!type.empty()) headers.emplace_back("Content-Type", type);
        seen.Add(method + " " + target, c.Send(method, target, body, headers));
    };
    for (const char* page : {"/ping", "/swagger/", "/swagger/index.html", "/swagger/doc.json", "/monitor", "/debug/pprof/",
                             "/debug/pprof/cmdline", "/debug/pprof/heap", "/debug/pprof/growth", "/debug/pprof/nope",
                             "/no-such-route", "/master-statuses"}) {
        send("GET", page);
    }
    seen.Add("GET /monitor json", c.Send("GET", "/monitor", {}, {{"Accept", "application/json"}}));
    send("HEAD", "/ping");
    send("DELETE", "/ping");

    const HttpResponse doc = c.Get("/swagger/doc.json");
    ASSERT_EQ(doc.status, 200);
    const auto paths = doc.Json().at("paths").as_object();
    for (const auto& [path_key, ops] : paths) {
        std::string path(path_key);
        for (const auto& [method_key, op] : ops.as_object()) {
            std::string method(method_key);
            for (char& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            auto with = [&](const std::string& id) {
                std::string p = path;
                const size_t at = p.find("{id}");
                if (at != std::string::npos) p.replace(at, 4, id);
                return p;
            };
            if (path.find("uploader") != std::string::npos) {
                send(method, path, FormBody({{"files", "a.txt", "hello", "text/plain"}}), FormType());
                send(method, path, FormBody({{"files", std::string(1100, 'n'), "x", "text/plain"}}), FormType());
                send(method, path, FormBody({{"files", "bad\xff.txt", "x", "text/plain"}}), FormType());
                send(method, path, "{}");
                continue;
            }
            if (path.find("viewer") != std::string::npos) {
                send(method, with("a.txt"));
                send(method, with("missing.txt"));
                send(method, with("bad\xff"));
                continue;
            }
            if (method == "GET") {
                send(method, with("1"));
                send(method, with("x"));
                send(method, with("999999"));
                if (path.find("{id}") == std::string::npos) send(method, path + "?limit=-1&page=abc");
            } else if (method == "POST" || method == "PUT") {
                send(method, with("1"), "{}");
                send(method, with("1"), "{\"broken\":");
                send(method, with("1"), R"({"id":1,"city_name":"Bandung","prov_id":32,"username":"Admin"})");
                send(method, with("1"), "x", "text/plain");
                send(method, with("0"), R"({"id":1,"city_name":"Bandung","prov_id":32})");
            } else {
                send(method, with("1"));
                send(method, with("-1"));
            }
        }
    }
    send("POST", "/cities", R"({"city_name":"Bandung","prov_id":32})");
    send("POST", "/users",
         R"({"username":"admin","email":"a@b.co","fullname":"f","address":"a","phone_number":"p","work_type":"w",)"
         R"("gender_type":"g","identity_type":"i","identity_number":"n","date_of_birth":"d","last_education":"l",)"
         R"("keycloak_id":"k","user_role_id":1,"status_id":1,"user_levels_id":1,"created_by_id":1,)"
         R"("profile_picture_path":"p","is_active":true})");
    // Malformed requests.
    seen.Add("raw garbage", ParseResponse(RawExchange(port, "garbage\r\n\r\n", 500ms)));
    seen.Add("raw big head",
             ParseResponse(RawExchange(port, "GET /ping HTTP/1.1\r\nX: " + std::string(8000, 'h') + "\r\n\r\n", 500ms)));
}

void ExpectNoSecret(const std::string& where, const std::string& text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
        const size_t at = text.find(s);
        if (at == std::string::npos) continue;
        // The line that holds it.
        const size_t begin = text.rfind('\n', at);
        const size_t end = text.find('\n', at);
        ADD_FAILURE() << "a secret in " << where << ": "
                      << text.substr(begin == std::string::npos ? 0 : begin + 1,
                                     (end == std::string::npos ? text.size() : end) - (begin == std::string::npos ? 0 : begin + 1));
    }
}

// Serving, and past its connect to the database (connected, or the failure
// logged): the service listens before it connects, and a request in between
// is answered "not connected" whatever the connection string.
bool WaitConnectTried(ServerProcess& srv) {
    return srv.WaitServing() && WaitFor([&] {
               const std::string out = srv.Proc().Stderr() + srv.Proc().Stdout();
               return out.find("when to connect the database!") != std::string::npos ||
                      HttpClient(srv.Port()).Get("/cities").body.find("database is not connected") == std::string::npos;
           }, std::chrono::seconds(15));
}

ServerOptions Options(const std::string& dsn, const std::string& endpoint, const std::string& access, const std::string& secret,
                      bool prettier) {
    ServerOptions o;
    o.app = "name = \"portal\"\nproduction = false\n";
    o.rest = "[logger]\nlevel = \"trace\"\nprettier = " + std::string(prettier ? "true" : "false") +
             "\n[db.postgres]\ndsn = \"" + dsn + "\"\nmigrate = true\nseed = true\n" +
             "[middleware.monitor]\nEnable = true\nPath = \"/monitor\"\n[middleware.pprof]\nEnable = true\n" +
             "[middleware.recover]\nEnable = true\n[middleware.limiter]\nEnable = true\nMax = 100000\n" +
             "[middleware.compress]\nEnable = true\n" + "[objectstorage.miniostorage]\nendpoint = \"" + endpoint +
             "\"\naccess-key-id = \"" + access + "\"\nsecret-access-key = \"" + secret +
             "\"\nbucket-name = \"" + FreshBucket() + "\"\nlocation = \"us-east-1\"\n";
    return o;
}

// Stops the server and checks every output it wrote.
void StopAndCheck(ServerProcess& srv, const Seen& seen, const std::vector<std::string>& secrets) {
    EXPECT_EQ(srv.Stop(), 0);
    ExpectNoSecret("the answers", seen.text, secrets);
    ExpectNoSecret("standard error", srv.Proc().Stderr(), secrets);
    ExpectNoSecret("standard output", srv.Proc().Stdout(), secrets);
    ExpectNoSecret("debug.log", ReadFile(srv.Dir() + "/debug.log"), secrets);
}

class Secrets : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PORTAL_TEST_S3_ENDPOINT")) GTEST_SKIP() << "no test object store";
        store_ = std::make_unique<ObjectStore>();
        store_secret_ = store_->secret_key;
        ASSERT_FALSE(store_secret_.empty());
        db_password_ = "DbPw" + RandomWord();

        // A cluster that checks passwords: postgres stays trusted for the test's own use.
        pg_ = std::make_unique<PgCluster>();
        WriteFile(pg_->Dir() + "/data/pg_hba.conf",
                  "local all all trust\nhost all postgres 127.0.0.1/32 trust\n"
                  "host all all 127.0.0.1/32 scram-sha-256\n");
        PgExec(pg_->Dsn(), "SELECT pg_reload_conf()");
        PgExec(pg_->Dsn(), "CREATE ROLE portal_app LOGIN PASSWORD '" + db_password_ + "'");
        PgExec(pg_->Dsn(), "CREATE DATABASE portal_app OWNER portal_app");
    }
    std::string Dsn(const std::string& password) const {
        return "host=127.0.0.1 port=" + std::to_string(pg_->Port()) + " user=portal_app password=" + password +
               " dbname=portal_app sslmode=disable";
    }

    std::string store_secret_, db_password_;
    std::unique_ptr<ObjectStore> store_;
    std::unique_ptr<PgCluster> pg_;
};

}  // namespace

TEST_F(Secrets, NeitherSecretIsLoggedOrAnsweredWhateverFails) {
    const std::vector<std::string> secrets{store_secret_, db_password_};

    // The right credentials; then the database fails under the service, and
    // at the end the store goes away.
    {
        ServerProcess srv(kServerBinary,
                          Options(Dsn(db_password_), store_->endpoint, store_->access_key, store_secret_, false));
        ASSERT_TRUE(WaitConnectTried(srv)) << srv.Proc().Stderr();
        ASSERT_TRUE(WaitFor([&] { return HttpClient(srv.Port()).Get("/cities").status == 200; }, 15s));
        Seen seen;
        ExerciseEveryRoute(srv.Port(), seen);
        EXPECT_NE(seen.text.find("ArticleFiles successfully upload"), std::string::npos) << "the store was not used";
        EXPECT_NE(seen.text.find("Cities successfully created"), std::string::npos) << "the database was not used";

        PgExec(pg_->Dsn("portal_app"), "DROP TABLE cities");
        PgExec(pg_->Dsn(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'portal_app'");
        ExerciseEveryRoute(srv.Port(), seen);
        EXPECT_NE(seen.text.find("relation \\\"cities\\\" does not exist"), std::string::npos);

        store_->Stop();
        ExerciseEveryRoute(srv.Port(), seen);
        EXPECT_NE(seen.text.find("Connection refused"), std::string::npos) << "the stopped store was not met";
        StopAndCheck(srv, seen, secrets);
        EXPECT_NE(srv.Proc().Stderr().find("\"level\":\"error\""), std::string::npos) << "no failures were logged";
    }

    // Wrong secrets for both, written to standard output and debug.log.
    {
        ObjectStore other;  // the first relay has stopped
        const std::string wrong_password = "DbPw" + RandomWord();
        const std::string wrong_secret = "S3key" + RandomWord();
        ServerProcess srv(kServerBinary, Options(Dsn(wrong_password), other.endpoint, other.access_key, wrong_secret, true));
        ASSERT_TRUE(WaitConnectTried(srv)) << srv.Proc().Stdout();
        Seen seen;
        ExerciseEveryRoute(srv.Port(), seen);
        // The password was checked and refused: the client is told that the
        // connect failed, the statement log says why.
        EXPECT_NE(seen.text.find("failed to connect to the database"), std::string::npos) << seen.text.substr(0, 2000);
        EXPECT_EQ(seen.text.find("ArticleFiles successfully upload"), std::string::npos) << "the wrong key was accepted";
        StopAndCheck(srv, seen, {store_secret_, db_password_, wrong_password, wrong_secret, other.secret_key});
        EXPECT_NE(srv.Proc().Stdout().find("password authentication failed for user \"…\""), std::string::npos);
        EXPECT_NE(ReadFile(srv.Dir() + "/debug.log").find("failed to connect to the database"), std::string::npos);
    }

    // Connection strings that cannot be read, with the password inside, and
    // a store nobody listens on.
    const std::string port = std::to_string(pg_->Port());
    struct Case {
        std::string dsn;
        const char* error_part;  // what the connect error entry or the statement log says
    } cases[] = {
        {"postgresql://portal_app:Pw%zz" + db_password_ + "@127.0.0.1:" + port + "/portal_app",
         "cannot parse the connection string: invalid percent-encoded token"},
        {"postgresql://portal_app:" + db_password_ + "%00@127.0.0.1:" + port + "/portal_app",
         "cannot parse the connection string: forbidden value %00"},
        {"postgresql://portal_app:" + db_password_ + "@[127.0.0.1:" + port + "/portal_app",
         "cannot parse the connection string: end of string reached when looking for matching \\\"]\\\""},
        {"host=127.0.0.1 port=" + port + " user=portal_app password=x " + db_password_ + " dbname=portal_app",
         "cannot parse the connection string: missing \\\"=\\\" after"},
        {"host=127.0.0.1 port=" + port + " user=portal_app password='" + db_password_,
         "cannot parse the connection string: unterminated quoted string"},
        {"host=127.0.0.1 port=" + port + " user=portal_app password=" + db_password_ + " dbname=portal_app sslmode=bogus",
         "sslmode"},
        {"host=127.0.0.1 port=1 user=portal_app password=" + db_password_ + " dbname=portal_app", "Connection refused"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.dsn);
        ServerProcess srv(kServerBinary, Options(k.dsn, "127.0.0.1:1", "portal:dev", store_secret_, false));
        ASSERT_TRUE(WaitConnectTried(srv)) << srv.Proc().Stderr();
        Seen seen;
        ExerciseEveryRoute(srv.Port(), seen);
        const std::string err = srv.Proc().Stderr();
        EXPECT_NE(err.find("An unknown error occurred when to connect the database!"), std::string::npos);
        EXPECT_NE((err + srv.Proc().Stdout()).find(k.error_part), std::string::npos) << err.substr(0, 1500);
        StopAndCheck(srv, seen, secrets);
    }
}

// A password holding "@" or "/" makes a URL read differently: a piece of the
// password becomes the host name, the port or the database name, and libpq
// names it in its error. Clients get a fixed text, the statement log gets
// libpq's reason without its quoted values, and no piece of the password
// appears anywhere.
TEST(SecretsInConnectionErrors, PiecesOfAMisreadPasswordAreNeitherAnsweredNorLogged) {
    const std::string head = "Pw" + RandomWord(), tail = "Pw" + RandomWord();
    const std::string port = std::to_string(FreePort());
    // Read as host "<tail>@127.0.0.1"; and as host "portal_app", port "<head>", database "<tail>@...".
    const std::string cases[] = {
        "postgresql://portal_app:" + head + "@" + tail + "@127.0.0.1:" + port + "/portal_app",
        "postgresql://portal_app:" + head + "/" + tail + "@127.0.0.1:" + port + "/portal_app",
    };
    for (const auto& dsn : cases) {
        SCOPED_TRACE(dsn);
        ServerOptions o;
        o.app = "name = \"portal\"\nproduction = false\n";
        o.rest = "[logger]\nlevel = \"trace\"\n[db.postgres]\ndsn = \"" + dsn + "\"\nmigrate = true\nseed = true\n";
        ServerProcess srv(kServerBinary, o);
        ASSERT_TRUE(WaitConnectTried(srv)) << srv.Proc().Stderr();
        Seen seen;
        HttpClient c(srv.Port());
        for (const char* target : {"/cities", "/articles/1"}) {
            const HttpResponse r = c.Get(target);
            seen.Add(target, r);
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.body, R"({"success":false,"code":500,"messages":["failed to connect to the database"]})");
        }
        StopAndCheck(srv, seen, {head, tail});
        const std::string out = srv.Proc().Stdout();
        EXPECT_NE(out.find("failed to connect to the database: could not translate host name \"…\" to address"),
                  std::string::npos)
            << out;
    }
}

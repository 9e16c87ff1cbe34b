// The store over HTTPS: nginx terminates TLS in front of the test store with
// a certificate made for 127.0.0.1 by the test program's own authority.
#include "tests/support/support.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

using namespace testing_support;

namespace {


// Checks that the service reaches its object store over TLS and verifies whom it talks to. One
// test starts nginx as a TLS front for the plain store, then runs three services in turn against
// it: one with matching settings, one with a host name the certificate does not cover, and one
// speaking plain HTTP to the TLS port. All three are built from the same configuration object,
// changed between the blocks, so their order matters.
HttpResponse Upload(HttpClient& c, const std::string& name, const std::string& content) {
    return c.Form("/article-files/uploader", {{"files", name, content, ""}});
}

}  // namespace

TEST(UploadTls, HttpsToTheStoreIsVerified) {
    const std::string backend = Env("PORTAL_TEST_S3_ENDPOINT");
    if (backend.empty()) GTEST_SKIP() << "no test object store";
    if (!std::filesystem::exists("/usr/sbin/nginx") || !std::filesystem::exists("/usr/bin/openssl"))
        GTEST_SKIP() << "nginx or openssl missing";

    const std::string dir = TempDir("portal-s3-tls-");
    MakeServerCertificate(dir, "IP:127.0.0.1");
    const uint16_t port = static_cast<uint16_t>(FreePort());
    WriteFile(dir + "/nginx.conf", "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                                       "/error.log;\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path " +
                                       dir + ";\n  proxy_temp_path " + dir + ";\n  client_max_body_size 8m;\n"
                                       "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n"
                                       "    ssl_certificate " + dir + "/cert.pem;\n    ssl_certificate_key " + dir +
                                       "/key.pem;\n    location / {\n      proxy_pass http://" + backend + ";\n"
                                       "      proxy_set_header Host $http_host;\n      proxy_http_version 1.1;\n"
                                       "      proxy_request_buffering off;\n    }\n  }\n}\n");
    Process nginx("/usr/sbin/nginx", {"-p", dir, "-c", dir + "/nginx.conf"}, dir);
    ASSERT_TRUE(WaitFor([&] {
        const int fd = ConnectTo(port);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }, std::chrono::seconds(10))) << ReadFile(dir + "/error.log");

    config::Config cfg = TestConfig();
    UseTestStore(cfg, "tls-" + std::to_string(::getpid()));
    auto& m = cfg.ObjectStorage.MinioStorage;
    m.Endpoint = "127.0.0.1:" + std::to_string(port);
    m.UseSSL = true;
    {
        InProcess svc(cfg);
        HttpClient c(svc.Port());
        auto up = Upload(c, "secure.txt", "over tls");
        EXPECT_EQ(up.status, 200) << up.body;
        auto view = c.Get("/article-files/viewer/secure.txt");
        EXPECT_EQ(view.status, 200) << view.body;
        EXPECT_EQ(view.body, "over tls");
    }
    {
        // The certificate names 127.0.0.1, not localhost: refused.
        m.Endpoint = "localhost:" + std::to_string(port);
        InProcess svc(cfg);
        HttpClient c(svc.Port());
        auto up = Upload(c, "secure.txt", "x");
        EXPECT_EQ(up.status, 500);
        EXPECT_NE(up.body.find("TLS handshake"), std::string::npos) << up.body;
    }
    {
        // Plain HTTP to a TLS port is no answer either.
        m.Endpoint = "127.0.0.1:" + std::to_string(port);
        m.UseSSL = false;
        InProcess svc(cfg);
        HttpClient c(svc.Port());
        EXPECT_EQ(Upload(c, "secure.txt", "x").status, 500);
        EXPECT_EQ(c.Get("/ping").status, 200);
    }
    nginx.Signal(SIGTERM);
    nginx.Wait(std::chrono::seconds(10));
}

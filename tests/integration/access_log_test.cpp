// The access log ([logger] access = true): one entry per request answered,
// in production too, and nothing of a query or a header's secrets.
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// The access entries among the lines.
std::vector<boost::json::object> Requests(const std::string& text) {
    // Entries keep the order in which they were logged, which lets the caller pair them with its
    // requests by index. The key is tested first because at() throws on a line without a
    // "message".
    std::vector<boost::json::object> out;
    for (auto& e : JsonLines(text))
        if (e.contains("message") && e.at("message").as_string() == "request") out.push_back(e);
    return out;
}

}  // namespace

TEST(AccessLog, OneEntryPerRequestWithItsRouteStatusSizeIdAndClient) {
    REQUIRE_PG();
    config::Config cfg = TestConfig(CreateDatabase());
    cfg.App.Production = true;
    cfg.App.TrustedProxies = {"127.0.0.1"};
    cfg.Logger.Access = true;
    InProcess svc(cfg, {"-migrate"});
    HttpClient c(svc.Port());
    // Gives GET /cities/1 below its row, the first in a fresh database. It is posted ahead of the
    // capture because it has no place among the cases.
    EXPECT_EQ(c.Json("POST", "/cities", R"({"city_name":"Logged","prov_id":1})").status, 200);

    InfoEntries info;
    OutputCapture capture;
    // `route` is the pattern that matched, not the path sent. It is "none" both for an unknown
    // path (404) and for a known path with a method it does not take (405).
    struct Case {
        std::string method, target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string route;
        int status;
        std::string request_id, client;  // empty id: one the service made
    } cases[] = {
        {"GET", "/cities/1?token=query-secret", {{"Authorization", "Bearer header-secret"}, {"X-Request-ID", "rid-1"},
                                                 {"X-Forwarded-For", "203.0.113.9"}},
         "/cities/:id", 200, "rid-1", "203.0.113.9"},
        {"GET", "/cities/999999", {}, "/cities/:id", 500, "", "127.0.0.1"},
        {"GET", "/nowhere/at/all", {{"Cookie", "session=cookie-secret"}}, "none", 404, "", "127.0.0.1"},
        {"HEAD", "/ping", {}, "/ping", 200, "", "127.0.0.1"},
        {"DELETE", "/ping", {}, "none", 405, "", "127.0.0.1"},
    };
    // Requests go out one at a time, each after the previous answer, since entries[i] is later
    // compared with cases[i].
    std::vector<HttpResponse> answers;
    for (const Case& k : cases) answers.push_back(c.Send(k.method, k.target, {}, k.headers));
    // Each entry is written once its answer has gone out.
    ASSERT_TRUE(WaitFor([&] { return Requests(capture.Text()).size() == std::size(cases); }, 5s)) << capture.Text();
    const std::string text = capture.Text();
    capture.Restore();
    const auto entries = Requests(text);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.method + " " + k.target);
        const auto& e = entries[i];
        EXPECT_EQ(e.at("level").as_string(), "info");
        EXPECT_EQ(e.at("method").as_string(), k.method);
        EXPECT_EQ(e.at("route").as_string(), k.route);
        EXPECT_EQ(e.at("status").as_int64(), k.status);
        EXPECT_EQ(answers[i].status, k.status);
        // For HEAD the client receives no body, so the entry must say 0 bytes.
        EXPECT_EQ(e.at("bytes").as_int64(), static_cast<int64_t>(answers[i].body.size()));
        EXPECT_GE(e.at("duration_us").as_int64(), 0);
        EXPECT_EQ(e.at("client").as_string(), k.client);
        if (k.request_id.empty()) {
            EXPECT_EQ(e.at("request_id").as_string().size(), 32u);
        } else {
            EXPECT_EQ(e.at("request_id").as_string(), k.request_id);
        }
        EXPECT_FALSE(e.contains("cut"));
        // The answer itself is as without the log: no request id header.
        EXPECT_EQ(answers[i].Header("x-request-id"), "");
    }
    // One search covers the query, Authorization and Cookie values, which all contain "secret". It
    // runs over the whole captured text, not just the access entries.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("999999"), std::string::npos) << text;
}

// Off unless asked for: no entry per request.
TEST(AccessLog, OffByDefault) {
    REQUIRE_PG();
    InProcess svc(TestConfig(CreateDatabase()));
    InfoEntries info;
    OutputCapture capture;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(HttpClient(svc.Port()).Get("/ping").status, 200);
    // An entry may follow its answer, so checking at once could pass merely by being early.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(Requests(capture.Text()).empty()) << capture.Text();
}

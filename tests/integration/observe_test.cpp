// What operators watch: the metrics page (checked by Prometheus's own
// checker and scraped by a real Prometheus server), request ids, and the
// trace context passed on to the object store and the identity provider.
#include "tests/support/identity.hpp"
#include "tests/support/support.hpp"

#include "config/logger/logger.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <regex>
#include <sstream>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Each test starts the service in the test process, sends it HTTP requests, and checks what can be
// seen from outside: the metrics page, response headers, captured log output, or the bytes a relay
// or test identity provider received. The page is read as plain text by `Sum` and `Has`, so
// expectations rest on sample lines and label text. Most expected numbers are a tally of the
// requests sent earlier in the same test, so adding or moving a request changes the counts further
// down.
config::Config Watched(const std::string& dsn) {
    config::Config cfg = TestConfig(dsn);
    cfg.Metrics.Enable = true;
    return cfg;
}

// The sum of the samples whose line starts with `name{` and holds every
// one of `labels` (`route="/ping"`).
double Sum(const std::string& page, const std::string& name, const std::vector<std::string>& labels = {}) {
    double sum = 0;
    std::istringstream in(page);
    for (std::string line; std::getline(in, line);) {
        // The character after the name must be `{` or a space, so a longer metric name with the
        // same beginning is left out, while a sample without labels is still taken. `# HELP` and
        // `# TYPE` lines start with `#` and drop out here.
        if (!line.starts_with(name + "{") && !line.starts_with(name + " ")) continue;
        bool all = true;
        // Labels are sought as substrings, so their order in the line does not matter. Pass the
        // closing quote too: `route="/cities"` does not match `route="/cities/:id"`, but
        // `route="/cities` would.
        for (const auto& l : labels) all = all && line.find(l) != std::string::npos;
        // The value is what follows the last space, so `m{route="/ping"} 3` adds 3 and spaces
        // inside label values do no harm. A sample with a timestamp after its value would add the
        // timestamp instead.
        if (all) sum += std::stod(line.substr(line.rfind(' ') + 1));
    }
    // A metric that is absent also gives 0; where presence matters, ask `Has`.
    return sum;
}

// The leading newline ties the name to the start of a line, so a metric that has only its `# TYPE`
// line and no samples does not count as present.
bool Has(const std::string& page, const std::string& name) {
    return page.find("\n" + name + "{") != std::string::npos || page.find("\n" + name + " ") != std::string::npos;
}

// Runs a command with `input` on its standard input: its exit status and output.
std::pair<int, std::string> RunWithInput(const std::string& command, const std::string& input) {
    const std::string dir = TempDir("observe");
    WriteFile(dir + "/in", input);
    const std::string out = dir + "/out";
    // The order of the redirections matters: `2>&1` comes after `> out`, so error messages land in
    // the same file as the output.
    const int status = std::system((command + " < " + dir + "/in > " + out + " 2>&1").c_str());
    // `std::system` returns a wait status, not the exit code, so it has to be unpacked; -1 stands
    // for a shell that did not exit normally.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out)};
}

// Whole seconds since the epoch, the unit a token's `exp` claim uses.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// A program's path on PATH; empty when there is none.
std::string OnPath(const std::string& program) {
    std::istringstream dirs(Env("PATH"));
    // The first directory with an executable of that name wins, as in a shell; empty entries of
    // PATH are skipped.
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return dir + "/" + program;
    return {};
}

}  // namespace

TEST(Observe, OffWithoutTheTable) {
    REQUIRE_PG();
    InProcess svc(TestConfig(CreateDatabase()));
    HttpClient c(svc.Port());
    EXPECT_EQ(c.Get("/metrics").status, 404);
    // A plain id that would be echoed with metrics on gets no header back here, so request ids are
    // switched by the same setting as the page.
    const HttpResponse ping = c.Send("GET", "/ping", {}, {{"X-Request-ID", "abc"}});
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.Header("x-request-id"), "");
}

TEST(Observe, ThePageCountsByRouteAndPassesTheChecker) {
    REQUIRE_PG();
    config::Config cfg = Watched(CreateDatabase());
    cfg.Metrics.Path = "/internal/metrics";
    InProcess svc(cfg, {"-migrate"});
    HttpClient c(svc.Port());
    EXPECT_EQ(c.Json("POST", "/cities", R"({"city_name":"Observed","prov_id":1})").status, 200);
    // The path relies on the fresh database giving the row created above the id 1.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Get("/cities/1").status, 200);
    EXPECT_EQ(c.Send("HEAD", "/cities/1").status, 200);
    EXPECT_EQ(c.Get("/no/such/route").status, 404);
    EXPECT_EQ(c.Send("PATCH", "/ping").status, 405);

    EXPECT_EQ(c.Get("/metrics").status, 404) << "only the configured path";
    const HttpResponse r = c.Get("/internal/metrics");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    const std::string& page = r.body;

    // The route's template, never the path sent; HEAD apart from GET.
    EXPECT_EQ(Sum(page, "portal_http_requests_total", {R"(method="GET")", R"(route="/cities/:id")", R"(status="2xx")"}), 3) << page;
    EXPECT_EQ(Sum(page, "portal_http_requests_total", {R"(method="HEAD")", R"(route="/cities/:id")"}), 1);
    EXPECT_EQ(Sum(page, "portal_http_requests_total", {R"(method="POST")", R"(route="/cities")", R"(status="2xx")"}), 1);
    EXPECT_EQ(Sum(page, "portal_http_requests_total", {R"(method="GET")", R"(route="none")", R"(status="4xx")"}), 2)
        << "/no/such/route and /metrics";
    // `/ping` exists, but not for PATCH, so the 405 is counted under no route.
    EXPECT_EQ(Sum(page, "portal_http_requests_total", {R"(method="PATCH")", R"(route="none")"}), 1);
    EXPECT_EQ(page.find("/no/such/route"), std::string::npos);
    // A label holding the sent path would add a new series for every id a client asks for.
    EXPECT_EQ(page.find("/cities/1"), std::string::npos);
    // The histogram's count is the requests' count; its buckets add up.
    EXPECT_EQ(Sum(page, "portal_http_request_duration_seconds_count", {R"(route="/cities/:id")", R"(method="GET")"}), 3);
    // Histogram buckets are cumulative, so the `+Inf` one alone holds all 3 requests; summing
    // without `le` would count a request once for each bucket it falls in.
    EXPECT_EQ(Sum(page, "portal_http_request_duration_seconds_bucket",
                  {R"(route="/cities/:id")", R"(method="GET")", R"(le="+Inf")"}), 3);
    EXPECT_EQ(Sum(page, "portal_http_requests_in_flight"), 1) << "the scrape itself";

    EXPECT_GE(Sum(page, "portal_db_connections_open"), 1);
    // One POST, three GETs and one HEAD reached the table, which makes 5; it is a lower bound
    // because the service also runs statements of its own.
    EXPECT_GE(Sum(page, "portal_db_statement_duration_seconds_count"), 5);
    // The service's own background statements (counts folding) may be out
    // at any moment; once they are answered both gauges are back at zero.
    EXPECT_TRUE(WaitFor(
        [&] {
            // `page` is a snapshot from before, so each round fetches a new one and reads both
            // gauges from that same page.
            const std::string now = c.Get("/internal/metrics").body;
            return Sum(now, "portal_db_statements_in_flight") == 0 && Sum(now, "portal_db_statements_waiting") == 0;
        },
        10s));
    EXPECT_TRUE(Has(page, "portal_db_statement_errors_total"));
    EXPECT_GT(Sum(page, "process_resident_memory_bytes"), 0);
    // Standard input, output and error already account for three descriptors.
    EXPECT_GT(Sum(page, "process_open_fds"), 3);
    // A start time counted from boot instead of the epoch would fall far below this bound.
    EXPECT_GT(Sum(page, "process_start_time_seconds"), 1.7e9);
    EXPECT_TRUE(Has(page, "process_cpu_seconds_total"));
    EXPECT_EQ(Sum(page, "portal_build_info"), 1);
    EXPECT_FALSE(Has(page, "portal_limiter_requests_total")) << "the limiter is off";
    EXPECT_FALSE(Has(page, "portal_auth_tokens_total")) << "sign-in is off";

    // The README lists every metric the page has, and the dashboard uses
    // only metrics the README lists.
    const std::string readme = ReadFile(SourceDir() + "/README.md");
    // There is one `# TYPE` line for each metric family, so a histogram is looked up once, without
    // its `_bucket`, `_sum` and `_count` series.
    const std::regex family("# TYPE ([a-z_]+) ");
    for (std::sregex_iterator it(page.begin(), page.end(), family), end; it != end; ++it)
        EXPECT_NE(readme.find("`" + (*it)[1].str() + "`"), std::string::npos) << (*it)[1].str();
    const std::string dashboard = ReadFile(SourceDir() + "/deploy/grafana-dashboard.json");
    // The dashboard is not parsed as JSON: any text in it that starts with one of the two prefixes
    // is taken for a metric name.
    const std::regex used("(portal|process)_[a-z_]+");
    int names = 0;
    for (std::sregex_iterator it(dashboard.begin(), dashboard.end(), used), end; it != end; ++it, ++names) {
        std::string name = (*it)[0].str();
        // The 7 is the length of `_bucket`. No other suffix is removed, so a query on a `_count`
        // or `_sum` series would be looked up in the README under its full name.
        if (name.ends_with("_bucket")) name.resize(name.size() - 7);
        EXPECT_NE(readme.find("`" + name + "`"), std::string::npos) << name;
    }
    // Without this, a dashboard in which the pattern finds nothing would pass the loop above.
    EXPECT_GT(names, 10);

    // The skip leaves the test at once, so it stands after every check that does not need the
    // tool.
    if (OnPath("promtool").empty()) GTEST_SKIP() << "promtool is not installed (scripts/setup installs it)";
    const auto [status, said] = RunWithInput("promtool check metrics", page);
    EXPECT_EQ(status, 0) << said;
}

TEST(Observe, RequestIdsAreKeptWhenPlainAndMadeOtherwise) {
    REQUIRE_PG();
    InProcess svc(Watched(CreateDatabase()));
    HttpClient c(svc.Port());
    const std::regex made("[0-9a-f]{32}");
    struct Case {
        const char* sent;  // nullptr: no header
        bool kept;
    } cases[] = {
        {nullptr, false},
        {"abc-123_x.y:z", true},
        {"F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6", true},
        {"", false},
        {"has space", false},
        {"<script>", false},
        {"quote\"d", false},
    };
    // The two lengths pin the limit: 128 characters are kept, 129 are replaced.
    std::string long_id(128, 'a');
    std::string too_long(129, 'a');
    std::vector<std::pair<std::string, bool>> all;
    // "\x01" marks the case without a header, since an empty string is a case of its own: a header
    // sent with no value.
    for (const auto& k : cases) all.emplace_back(k.sent ? k.sent : "\x01", k.kept);
    all.emplace_back(long_id, true);
    all.emplace_back(too_long, false);
    // Shared by all cases and both targets: 6 refused cases times 2 targets must give 12 different
    // ids.
    std::set<std::string> seen;
    for (const auto& [sent, kept] : all) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (sent != "\x01") headers.emplace_back("X-Request-ID", sent);
        // An answer of the error handler and one of a route alike.
        for (const char* target : {"/ping", "/nowhere"}) {
            const HttpResponse r = c.Send("GET", target, {}, headers);
            const std::string id = r.Header("x-request-id");
            if (kept) {
                EXPECT_EQ(id, sent) << target;
            } else {
                EXPECT_TRUE(std::regex_match(id, made)) << sent << " -> " << id;
                EXPECT_TRUE(seen.insert(id).second) << "a made id is new each time";
            }
        }
    }
}

TEST(Observe, BehindTrustedProxiesOnlyTheirIdsAreKept) {
    REQUIRE_PG();
    // The test client connects over loopback, so the first list does not cover it and the second
    // does. The test before this one sets no list and still expects plain ids to be kept.
    for (const auto& [proxies, kept] : std::vector<std::pair<std::vector<std::string>, bool>>{
             {{"10.0.0.0/8"}, false}, {{"127.0.0.1"}, true}}) {
        config::Config cfg = Watched(CreateDatabase());
        cfg.App.TrustedProxies = proxies;
        InProcess svc(cfg);
        HttpClient c(svc.Port());
        const HttpResponse r = c.Send("GET", "/ping", {}, {{"X-Request-ID", "from-the-proxy"}});
        EXPECT_EQ(r.Header("x-request-id") == "from-the-proxy", kept) << proxies.front();
    }
}

TEST(Observe, LogEntriesCarryTheRequestIdAndTheTraceId) {
    REQUIRE_PG();
    InProcess svc(Watched(CreateDatabase()), {"-migrate"});
    HttpClient c(svc.Port());
    const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
    InfoEntries info;
    // Capturing begins once the service is up, and ends before the expectations run, so a failed
    // expectation is reported on the real output.
    OutputCapture capture;
    const HttpResponse r = c.Send("POST", "/cities", R"({"city_name":"Traced","prov_id":1})",
                                  {{"Content-Type", "application/json"},
                                   {"X-Request-ID", "req-42"},
                                   {"traceparent", "00-" + trace + "-00f067aa0ba902b7-01"}});
    const std::string text = capture.Text();
    capture.Restore();
    EXPECT_EQ(r.status, 200) << r.body;
    bool found = false;
    for (const auto& entry : JsonLines(text)) {
        // Only entries with a `data` key are held to the ids; `found` keeps the test from passing
        // when there are none.
        if (!entry.contains("data")) continue;
        found = true;
        EXPECT_EQ(entry.at("request_id"), "req-42");
        EXPECT_EQ(entry.at("trace_id").as_string(), trace);
    }
    EXPECT_TRUE(found) << text;

    // A traceparent that does not read is no trace.
    OutputCapture again;
    // In turn: a trace id of zeros, the forbidden version `ff`, capital hex digits, an extra field
    // after version `00`, and text of another form. Each request must still succeed.
    for (const char* bad : {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", "ff-" "4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
                            "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-x", "garbage"}) {
        EXPECT_EQ(c.Send("POST", "/cities", R"({"city_name":"Untraced","prov_id":1})",
                         {{"Content-Type", "application/json"}, {"traceparent", bad}})
                      .status,
                  200);
    }
    const std::string untraced = again.Text();
    again.Restore();
    size_t created = 0;
    for (const auto& entry : JsonLines(untraced)) {
        if (!entry.contains("data")) continue;
        ++created;
        EXPECT_FALSE(entry.contains("trace_id")) << untraced;
    }
    // One entry for each of the five bad headers; an empty log would otherwise pass the loop.
    EXPECT_EQ(created, 5u) << untraced;
}

TEST(Observe, TheTraceGoesOnToTheObjectStoreWithASpanOfItsOwn) {
    const std::string endpoint = Env("PORTAL_TEST_S3_ENDPOINT");
    if (endpoint.empty()) GTEST_SKIP() << "no test object store";
    // The port is the text after the endpoint's last colon, so the endpoint has to end in one.
    Relay relay(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    config::Config cfg = Watched({});
    UseTestStore(cfg, FreshBucket());
    // Set after `UseTestStore`, so that the service talks to the relay, which records what it
    // sends, whatever endpoint was filled in before.
    cfg.ObjectStorage.MinioStorage.Endpoint = relay.Address();
    InProcess svc(cfg);
    HttpClient c(svc.Port());
    const std::string trace = "0af7651916cd43dd8448eb211c80319c";
    const std::string parent = "b7ad6b7169203331";
    const HttpResponse up = c.Send("POST", "/article-files/uploader", FormBody({FormPart{"files", "t.txt", "traced"}}),
                                   {{"Content-Type", FormType()}, {"traceparent", "00-" + trace + "-" + parent + "-01"}});
    ASSERT_EQ(up.status, 200) << up.body;
    const std::string sent = relay.ClientText();
    // Version, trace id and flags must arrive unchanged and only the span id may differ; `icase`
    // is there because header names have no fixed case.
    const std::regex child("traceparent: 00-" + trace + "-([0-9a-f]{16})-01\r\n", std::regex::icase);
    std::smatch m1;
    ASSERT_TRUE(std::regex_search(sent, m1, child)) << sent.substr(0, 2000);
    // Passing on the caller's span id would hang the store's work directly under the caller and
    // leave the service out of the trace.
    EXPECT_NE(m1[1].str(), parent);
    EXPECT_NE(m1[1].str(), "0000000000000000");
}

TEST(Observe, SignInGuardsThePageAndTheKeySetFetchCarriesTheTrace) {
    REQUIRE_PG();
    TestIdentityProvider idp;
    const SigningKey key = SigningKey::Rsa("rsa-1");
    idp.SetKeys({key.Jwk()});
    config::Config cfg = Watched(CreateDatabase());
    cfg.Auth.Enable = true;
    cfg.Auth.Issuer = idp.Issuer();
    cfg.Auth.Audience = "portal";
    cfg.Auth.AllowHttp = true;
    cfg.Auth.FetchTimeoutMs = 2000;
    cfg.Middleware.Monitor.Enable = true;
    InProcess svc(cfg);
    HttpClient c(svc.Port());
    // Waiting for the first fetch leaves the traced one, further down, to be caused by the DELETE.
    ASSERT_TRUE(WaitFor([&] { return idp.KeySetFetches() > 0; }, 10s));
    const auto bearer = [&](const SigningKey& k) {
        // Tokens from this helper have the same kind of claims and differ in the signing key, so a
        // refusal comes down to the key.
        return "Bearer " + k.Sign({{"iss", idp.Issuer()}, {"aud", "portal"}, {"sub", "s"}, {"exp", Now() + 60}});
    };
    EXPECT_EQ(c.Get("/metrics").status, 401) << "guarded as the monitor page is";

    // A token of a key the set lacks: the set is fetched again for this request.
    const std::string trace = "11112222333344445555666677778888";
    const HttpResponse unknown =
        c.Send("DELETE", "/cities/1", {}, {{"Authorization", bearer(SigningKey::Rsa("rsa-new"))},
                                            {"traceparent", "00-" + trace + "-1234567890abcdef-00"}});
    EXPECT_EQ(unknown.status, 401);
    bool carried = false;
    // The provider's recorded requests include the untraced fetch from the start, so all of them
    // are searched for the one with this trace.
    for (const auto& head : idp.Heads()) {
        std::smatch m;
        if (std::regex_search(head, m, std::regex("traceparent: 00-" + trace + "-([0-9a-f]{16})-00", std::regex::icase))) {
            carried = true;
            EXPECT_NE(m[1].str(), "1234567890abcdef");
        }
    }
    EXPECT_TRUE(carried);

    const HttpResponse page = c.Send("GET", "/metrics", {}, {{"Authorization", bearer(key)}});
    ASSERT_EQ(page.status, 200) << page.body;
    // The two refusals are the GET without a token and the DELETE with the unknown key; the
    // accepted one is this scrape's own token, counted before the page is written.
    EXPECT_GE(Sum(page.body, "portal_auth_tokens_total", {R"(outcome="refused")"}), 2);
    EXPECT_GE(Sum(page.body, "portal_auth_tokens_total", {R"(outcome="accepted")"}), 1);
    EXPECT_GE(Sum(page.body, "portal_auth_key_set_age_seconds"), 0);
    // Needed beside the line above, where a missing metric would also sum to 0.
    EXPECT_TRUE(Has(page.body, "portal_auth_key_set_age_seconds"));
}

TEST(Observe, TheLimitersCountsAreOnThePage) {
    REQUIRE_PG();
    config::Config cfg = Watched(CreateDatabase());
    // Trusting loopback makes the service believe `X-Forwarded-For`, so the four pings count as
    // one client with an allowance of 2.
    cfg.App.TrustedProxies = {"127.0.0.1"};
    cfg.Middleware.Limiter.Enable = true;
    cfg.Middleware.Limiter.Max = 2;
    InProcess svc(cfg);
    HttpClient c(svc.Port());
    std::vector<int> statuses;
    for (int i = 0; i < 4; ++i) statuses.push_back(c.Send("GET", "/ping", {}, {{"X-Forwarded-For", "10.9.9.9"}}).status);
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429, 429}));
    const HttpResponse page = c.Get("/metrics");  // another client, as far as the limiter knows
    ASSERT_EQ(page.status, 200);
    // Two pings and the scrape itself, which sends no forwarded address and so draws on another
    // allowance.
    EXPECT_EQ(Sum(page.body, "portal_limiter_requests_total", {R"(outcome="allowed")"}), 3);
    EXPECT_EQ(Sum(page.body, "portal_limiter_requests_total", {R"(outcome="refused")"}), 2);
    // Refused requests keep their route's label; they are not counted under `none`.
    EXPECT_EQ(Sum(page.body, "portal_http_requests_total", {R"(route="/ping")", R"(status="4xx")"}), 2);
    EXPECT_FALSE(Has(page.body, "portal_limiter_store_errors_total")) << "counted in memory";
}

// A real Prometheus scrapes the service on loopback; its query API gives the
// request rate back.
TEST(Observe, PrometheusScrapesTheService) {
    REQUIRE_PG();
    const std::string program = OnPath("prometheus");
    if (program.empty()) GTEST_SKIP() << "prometheus is not installed (scripts/setup installs it)";
    InProcess svc(Watched(CreateDatabase()));
    const std::string dir = TempDir("prometheus");
    // `rate` needs at least two samples inside its window; a scrape each second puts about ten
    // into the 10 s the query asks for.
    WriteFile(dir + "/prometheus.yml", "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                       "scrape_configs:\n  - job_name: portal\n    static_configs:\n"
                                       "      - targets: ['127.0.0.1:" + std::to_string(svc.Port()) + "']\n");
    const int port = FreePort();
    Process prometheus(program,
                       {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
                        "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"},
                       dir);
    HttpClient load(svc.Port());
    HttpClient api(static_cast<uint16_t>(port));
    double rate = 0;
    const bool seen = WaitFor(
        [&] {
            // The load is repeated in every round because a rate above zero needs the counter to
            // grow between scrapes.
            for (int i = 0; i < 20; ++i) load.Get("/ping");
            const HttpResponse r =
                api.Get("/api/v1/query?query=sum(rate(portal_http_requests_total%7Broute%3D%22%2Fping%22%7D%5B10s%5D))");
            if (r.status != 200) return false;
            const auto result = r.Json().at("data").at("result").as_array();
            // The result stays empty until enough scrapes are stored, which means try again, not
            // failure.
            if (result.empty()) return false;
            // A sample is a pair of a timestamp and the value written as a string, hence element 1
            // and the conversion.
            rate = std::stod(std::string(result.at(0).at("value").as_array().at(1).as_string()));
            return rate > 0;
        },
        60s);
    EXPECT_TRUE(seen) << "no request rate from Prometheus; its log: " << prometheus.Stderr();
    EXPECT_GT(rate, 0);
    const HttpResponse up = api.Get("/api/v1/query?query=up%7Bjob%3D%22portal%22%7D");
    // This shows that the `portal` job has a series for `up`; it does not look at the value.
    EXPECT_NE(up.body.find(R"("value":[)"), std::string::npos) << up.body;
    prometheus.Stop();
}

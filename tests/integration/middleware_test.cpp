// The middleware stages over real sockets: the rate limiter, compression,
// recovery and the monitoring route, on the assembled service in-process or,
// where a test needs routes of its own, on an application built here with the
// same registrar and error handler.
#include "app/middleware/middleware.hpp"
#include "config/logger/logger.hpp"
#include "platform/http/app.hpp"
#include "tests/support/support.hpp"
#include "utils/response/response.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace testing_support;

namespace {

using platform::http::Ctx;
using Awaitable = boost::asio::awaitable<platform::Err>;

// Undoes whatever Content-Encoding the answer names. Any other value, "identity" included, gives
// the body back unchanged, so the compression cases can compare packed and unpacked answers with
// the same Filler text.
std::string Decode(const HttpResponse& r) {
    const std::string enc = r.Header("content-encoding");
    if (enc == "br") return Unbrotli(r.body);
    // Both zlib-based encodings go through Inflate; the flag picks the gzip format, and the branch
    // below turns it off for deflate.
    if (enc == "gzip") return Inflate(r.body, true);
    if (enc == "deflate") return Inflate(r.body, false);
    return r.body;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// An application of its own: the real registrar and error handler, plus the
// routes a test adds.
class OwnApp {
public:
    // Builds the whole service in one step, so a constructed OwnApp is already listening. The
    // initializers pass app_ and cfg_ on to NewMiddleware, which is why both are declared before
    // mw_.
    OwnApp(const config::Config& cfg, const std::function<void(platform::http::App&)>& routes)
        : cfg_(cfg), app_(Settings()), mw_(app::middleware::NewMiddleware(app_, cfg_)) {
        // The stages are registered before the test's routes, so that those routes lie behind
        // them. With the two lines swapped, the tests would no longer show what the stages do to a
        // route's answer.
        mw_.Register(rt_);
        routes(app_);
        // Port 0 lets the system pick a free port, which Port() then reports, so tests do not
        // compete for a fixed one. A constructor cannot return the Err, so a failed Listen is
        // thrown and fails the test.
        if (platform::Err e = app_.Listen("127.0.0.1:0", rt_)) throw std::runtime_error(e.Text());
    }
    // The application is shut down while the runtime it listens on is still working, and only then
    // is the runtime stopped.
    ~OwnApp() {
        app_.Shutdown();
        rt_.Stop();
    }
    uint16_t Port() const { return app_.Port(); }

private:
    // Static because it runs in the initializer list to construct app_, before the object is
    // complete.
    static platform::http::Settings Settings() {
        platform::http::Settings s;
        // Gives these applications the error handler that writes the JSON envelope, which the
        // /fail and /throw expectations read.
        s.error_handler = utils::response::ErrorHandler();
        return s;
    }
    // The order of these members matters: they are built from top to bottom and destroyed in
    // reverse, so rt_ goes first, then the stages, then the application and the configuration they
    // were built from.
    config::Config cfg_;
    platform::http::App app_;
    app::middleware::Middleware mw_;
    platform::Runtime rt_{1};
};

// Repeats a 44-byte phrase until there are at least n bytes, then cuts to exactly n: for 200 it
// appends five copies, 220 bytes, and drops the last 20. The exact length lets a test sit right on
// a size limit, and the repetition makes the text compress very well.
std::string Filler(size_t n) {
    std::string s;
    while (s.size() < n) s += "the quick brown fox jumps over the lazy dog ";
    // The loop overshoots unless n is a multiple of 44, so this cut is what makes the length
    // exact.
    s.resize(n);
    return s;
}

}  // namespace

// ---------------------------------------------------------------- limiter

TEST(MiddlewareLimiter, ThirdRequestWithMaxTwoIsRefused) {
    config::Config cfg = TestConfig();
    cfg.Middleware.Limiter.Enable = true;
    cfg.Middleware.Limiter.Max = 2;
    cfg.Middleware.Limiter.Expiration = 60;
    InProcess svc(cfg);
    HttpClient c(svc.Port());

    // A failed request counts, and carries the headers too.
    auto first = c.Get("/no-such-route");
    EXPECT_EQ(first.status, 404);
    EXPECT_EQ(first.Header("x-ratelimit-limit"), "2");
    EXPECT_EQ(first.Header("x-ratelimit-remaining"), "1");
    // A missing or non-numeric header makes stoi throw, which also fails the test.
    const int reset = std::stoi(first.Header("x-ratelimit-reset"));
    // The window has just opened, so a full 60 is expected; 59 allows for a second boundary
    // passing before the answer is made.
    EXPECT_GE(reset, 59);
    EXPECT_LE(reset, 60);

    auto second = c.Get("/ping");
    EXPECT_EQ(second.status, 200);
    // Remaining 0 still comes with a 200: the request that uses up the count is served, and the
    // one after it is refused.
    EXPECT_EQ(second.Header("x-ratelimit-remaining"), "0");

    auto third = c.Get("/ping");
    EXPECT_EQ(third.status, 429);
    EXPECT_EQ(third.body, "Too Many Requests");
    // rfind with position 0 is a starts-with check, so a charset after the type is accepted.
    EXPECT_EQ(third.Header("content-type").rfind("text/plain", 0), 0u);
    const int retry = std::stoi(third.Header("retry-after"));
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 60);
    // Still refused on a fresh connection: the key is the address.
    EXPECT_EQ(HttpClient(svc.Port()).Get("/ping").status, 429);
}

// Behind a trusted proxy each client has its own count, named by the
// right-most address of X-Forwarded-For that is not itself a proxy; from any
// other peer the header changes nothing.
TEST(MiddlewareLimiter, ClientsBehindTrustedProxiesCountApart) {
    // One request of a sequence. Steps in a case build on each other, because the count left by
    // one step is what the next one sees.
    struct Step {
        std::vector<std::string> forwarded;  // X-Forwarded-For fields, in order
        std::string remaining;               // X-RateLimit-Remaining, or "429"
    };
    struct Case {
        std::string name;
        std::vector<std::string> trusted;
        std::vector<Step> steps;
    } cases[] = {
        {"loopback trusted",
         {"127.0.0.0/8", "10.0.0.0/8"},
         {
             {{"203.0.113.7"}, "1"},
             {{"198.51.100.1"}, "1"},                       // another client
             {{"192.0.2.1, 203.0.113.7"}, "0"},             // what the client wrote itself is passed over
             {{"203.0.113.7, 10.1.2.3"}, "429"},            // a trusted hop is passed over
             {{"192.0.2.9", "203.0.113.7 , 10.0.0.1"}, "429"},  // several fields read as one list
             {{"10.0.0.2, 127.0.0.1"}, "1"},                // every hop trusted: the connection's address
             {{}, "0"},                                     // no header: the connection's address
             {{"::ffff:127.0.0.1"}, "429"},                 // a mapped loopback address is a trusted hop
         }},
        {"loopback not trusted",
         {"10.0.0.0/8"},
         {
             {{"203.0.113.7"}, "1"},
             {{"198.51.100.1"}, "0"},
             {{}, "429"},
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        config::Config cfg = TestConfig();
        cfg.App.TrustedProxies = k.trusted;
        cfg.Middleware.Limiter.Enable = true;
        cfg.Middleware.Limiter.Max = 2;
        InProcess svc(cfg);
        HttpClient c(svc.Port());
        for (const auto& step : k.steps) {
            std::vector<std::pair<std::string, std::string>> headers;
            // Every entry becomes a header field of its own, so a step with two entries sends
            // X-Forwarded-For twice rather than one joined value.
            for (const auto& f : step.forwarded) headers.emplace_back("X-Forwarded-For", f);
            auto r = c.Send("GET", "/ping", {}, headers);
            // A refusal is compared by its status and any other answer by its remaining count, so
            // one string in the table covers both outcomes.
            EXPECT_EQ(r.status == 429 ? "429" : r.Header("x-ratelimit-remaining"), step.remaining)
                << (step.forwarded.empty() ? "" : step.forwarded.back());
        }
    }
}

namespace {

// The status and rate-limit headers of one answer, with the reset in whole
// seconds left of a 60 s window read as "window" when it is 59 or 60.
std::string Limited(const HttpResponse& r) {
    // A value other than 59 or 60 is kept as it is, so a wrong window shows up in the failed
    // comparison instead of being hidden.
    const auto reset = [](const std::string& v) { return v == "59" || v == "60" ? std::string("window") : v; };
    // Checked first, so a refusal is always described by its Retry-After. The possible forms are
    // "200 3 2 window" for a counted answer, "429 retry window" for a refused one and "200
    // unlimited" for one without limit headers.
    if (r.status == 429) return "429 retry " + reset(r.Header("retry-after"));
    if (!r.Has("x-ratelimit-limit")) return std::to_string(r.status) + " unlimited";
    return std::to_string(r.status) + " " + r.Header("x-ratelimit-limit") + " " + r.Header("x-ratelimit-remaining") + " " +
           reset(r.Header("x-ratelimit-reset"));
}

config::Config LimitedConfig(const std::string& storage) {
    config::Config cfg = TestConfig();
    cfg.Middleware.Limiter.Enable = true;
    cfg.Middleware.Limiter.Max = 3;
    cfg.Middleware.Limiter.Expiration = 60;
    cfg.Middleware.Limiter.Storage = storage;
    return cfg;
}

}  // namespace

// Instances on one Redis share one count, and answer exactly as one
// instance counting in memory does.
TEST(MiddlewareLimiter, InstancesOnOneRedisShareTheCount) {
    if (!TestRedis::Installed()) GTEST_SKIP() << "no redis-server";
    TestRedis redis;
    // The instances a and b get the same URL and so the same count; the third one, in memory, is
    // the reference both are held to.
    InProcess memory(LimitedConfig("")), a(LimitedConfig(redis.Url(3))), b(LimitedConfig(redis.Url(3)));
    HttpClient m(memory.Port()), ca(a.Port()), cb(b.Port());
    // With a limit of 3 the remaining count runs 2, 1, 0, and the fourth and fifth requests are
    // refused.
    const std::vector<std::string> want{"200 3 2 window", "404 3 1 window", "200 3 0 window", "429 retry window",
                                        "429 retry window"};
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        // The second request goes to a path without a route, which shows that a 404 uses up the
        // count in either store.
        const char* path = i == 1 ? "/missing" : "/ping";
        EXPECT_EQ(Limited(m.Get(path)), want[i]);
        // Even steps go to a, odd ones to b. If each counted alone, b's first request at step 1
        // would report 2 remaining instead of the 1 expected here.
        EXPECT_EQ(Limited((i % 2 ? cb : ca).Get(path)), want[i]);
    }
}

// Without Redis requests pass, unlimited, and each outage writes one error
// entry; when it answers again the count starts over.
TEST(MiddlewareLimiter, AnUnreachableRedisLetsRequestsPassAndIsLoggedOncePerOutage) {
    if (!TestRedis::Installed()) GTEST_SKIP() << "no redis-server";
    TestRedis redis;
    // Set up before the service starts, so that the service's log entries land in the capture.
    OutputCapture capture;
    InProcess svc(LimitedConfig(redis.Url()));
    HttpClient c(svc.Port());
    // Shows that Redis is really counting before the first outage; otherwise the unlimited answers
    // below would prove little.
    EXPECT_EQ(Limited(c.Get("/ping")), "200 3 2 window");
    // Reads the whole captured text again on each call, so the number is a running total: 1 after
    // the first outage, 2 after the second.
    const auto outages = [&] {
        size_t n = 0;
        for (const auto& o : JsonLines(capture.Text()))
            n += o.contains("message") && o.at("message") == "rate limiter store unreachable: requests pass until it answers";
        return n;
    };
    for (int outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE(outage);
        redis.Stop();
        // Six requests are more than the limit of 3, so passing them all shows that nothing is
        // counted, and the check below shows that together they add only one log entry.
        for (int i = 0; i < 6; ++i) EXPECT_EQ(Limited(c.Get("/ping")), "200 unlimited");
        EXPECT_EQ(outages(), static_cast<size_t>(outage));
        redis.Start();  // empty: a new window
        // The limiter may not go back to the store at once, so this keeps asking. Requests sent
        // before it does are unlimited and leave no count; the first one counted reads 2 remaining
        // and ends the wait, which is why the next line can expect exactly 1.
        EXPECT_TRUE(WaitFor([&] { return Limited(c.Get("/ping")) == "200 3 2 window"; }, std::chrono::seconds(5)));
        EXPECT_EQ(Limited(c.Get("/ping")), "200 3 1 window");
    }
    capture.Restore();
}

// A Redis that wants a password: the right one in the storage URL counts; a
// wrong one or none is an outage like any other (requests pass, one error
// entry), and no password is written into any entry, debug ones included.
TEST(MiddlewareLimiter, APasswordInTheStorageUrl) {
    if (!TestRedis::Installed()) GTEST_SKIP() << "no redis-server";
    TestRedis redis({"--requirepass", "limiter-pw"});
    const std::string at = "127.0.0.1:" + std::to_string(redis.Port()) + "/0";
    struct Case {
        std::string url;
        std::string error;  // in the one outage entry; empty: none
    } cases[] = {
        {"redis://:limiter-pw@" + at, ""},
        {"redis://:wrong-pw@" + at, "redis: WRONGPASS"},
        {"redis://" + at, "redis: NOAUTH"},
    };
    // The minimum level is shared by the whole process, so it is kept here and put back after each
    // case; otherwise later tests would log at debug level.
    const config::logger::Level saved = config::logger::MinimumLevel();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.url);
        config::logger::SetMinimumLevel(config::logger::Level::Debug);
        // Each case has its own capture, so entries from one password are not counted for the
        // next.
        OutputCapture capture;
        {
            // The inner scope ends the service before the text is read, so entries written while
            // it shuts down are searched for passwords too.
            InProcess svc(LimitedConfig(k.url));
            HttpClient c(svc.Port());
            // The second request separates the outcomes further: with the right password the count
            // moves from 2 to 1, while the other two URLs stay unlimited.
            EXPECT_EQ(Limited(c.Get("/ping")), k.error.empty() ? "200 3 2 window" : "200 unlimited");
            EXPECT_EQ(Limited(c.Get("/ping")), k.error.empty() ? "200 3 1 window" : "200 unlimited");
        }
        const std::string text = capture.Text();
        capture.Restore();
        config::logger::SetMinimumLevel(saved);
        size_t outages = 0;
        for (const auto& o : JsonLines(text)) {
            if (!o.contains("message") || o.at("message") != "rate limiter store unreachable: requests pass until it answers")
                continue;
            ++outages;
            EXPECT_NE(o.at("error").as_string().find(k.error), std::string::npos) << text;
        }
        // Two requests were sent, yet a refused login may log only one outage; the accepted
        // password may log none.
        EXPECT_EQ(outages, k.error.empty() ? 0u : 1u) << text;
        // Both passwords are looked for in every case, and in the whole text rather than just the
        // outage entry.
        EXPECT_EQ(text.find("limiter-pw"), std::string::npos) << text;
        EXPECT_EQ(text.find("wrong-pw"), std::string::npos) << text;
    }
}

// A store that takes connections and never answers: each command waits
// for `storage-timeout-ms`, and after a failure the limiter leaves it alone
// for `storage-retry-ms` (counted here by the connections it is offered).
TEST(MiddlewareLimiter, TheStoreTimeOutsAreKeys) {
    // Plays the silent store: connections are accepted and kept open, but nothing is ever read
    // from or written to them, so a command can only end by its time-out.
    Listener listener(64);
    std::atomic<int> accepted{0};
    std::vector<int> held;
    // Only this thread touches held until it is joined, so the vector needs no lock; accepted is
    // read by the test meanwhile and is therefore atomic. The loop ends when accept fails, which
    // the Shutdown at the end brings about.
    std::thread acceptor([&] {
        for (int fd; (fd = ::accept(listener.Fd(), nullptr, nullptr)) >= 0; ++accepted) held.push_back(fd);
    });
    const std::string url = "redis://127.0.0.1:" + std::to_string(listener.Port()) + "/0";
    struct Case {
        int64_t timeout_ms, retry_ms;
        int connections;  // after four requests 300 ms apart
    } cases[] = {{1000, 60000, 1}, {100, 60000, 1}, {100, 50, 4}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.timeout_ms) + " " + std::to_string(k.retry_ms));
        config::Config cfg = LimitedConfig(url);
        cfg.Middleware.Limiter.StorageTimeoutMs = k.timeout_ms;
        cfg.Middleware.Limiter.StorageRetryMs = k.retry_ms;
        InProcess svc(cfg);
        HttpClient c(svc.Port());
        // The count starts afresh for each case, after the service is up and before its first
        // request.
        accepted = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Limited(c.Get("/ping")), "200 unlimited");
        // The first request has to sit out the full time-out before it is let through, which shows
        // that the configured value is the one in use.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(k.timeout_ms));
        for (int i = 0; i < 3; ++i) {
            // The gap is longer than the 50 ms pause and far shorter than the 60000 ms one, so the
            // connection count tells the two apart.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(Limited(c.Get("/ping")), "200 unlimited");
        }
        // The result is ignored on purpose: this only gives the accepting thread time to catch up.
        // The exact comparison below decides, and it also fails when there are too many
        // connections.
        WaitFor([&] { return accepted.load() >= k.connections; }, std::chrono::seconds(2));
        EXPECT_EQ(accepted.load(), k.connections);
    }
    // The order matters: the shutdown ends the blocked accept, the join waits for the thread to
    // leave held alone, and only then are the descriptors closed.
    listener.Shutdown();
    acceptor.join();
    for (int fd : held) ::close(fd);
}

TEST(MiddlewareLimiter, DefaultsAndNoHeadersWhenOff) {
    {
        config::Config cfg = TestConfig();
        cfg.Middleware.Limiter.Enable = true;  // Max and Expiration 0: 5 per 60 s
        InProcess svc(cfg);
        HttpClient c(svc.Port());
        // Remaining runs from 4 down to 0 over the five permitted requests, and the sixth, after
        // the loop, is refused.
        for (int i = 0; i < 5; ++i) {
            auto r = c.Get("/ping");
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.Header("x-ratelimit-limit"), "5");
            EXPECT_EQ(r.Header("x-ratelimit-remaining"), std::to_string(4 - i));
        }
        EXPECT_EQ(c.Get("/ping").status, 429);
    }
    InProcess svc(TestConfig());
    HttpClient c(svc.Port());
    // Eight requests would exceed the default limit of 5 if the limiter were active, and the mix
    // of paths covers both served and failed answers.
    for (int i = 0; i < 8; ++i) {
        auto r = c.Get(i % 2 ? "/ping" : "/missing");
        EXPECT_NE(r.status, 429);
        EXPECT_FALSE(r.Has("x-ratelimit-limit"));
        EXPECT_FALSE(r.Has("x-ratelimit-remaining"));
        EXPECT_FALSE(r.Has("x-ratelimit-reset"));
        EXPECT_FALSE(r.Has("retry-after"));
    }
}

// ---------------------------------------------------------------- compression

TEST(MiddlewareCompress, WhatIsCompressedAndWhatIsNot) {
    config::Config cfg = TestConfig();
    cfg.Middleware.Compress.Enable = true;
    OwnApp app(cfg, [](platform::http::App& a) {
        // Makes a handler for one content type, size and optional encoding. The inner lambda
        // captures copies, because it runs for requests long after this setup call has returned.
        auto body = [](std::string type, size_t n, std::string encoding = {}) {
            return [type, n, encoding](Ctx& c) -> Awaitable {
                c.Type(type);
                if (!encoding.empty()) c.Set("Content-Encoding", encoding);
                c.SendString(Filler(n));
                co_return platform::Err{};
            };
        };
        a.Get("/text", body("text/plain; charset=utf-8", 1024));
        a.Get("/json", body("application/json", 1024));
        // This route and the next stand on either side of the size limit: 200 bytes are
        // compressed, 199 are not.
        a.Get("/edge", body("text/html", 200));
        a.Get("/short", body("text/html", 199));
        a.Get("/png", body("image/png", 1024));
        a.Get("/encoded", body("text/plain", 1024, "identity"));
        a.Get("/fail", [](Ctx& c) -> Awaitable {
            c.Type("text/plain");
            // This body is written and then the handler fails, so the answer must hold the error
            // envelope and none of this text.
            c.SendString(Filler(1024));
            co_return platform::MakeError(Filler(400));  // an error answer of 400+ bytes
        });
    });
    HttpClient c(app.Port());
    const Headers all = {{"Accept-Encoding", "gzip, deflate, br"}};
    // One request and the encoding it should get. The rows show br chosen over gzip and gzip over
    // deflate regardless of the order listed, q=0 ruling an encoding out, and short, image,
    // already encoded and error answers left alone.
    struct Case {
        const char* path;
        const char* accept;
        const char* want;  // Content-Encoding, "" for none
    } cases[] = {
        {"/text", "gzip, deflate, br", "br"},
        {"/json", "gzip, br", "br"},
        {"/json", "deflate, gzip", "gzip"},
        {"/json", "deflate", "deflate"},
        {"/json", "br;q=0, deflate", "deflate"},
        {"/json", "", ""},
        {"/json", "identity", ""},
        {"/edge", "gzip", "gzip"},
        {"/short", "gzip, br", ""},
        {"/png", "gzip, br", ""},
        {"/encoded", "gzip, br", "identity"},
        {"/fail", "gzip, br", ""},
        {"/nowhere/" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "br", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.path).substr(0, 20) + " / " + k.accept);
        Headers h;
        // An empty accept string sends no header at all rather than an empty one.
        if (*k.accept) h.emplace_back("Accept-Encoding", k.accept);
        auto r = c.Send("GET", k.path, {}, h);
        EXPECT_EQ(r.Header("content-encoding"), k.want);
        // "identity" was set by the handler itself, so that answer does not count as compressed
        // and must carry no Vary.
        const bool packed = std::string_view(k.want) != "" && std::string_view(k.want) != "identity";
        EXPECT_EQ(r.Header("vary"), packed ? "Accept-Encoding" : "");
        if (std::string_view(k.path) == "/fail") {
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(Message(r), Filler(400));  // the error envelope, as it is
        } else if (std::string_view(k.path).rfind("/nowhere", 0) == 0) {
            EXPECT_EQ(r.status, 404);
            EXPECT_EQ(Message(r).rfind("Cannot GET /nowhere/", 0), 0u);
        } else {
            EXPECT_EQ(r.status, 200);
            // Decoding first lets one comparison cover every successful route; the expected length
            // is 200 for /edge, 199 for /short and 1024 for the rest.
            EXPECT_EQ(Decode(r), Filler(std::string_view(k.path) == "/edge" ? 200 : std::string_view(k.path) == "/short" ? 199 : 1024));
            if (packed) {
                // Proves that the body really shrank and was not just labelled: 1024 repetitive
                // bytes, and even the 200 of /edge, must come out below 200.
                EXPECT_LT(r.body.size(), 200u);
            }
        }
    }
    // HEAD gets the length of what GET would send.
    auto head = c.Send("HEAD", "/text", {}, all);
    auto get = c.Send("GET", "/text", {}, all);
    // Both requests accept the same encodings, and the body is measured as received, so this is
    // the compressed length and not the 1024 bytes of the original.
    EXPECT_EQ(head.Header("content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.Header("content-encoding"), "br");
}

TEST(MiddlewareCompress, LevelMinusOneAndOffLeaveAnswersAlone) {
    // Variant 0 turns compression on with level -1, variant 1 turns it off with an ordinary level.
    // Either setting alone must be enough to leave the answer as it is.
    for (int variant = 0; variant < 2; ++variant) {
        config::Config cfg = TestConfig();
        cfg.Middleware.Compress.Enable = variant == 0;
        cfg.Middleware.Compress.Level = variant == 0 ? -1 : 2;
        cfg.Middleware.Pprof.Enable = true;  // its index page is long enough to compress
        InProcess svc(cfg);
        auto r = HttpClient(svc.Port()).Send("GET", "/debug/pprof/", {}, {{"Accept-Encoding", "gzip, br"}});
        EXPECT_EQ(r.status, 200);
        // Above the 200-byte limit, so the missing encoding comes from the settings and not from
        // the size.
        EXPECT_GT(r.body.size(), 200u);
        EXPECT_FALSE(r.Has("content-encoding"));
        EXPECT_FALSE(r.Has("vary"));
    }
}

TEST(MiddlewareCompress, ListAnswerComesBackBrAndPingNever) {
    REQUIRE_PG();
    config::Config cfg = TestConfig(CreateDatabase());
    cfg.Middleware.Compress.Enable = true;
    // The database has just been created, so the service is started with -migrate before articles
    // are posted to it.
    InProcess svc(cfg, {"-migrate"});
    HttpClient c(svc.Port());
    // Six articles make the list long enough to be worth compressing; the size check after the
    // plain request confirms it.
    for (int i = 0; i < 6; ++i) {
        const std::string body =
            R"({"title":"Article )" + std::to_string(i) + R"(","slug":"article","description":"a description",)"
            R"("html_description":"<p>text</p>","type_id":1,"tags":"news","thumbnail_path":"p","thumbnail_url":"u",)"
            R"("page_url":"/a","created_by_id":1,"share_count":1,"view_count":2,"download_count":3,"status_id":1,)"
            R"("is_publish":true,"published_at":"2024-03-07T10:00:00Z","is_active":true})";
        const auto created = c.Json("POST", "/articles", body);
        ASSERT_EQ(created.status, 200) << created.body;
    }
    const auto plain = c.Get("/articles");
    ASSERT_EQ(plain.status, 200);
    ASSERT_GE(plain.body.size(), 1024u);
    EXPECT_FALSE(plain.Has("content-encoding"));

    const auto br = c.Send("GET", "/articles", {}, {{"Accept-Encoding", "gzip, br"}});
    EXPECT_EQ(br.status, 200);
    EXPECT_EQ(br.Header("content-encoding"), "br");
    EXPECT_EQ(br.Header("vary"), "Accept-Encoding");
    EXPECT_EQ(br.Header("content-type"), "application/json");
    EXPECT_LT(br.body.size(), plain.body.size());
    // The unpacked answer must match the plain one byte for byte, so compression changes nothing
    // but the transfer.
    EXPECT_EQ(Unbrotli(br.body), plain.body);

    const auto ping = c.Send("GET", "/ping", {}, {{"Accept-Encoding", "gzip, br"}});
    EXPECT_EQ(ping.status, 200);
    EXPECT_FALSE(ping.Has("content-encoding"));
    // Six ASCII bytes and a four-byte UTF-8 character make 10 bytes, far below the 200-byte limit,
    // so the answer stays plain even though the client accepts br.
    EXPECT_EQ(ping.body, "Pong! \xF0\x9F\x91\x8B");
}

// ---------------------------------------------------------------- recovery

namespace {
// Handlers that fail in two ways, and one that works, to show that the application still serves
// afterwards. The first sets a header, a type and a body before it throws, so tests can check that
// none of them reaches the client.
void ThrowingRoutes(platform::http::App& a) {
    a.Get("/throw", [](Ctx& c) -> Awaitable {
        c.Set("X-Half-Done", "yes");
        c.Type("text/csv");
        c.SendString("half an answer");
        throw std::runtime_error("handler exploded");
        // Never reached, but the co_return makes the lambda a coroutine. Without it the exception
        // would leave the call itself instead of coming out when the result is awaited.
        co_return platform::Err{};
    });
    a.Get("/throw-int", [](Ctx&) -> Awaitable {
        // An int is not a std::exception and has no message, so it takes a different path through
        // the error handling than the throw above.
        throw 42;
        co_return platform::Err{};
    });
    a.Get("/ok", [](Ctx& c) -> Awaitable {
        c.SendString("fine");
        co_return platform::Err{};
    });
}
}  // namespace

TEST(MiddlewareRecover, AFailureBecomesA500EnvelopeAndServingGoesOn) {
    config::Config cfg = TestConfig();
    cfg.Middleware.Recover.Enable = true;
    cfg.Middleware.Limiter.Enable = true;
    // High enough never to refuse the nine requests below; the limiter is on only so that its
    // headers can be looked for on the failed answers.
    cfg.Middleware.Limiter.Max = 1000;
    OwnApp app(cfg, ThrowingRoutes);
    HttpClient c(app.Port());
    // All rounds use one client, so a failure that damaged the connection or left state behind
    // would show in the requests that follow.
    for (int round = 0; round < 3; ++round) {
        auto r = c.Get("/throw");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.Header("content-type"), "application/json");
        EXPECT_EQ(r.body, R"({"success":false,"code":500,"messages":["handler exploded"]})");
        EXPECT_FALSE(r.Has("x-half-done"));          // nothing of the half-written answer
        EXPECT_TRUE(r.Has("x-ratelimit-remaining"));  // the stages before recovery still add theirs
        EXPECT_FALSE(r.closed);

        auto odd = c.Get("/throw-int");
        EXPECT_EQ(odd.status, 500);
        EXPECT_EQ(odd.Json().at("code").as_int64(), 500);
        // A thrown int carries no text, so the test only asks that the envelope has some message.
        EXPECT_FALSE(Message(odd).empty());

        auto ok = c.Get("/ok");
        EXPECT_EQ(ok.status, 200);
        EXPECT_EQ(ok.body, "fine");
    }
}

TEST(MiddlewareRecover, WithRecoveryOffAFailureStillEndsInAPlain500) {
    config::Config cfg = TestConfig();
    OwnApp app(cfg, ThrowingRoutes);
    HttpClient c(app.Port());
    for (const char* path : {"/throw", "/throw-int"}) {
        auto r = c.Get(path);
        EXPECT_EQ(r.status, 500);
        // Without the recovery stage the client gets a fixed plain text; the exception's own
        // message does not appear.
        EXPECT_EQ(r.body, "Internal Server Error");
        EXPECT_FALSE(r.Has("x-half-done"));
        EXPECT_EQ(c.Get("/ok").body, "fine");
    }
}

// ---------------------------------------------------------------- monitor

TEST(MiddlewareMonitor, OffWithEmptyPathLeavesTheRootTo404) {
    InProcess svc(TestConfig());
    HttpClient c(svc.Port());
    auto r = c.Get("/");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(Message(r), "Cannot GET /");
}

TEST(MiddlewareMonitor, RouteComesBeforeOtherRoutesOnlyWhenOn) {
    for (bool on : {true, false}) {
        config::Config cfg = TestConfig();
        cfg.Middleware.Monitor.Enable = on;
        // Placed on a path the service already answers, so the body tells which route won: the
        // monitor page when it is on, the usual ping answer when it is off.
        cfg.Middleware.Monitor.Path = "/ping";
        InProcess svc(cfg);
        auto r = HttpClient(svc.Port()).Get("/ping");
        EXPECT_EQ(r.status, 200);
        if (on) {
            EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
            EXPECT_NE(r.body.find("<title>Monitor</title>"), std::string::npos);
        } else {
            EXPECT_EQ(r.body, "Pong! \xF0\x9F\x91\x8B");
        }
    }
    config::Config cfg = TestConfig();
    cfg.Middleware.Monitor.Enable = true;  // empty path: the root
    InProcess svc(cfg);
    EXPECT_EQ(HttpClient(svc.Port()).Get("/").Header("content-type"), "text/html; charset=utf-8");
}

TEST(MiddlewareMonitor, JsonFiguresAndMethods) {
    config::Config cfg = TestConfig();
    cfg.Middleware.Monitor.Enable = true;
    cfg.Middleware.Monitor.Path = "/monitor";
    InProcess svc(cfg);
    HttpClient c(svc.Port());

    auto r = c.Send("GET", "/monitor", {}, {{"Accept", "application/json"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "application/json");
    // A copy of the parsed object, which the pid and os references below point into.
    const auto v = r.Json().as_object();
    // The sizes here and below pin the exact set of figures, so an added field fails the test as
    // surely as a missing one.
    ASSERT_EQ(v.size(), 2u);
    const auto& pid = v.at("pid").as_object();
    const auto& os = v.at("os").as_object();
    EXPECT_EQ(pid.size(), 3u);
    EXPECT_EQ(os.size(), 5u);
    // JSON figures may be stored as integers or as floating point; to_number converts either kind,
    // where a direct accessor would insist on one.
    auto number = [](const boost::json::value& x) { return x.to_number<double>(); };
    EXPECT_GE(number(pid.at("cpu")), 0);
    EXPECT_GT(number(pid.at("ram")), 1e6);  // a running service holds more than a megabyte
    EXPECT_GE(number(pid.at("conns")), 0);
    EXPECT_GE(number(os.at("cpu")), 0);
    EXPECT_LE(number(os.at("cpu")), 100);
    EXPECT_GT(number(os.at("total_ram")), number(os.at("ram")));
    EXPECT_GE(number(os.at("ram")), number(pid.at("ram")) / 2);
    EXPECT_GE(number(os.at("load_avg")), 0);
    EXPECT_GE(number(os.at("conns")), 1);  // at least the listening socket

    // The sampler runs: within a few seconds it sees this open connection.
    EXPECT_TRUE(WaitFor(
        [&] {
            auto s = c.Send("GET", "/monitor", {}, {{"Accept", "application/json"}});
            // The first reading above may predate this connection and is only required not to be
            // negative; here the figure has to reach 1.
            return s.status == 200 && s.Json().at("pid").at("conns").to_number<double>() >= 1;
        },
        std::chrono::seconds(8)));

    // "Accept" must be exactly application/json for the JSON answer.
    for (const char* accept : {"application/json, text/plain", "text/html", "*/*"}) {
        auto page = c.Send("GET", "/monitor", {}, {{"Accept", accept}});
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8") << accept;
    }
    auto head = c.Send("HEAD", "/monitor");
    // HEAD is refused like POST, unlike the /text route of the compression test, where HEAD is
    // answered as GET would be.
    EXPECT_EQ(head.status, 405);
    auto post = c.Send("POST", "/monitor", "{}");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(Message(post), "Method Not Allowed");
}

// ---------------------------------------------------------------- the chain

TEST(MiddlewareChain, AllFiveInstalledInOrderWhetherOnOrOff) {
    // Indexed by the flag itself: counts[0] is the run with everything off, counts[1] the one with
    // everything on.
    size_t counts[2] = {};
    for (bool on : {false, true}) {
        config::Config cfg = TestConfig();
        auto& m = cfg.Middleware;
        m.Limiter.Enable = m.Compress.Enable = m.Recover.Enable = m.Pprof.Enable = m.Monitor.Enable = on;
        // Keeps the limiter from refusing the few requests below when it is on.
        m.Limiter.Max = 1000;
        InProcess svc(cfg);
        const std::string table = svc.Service().App().RouteTable(false);
        size_t at = 0;
        for (const char* stage : {"| limiter", "| compress", "| recover", "| pprof", "| monitor"}) {
            // Each search starts where the previous stage was found, so a stage listed too early
            // is missed and the order is checked along with the presence.
            const size_t found = table.find(stage, at);
            ASSERT_NE(found, std::string::npos) << stage << " after " << at << " in\n" << table.substr(0, 2000);
            at = found;
        }
        counts[on] = svc.Service().App().HandlersCount();

        // Everything on, the routes behind the stages answer as before.
        HttpClient c(svc.Port());
        EXPECT_EQ(c.Get("/ping").body, "Pong! \xF0\x9F\x91\x8B");
        auto missing = c.Get("/missing");
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(Message(missing), "Cannot GET /missing");
    }
    // Equal counts mean that a stage switched off still takes its place in the chain, so the
    // switches do not change the number of handlers.
    EXPECT_EQ(counts[0], counts[1]);
}

// The HTTP server and the envelope over a real socket, with the service
// running in-process (no database needed for these answers).
#include "platform/http/app.hpp"
#include "tests/support/support.hpp"
#include "utils/response/response.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace testing_support;

namespace {

// Runs one in-process service for the whole suite and sends it requests over real connections,
// each test opening its own. The service is built from the test configuration with its own name,
// which the tests expect back in the Server header, and a short idle limit. Tests share its state,
// so none may stop it or leave it changed.
class HttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        config::Config cfg = TestConfig();
        cfg.App.Name = "portal-test";
        // Counted in seconds. A test that pauses longer than this between two requests on one
        // connection will find it closed by the server.
        cfg.App.IdleTimeout = 1;
        svc_ = new InProcess(cfg);
    }
    static void TearDownTestSuite() {
        delete svc_;
        svc_ = nullptr;
    }
    uint16_t Port() const { return svc_->Port(); }
    // Static because googletest builds a new fixture object for each test. Owned by the suite:
    // created before the first test, deleted after the last.
    static InProcess* svc_;
};
InProcess* HttpTest::svc_ = nullptr;


}  // namespace

TEST_F(HttpTest, PingAnswersPlainTextAndHeadHasNoBody) {
    HttpClient c(Port());
    auto r = c.Get("/ping");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "Pong! \xF0\x9F\x91\x8B");
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("server"), "portal-test");
    EXPECT_FALSE(r.Header("date").empty());

    auto h = c.Send("HEAD", "/ping");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "");
    // The length a GET would have sent: "Pong! " is 6 bytes and the emoji 4 in UTF-8, so 10.
    EXPECT_EQ(h.Header("content-length"), "10");
    // The same connection still serves: HEAD left no stray body behind.
    EXPECT_EQ(c.Get("/ping").status, 200);
}

TEST_F(HttpTest, UnknownRoutesAndMethodsAnswerInTheEnvelope) {
    HttpClient c(Port());
    // The message is the text before JSON encoding. For a 404 it echoes the path without its query
    // ("/x/y?z=1" gives "/x/y"), HTML-escaped, with percent escapes left as they were sent. A path
    // that exists under another method gives 405 and does not echo the path.
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* message;
    } cases[] = {
        {"GET", "/no-such-path", 404, "Cannot GET /no-such-path"},
        {"GET", "/", 404, "Cannot GET /"},
        {"GET", "/master-statuses", 404, "Cannot GET /master-statuses"},
        {"POST", "/x/y?z=1", 404, "Cannot POST /x/y"},
        {"GET", "/a&b'c\"d", 404, "Cannot GET /a&amp;b&#39;c&#34;d"},
        {"GET", "/%3Cscript%3E", 404, "Cannot GET /%3Cscript%3E"},
        {"DELETE", "/cities", 405, "Method Not Allowed"},
        {"POST", "/ping", 405, "Method Not Allowed"},
        {"GET", "/articles/1/x", 404, "Cannot GET /articles/1/x"},
        {"PATCH", "/articles", 405, "Method Not Allowed"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.target);
        auto r = c.Send(k.method, k.target);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.Header("content-type"), "application/json");
        EXPECT_EQ(r.Header("server"), "portal-test");
        // Compares the whole body, so an extra key such as "data" would fail. The message goes
        // through the JSON encoder because the escaped path may still hold characters that the
        // encoder writes in its own way.
        EXPECT_EQ(r.body, std::string(R"({"success":false,"code":)") + std::to_string(k.status) +
                              R"(,"messages":[)" + platform::json::Encode(std::string(k.message)) + "]}");
    }
}

TEST_F(HttpTest, RoutingIgnoresCaseAndTrailingSlashes) {
    HttpClient c(Port());
    // No database here: reaching the route shows as the database error, not a 404.
    for (const char* target : {"/CITIES/", "/Cities", "/user-roles", "/user-roles/", "/ARTICLES/7"}) {
        auto r = c.Get(target);
        EXPECT_EQ(r.status, 500) << target;
        EXPECT_EQ(Message(r), "failed to connect to the database") << target << " " << r.body;
    }
    // This route needs no database, so here a match shows as a plain 200.
    EXPECT_EQ(c.Get("/PING/").status, 200);
}

TEST_F(HttpTest, OversizedBodiesAndHeadsAreRefused) {
    // Declared too long: refused from the head alone.
    {
        HttpClient c(Port());
        // One byte over the limit: 4,194,305 against 4,194,304. The last block of this test sends
        // exactly the limit, so the two together pin the boundary.
        auto r = c.Send("POST", "/cities", std::string(4 * 1024 * 1024 + 1, 'x'),
                        {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(Message(r), "Request Entity Too Large");
        EXPECT_EQ(r.Header("server"), "portal-test");
    }
    // 10 MB sent chunked: refused once the limit is passed.
    {
        std::string req = "POST /cities HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n";
        const std::string chunk(1 << 20, 'a');
        // Chunk sizes are hexadecimal: 100000 is 1,048,576, the length of the chunk string, and
        // the two must change together. Four chunks reach the limit exactly and the fifth passes
        // it.
        for (int i = 0; i < 10; ++i) req += "100000\r\n" + chunk + "\r\n";
        req += "0\r\n\r\n";
        auto r = ParseResponse(RawExchange(Port(), req));
        EXPECT_EQ(r.status, 413);
    }
    // A head of 64 KB.
    {
        const std::string req = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'h') + "\r\n\r\n";
        auto r = ParseResponse(RawExchange(Port(), req));
        EXPECT_EQ(r.status, 431);
        EXPECT_EQ(Message(r), "Request Header Fields Too Large");
    }
    // A body of exactly the limit is read (and then fails as JSON, not as a size).
    {
        HttpClient c(Port());
        // Spaces are valid JSON whitespace, so the parser runs through all of them and fails only
        // at the end, which shows that the whole body was read.
        auto r = c.Send("POST", "/cities", std::string(4 * 1024 * 1024, ' '), {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(Message(r), "json: unexpected end of JSON input");
    }
    // A new connection, to show that the refusals above did not stop the server from serving
    // others.
    EXPECT_EQ(HttpClient(Port()).Get("/ping").status, 200);
}

TEST_F(HttpTest, MalformedRequestsGetTheirAnswerAndTheServerGoesOn) {
    struct Case {
        // A std::string and not a C string, because one case starts with a NUL byte. That case
        // also passes its length, 8, since otherwise the text would end before its first byte.
        std::string bytes;
        int status;
        // Only a part is compared because the answers have two shapes: the JSON envelope for
        // requests that cannot be parsed, and plain text for an unknown method.
        std::string body_part;
    } cases[] = {
        {"garbage\r\n\r\n", 400, "\"code\":400"},
        {"GET / HTTP/9.9\r\n\r\n", 400, "\"code\":400"},
        {"GET /ping HTTP/1.1\r\nBad Header\r\n\r\n", 400, "\"code\":400"},
        {"GET /ping HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400, "\"code\":400"},
        {"FOO /ping HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Invalid http method"},
        {"PROPFIND /ping HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Invalid http method"},
        {std::string("\x00\x01\x02\xff\r\n\r\n", 8), 400, "\"code\":400"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.bytes.substr(0, 20));
        auto r = ParseResponse(RawExchange(Port(), k.bytes));
        EXPECT_EQ(r.status, k.status);
        EXPECT_NE(r.body.find(k.body_part), std::string::npos) << r.body;
    }
    // The exact body this time: an unknown method is answered with the bare text, without the
    // envelope.
    auto plain = ParseResponse(RawExchange(Port(), "FOO /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(plain.body, "Invalid http method");

    // Cut short, or gone mid-request: nobody to answer, and the next client is served.
    RawExchange(Port(), "GET /ping HTTP/1.1\r\nHost:", std::chrono::milliseconds(100));
    // Promises 100 bytes and sends 4, so the server is left waiting for a body that does not come.
    RawExchange(Port(), "POST /cities HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"a\"", std::chrono::milliseconds(100));
    EXPECT_EQ(HttpClient(Port()).Get("/ping").status, 200);
}

TEST_F(HttpTest, KeepAliveServesManyRequestsOnOneConnection) {
    HttpClient c(Port());
    for (int i = 0; i < 20; ++i) {
        // Even rounds ask for an unknown path, so a 404 must keep the connection open just as a
        // 200 does.
        auto r = c.Get(i % 2 ? "/ping" : "/nope");
        ASSERT_FALSE(r.closed);
    }
    // Pipelined requests are answered in order.
    const std::string two = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string raw = RawExchange(Port(), two);
    const size_t second = raw.find("HTTP/1.1 404");
    // rfind with position 0 matches only at the very start, so this means "begins with". With the
    // 200 at index 0, a 404 found anywhere must come after it.
    EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_NE(second, std::string::npos);
}

TEST_F(HttpTest, IdleConnectionsCloseAfterTheIdleTimeout) {
    const int fd = ConnectTo(Port());
    const std::string req = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    char buf[4096];
    // This read has to take the whole answer: any bytes left over would make the later recv return
    // more than 0.
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    // The idle limit is one second: the server closes the connection.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto t0 = std::chrono::steady_clock::now();
    // 0 means the server closed the connection in order. If it stayed open, the receive timeout
    // would end the call after five seconds with -1.
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
    // Allows three seconds over the idle limit for a slow machine, and stays below the five of the
    // receive timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    ::close(fd);
}

// A request head is bounded by app.read-buffer-size (4,096 bytes unless
// set): a large bearer token with cookies needs it raised.
TEST(HttpHeadLimit, TheReadBufferSizeBoundsTheHead) {
    const auto request = [](size_t cookie) {
        return "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: " + std::string(cookie, 'c') + "\r\n\r\n";
    };
    // The sizes lie on both sides of each limit: 3,072 and 6,144 around the default 4,096, then
    // 6,144 and 20,480 around 16,384. The rest of the head adds less than 100 bytes, so it does
    // not change which side a case falls on.
    struct Case {
        const char* keys;
        size_t cookie;
        int status;
    } cases[] = {
        {"", 3 * 1024, 200},
        {"", 6 * 1024, 431},
        {"read-buffer-size = 16384\n", 6 * 1024, 200},
        {"read-buffer-size = 16384\n", 20 * 1024, 431},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.keys) + std::to_string(k.cookie) + " bytes of cookie");
        // The case's keys come last so that they land in the [app] section. Port 0 lets the system
        // choose a free port, which is read back from the service.
        auto [cfg, err] = config::DecodeConfig(std::string("[app]\nport = \"127.0.0.1:0\"\nproduction = true\n") + k.keys);
        ASSERT_FALSE(err) << err.Text();
        InProcess svc(cfg);
        const HttpResponse r = ParseResponse(RawExchange(svc.Port(), request(k.cookie)));
        EXPECT_EQ(r.status, k.status) << r.body;
    }
}

// Shutdown with a request in progress, on an application of its own.
TEST(HttpShutdown, WaitsForRequestsInProgressAndClosesIdleOnes) {
    platform::http::Settings s;
    s.error_handler = utils::response::ErrorHandler();
    platform::http::App app(s);
    // Waits on a timer and not by sleeping, so the request stays in progress for 700 ms while its
    // worker is free for other connections.
    app.Get("/slow", [](platform::http::Ctx& c) -> boost::asio::awaitable<platform::Err> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(700));
        co_await t.async_wait(boost::asio::use_awaitable);
        c.SendString("done");
        co_return platform::Err{};
    });
    platform::Runtime rt(2);
    ASSERT_FALSE(app.Listen("127.0.0.1:0", rt));
    const uint16_t port = app.Port();

    HttpClient idle(port);
    ASSERT_EQ(idle.Get("/nope").status, 404);  // now idle on a kept-alive connection
    // Half a request head is not a request in progress: it does not hold up the stop.
    const int partial = ConnectTo(port);
    // The 22 bytes end inside the name of a header, so the server has no complete head to act on.
    ASSERT_EQ(::send(partial, "GET /slow HTTP/1.1\r\nHo", 22, 0), 22);

    auto slow = std::async(std::launch::async, [port] { return HttpClient(port).Get("/slow"); });
    // Gives the slow request time to reach its handler. About 500 ms of its 700 are then left when
    // the stop begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    app.Shutdown();
    // Shutdown must block until the slow request ends. The bound is 300 ms and not 500, to leave
    // room for a late start of the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

    const HttpResponse r = slow.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done");
    // The client did not ask for a close: an answer given during the stop ends its connection.
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(ConnectTo(port), -1);  // no longer accepting
    char buf[16];
    EXPECT_EQ(::recv(partial, buf, sizeof buf, 0), 0);  // closed without an answer
    ::close(partial);
    // Comes after Shutdown because the slow handler needs the runtime's workers to resume from its
    // timer and answer.
    rt.Stop();
}

TEST(HttpShutdown, RequestsSentBeforeTheStopAreAnswered) {
    platform::http::Settings s;
    s.error_handler = utils::response::ErrorHandler();
    platform::http::App app(s);
    // Holds the only worker, so that the requests below wait in the kernel:
    // on a kept-alive connection and in the listening socket's queue.
    app.Get("/hold", [](platform::http::Ctx& c) -> boost::asio::awaitable<platform::Err> {
        // Blocks the thread on purpose. An awaited timer would free the worker, and the requests
        // below would be served at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        c.SendString("held");
        co_return platform::Err{};
    });
    app.Get("/hello", [](platform::http::Ctx& c) -> boost::asio::awaitable<platform::Err> {
        c.SendString("hi");
        co_return platform::Err{};
    });
    // One worker only; with a second one nothing would have to wait behind /hold.
    platform::Runtime rt(1);
    ASSERT_FALSE(app.Listen("127.0.0.1:0", rt));
    const uint16_t port = app.Port();

    HttpClient kept(port);
    ASSERT_EQ(kept.Get("/hello").status, 200);
    auto hold = std::async(std::launch::async, [port] { return HttpClient(port).Get("/hold"); });
    // /hold must occupy the worker before the other requests are sent, or they could be answered
    // ahead of the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Uses the client by reference from another thread, so this thread must leave it alone until
    // the result is collected below.
    auto again = std::async(std::launch::async, [&kept] { return kept.Get("/hello"); });
    std::vector<std::future<std::string>> fresh;
    for (int i = 0; i < 3; ++i)
        fresh.push_back(std::async(std::launch::async, [port] {
            // The wait has to outlast what remains of the 800 ms hold, since no answer can come
            // before it ends.
            return RawExchange(port, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", std::chrono::seconds(10));
        }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Called about 400 ms into the hold, while the four /hello requests are sent but not yet read
    // by the server.
    app.Shutdown();

    EXPECT_EQ(hold.get().status, 200);
    const HttpResponse r = again.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hi");
    EXPECT_TRUE(r.closed);
    for (auto& f : fresh) {
        const HttpResponse fr = ParseResponse(f.get());
        EXPECT_EQ(fr.status, 200);
        EXPECT_EQ(fr.body, "hi");
        // These requests did not ask for a close. The header tells their clients not to reuse a
        // connection that the stopping server is about to end.
        EXPECT_EQ(fr.Header("Connection"), "close");
    }
    rt.Stop();
}

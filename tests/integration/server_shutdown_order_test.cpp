// Faults the sanitizer builds found in the server's stop, kept as tests that
// also fail (or crash under AddressSanitizer) in a plain build.
#include "platform/http/app.hpp"
#include "tests/support/support.hpp"
#include "utils/response/response.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

using namespace testing_support;

namespace {

platform::http::Settings Plain() {
    platform::http::Settings s;
    s.error_handler = utils::response::ErrorHandler;
    return s;
}

}  // namespace

// Shutdown used to post the closing of the listening sockets and return at
// once when no connection was open: the port still took connections for a
// moment, and a runtime stopped and destroyed right after left the sockets
// open on contexts that were gone (a use after free when the application was
// destroyed next).
TEST(ServerShutdownOrder, NoConnectionIsAcceptedOnceShutdownReturns) {
    for (int round = 0; round < 20; ++round) {
        auto app = std::make_unique<platform::http::App>(Plain());
        auto rt = std::make_unique<platform::Runtime>(2);
        ASSERT_FALSE(app->Listen("127.0.0.1:0", *rt));
        const uint16_t port = app->Port();
        ASSERT_EQ(HttpClient(port).Get("/nope").status, 404);

        app->Shutdown();
        const int fd = ConnectTo(port);
        EXPECT_EQ(fd, -1) << "round " << round << ": a connection was accepted after Shutdown returned";
        if (fd >= 0) ::close(fd);

        rt.reset();   // the workers and their contexts go first,
        app.reset();  // then the application and its server
    }
}

// A start hook that ran out of time went on running on its own thread while
// the service around it was destroyed: the database connection it was still
// waiting for then reported into freed memory.
TEST(ServiceHooks, AStartHookThatRanOutOfTimeIsWaitedForBeforeTheServiceGoes) {
    // A database that accepts connections and never answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    const config::Config cfg =
        TestConfig("host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) + " user=x dbname=x sslmode=disable");

    auto svc = std::make_unique<config::webserver::Service>(cfg, config::logger::Log(),
                                                            std::vector<std::string>{"-migrate", "-seed"});
    const platform::Err e = svc->RunStart(std::chrono::seconds(1));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "context deadline exceeded");
    EXPECT_TRUE(svc->HooksRunning());
    // The database fails a moment after the service began to go: the hook
    // then carries on, and must find the service still there.
    std::thread fail([silent] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(silent);
    });
    svc.reset();
    fail.join();
}

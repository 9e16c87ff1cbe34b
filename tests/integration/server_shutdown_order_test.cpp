// Faults the sanitizer builds found in the server's stop, kept as tests that
// also fail (or crash under AddressSanitizer) in a plain build.
#include "platform/http/app.hpp"
#include "tests/support/support.hpp"
#include "utils/response/response.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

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

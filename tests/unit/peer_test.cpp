// What the clients of a peer share: the back-off of their connects and the
// check that a connect reached itself; and where a database connect goes, as
// its log entries name it.
#include "platform/core/peer.hpp"
#include "platform/pg/target.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using Clock = platform::Backoff::Clock;

}  // namespace

// Each failure in a row doubles the wait, from the first up to the most,
// drawn up to half as long again (within the most); failures while the wait
// runs count once; a success starts again from the first. Equal ends make a
// fixed wait.
TEST(Backoff, DoublesWithJitterUpToItsMostAndStartsAgainAfterASuccess) {
    struct Case {
        Clock::duration first, most;
        std::vector<Clock::duration> steps;  // the wait after each failure in a row, before jitter
    } cases[] = {
        {50ms, 5s, {50ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5s, 5s}},
        {1s, 1s, {1s, 1s, 1s}},
        {300ms, 100ms, {300ms, 300ms}},  // the most is never below the first
    };
    for (const auto& k : cases) {
        platform::Backoff b(k.first, k.most);
        for (int round = 0; round < 2; ++round) {
            auto now = Clock::now();
            EXPECT_FALSE(b.Waiting(now));
            for (size_t i = 0; i < k.steps.size(); ++i) {
                SCOPED_TRACE(i);
                b.Failed(now);
                b.Failed(now + 1ms);  // under way together with the first: no further step
                const auto wait = b.RetryAt() - now;
                const auto most = std::max(k.first, k.most);
                EXPECT_GE(wait, k.steps[i]);
                EXPECT_LE(wait, std::min<Clock::duration>(most, k.steps[i] + k.steps[i] / 2));
                EXPECT_TRUE(b.Waiting(now + k.steps[i] - 1ms));
                now = b.RetryAt();
                EXPECT_FALSE(b.Waiting(now));
            }
            EXPECT_EQ(b.Failures(), k.steps.size());
            b.Succeeded();
            EXPECT_EQ(b.Failures(), 0u);
        }
    }
}

// A connect from a port to itself on loopback (which the kernel completes:
// TCP's simultaneous open) is told from a connect to a listener.
TEST(Peer, AConnectThatReachedItselfIsTold) {
    const int self = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(self, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(self, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(self, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(::connect(self, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_TRUE(platform::ConnectedToItself(self));
    platform::DropAtOnce(self);
    ::close(self);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof at;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_FALSE(platform::ConnectedToItself(client));
    EXPECT_FALSE(platform::ConnectedToItself(listener));  // not connected
    ::close(client);
    ::close(listener);
}

// Where a connect goes, as the log names it: addresses (resolved or given)
// and socket directories as they are; a name that did not resolve, and a
// port that is not a number, never, for either may be a piece of a password.
TEST(Peer, WhereADatabaseConnectGoesShowsNoUnresolvedName) {
    using platform::pg::Target;
    const auto where = [](const std::string& dsn, std::vector<Target::Host> resolved) {
        auto [target, err] = platform::pg::ParseTarget(dsn);
        EXPECT_FALSE(err) << err.Text();
        return platform::pg::Where(*target, resolved.empty() ? target->hosts : resolved);
    };
    EXPECT_EQ(where("host=127.0.0.1 port=5433", {}), "127.0.0.1:5433");
    EXPECT_EQ(where("host=db.example port=5433", {}), "…:5433");
    EXPECT_EQ(where("host=db.example", {{"db.example", "10.0.0.7", ""}}), "10.0.0.7:5432");
    EXPECT_EQ(where("host=a,b port=1,2", {{"a", "10.0.0.1", "1"}, {"b", "::1", "2"}}), "10.0.0.1:1, [::1]:2");
    EXPECT_EQ(where("host=/run/postgresql port=5432", {}), "/run/postgresql:5432");
    EXPECT_EQ(where("postgresql://u:pa@ss@host/db", {}), "…:5432");
    EXPECT_EQ(where("host=127.0.0.1 port=pw5432", {}), "127.0.0.1:…");
}

// The HTTP/1.1 server on Beast behind Server: one acceptor per worker
// (SO_REUSEPORT), one coroutine per connection, keep-alive with an idle
// time-out, a read deadline for each request's head and body, a write
// deadline that an answer's client must take bytes within, and a graceful
// shutdown that closes idle connections, gives requests still arriving a
// short grace and waits for requests in progress.
//
// Its parts live in their own files: listening and accepting in server.cpp,
// a connection's requests read and answered in session.cpp, the stop in
// shutdown.cpp. Internal to the server.
#pragma once

#include "platform/core/error.hpp"
#include "platform/core/runtime.hpp"
#include "platform/http/app.hpp"
#include "platform/http/connection.hpp"
#include "platform/http/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http::detail {

// A time-out setting in seconds as a duration (zero: no limit).
inline std::chrono::seconds TimeLimit(int64_t seconds) {
    return std::chrono::seconds(std::clamp<int64_t>(seconds, 0, 1LL << 31));
}

class BeastServer final : public Server {
public:
    BeastServer(App& app, Runtime& rt) : app_(app), rt_(rt) {}

    Err Listen(std::string_view address) override;
    uint16_t Port() const override { return port_; }
    std::string Address() const override { return address_; }
    void Shutdown() override;

private:
    // Listening.
    Err Bind(tcp::endpoint& ep);
    asio::awaitable<void> Accept(Worker& w);
    // Serves an accepted connection; it counts as open from here on.
    void Serve(Worker& w, tcp::socket sock);
    // A connection's end: the last one while stopping wakes Shutdown.
    void Closed();

    // One connection: requests read, handled and answered one after the other.
    asio::awaitable<void> Session(Worker& w, std::shared_ptr<Connection> conn);

    // The stop: runs `f` on each worker's own thread and waits until it has
    // run there.
    void OnEveryWorker(const std::function<void(Worker&)>& f);

    App& app_;
    Runtime& rt_;
    std::vector<std::unique_ptr<Worker>> workers_;
    uint16_t port_ = 0;
    std::string address_;
    std::atomic<bool> stopping_{false};
    std::mutex closed_lock_;
    std::condition_variable closed_;
};

}  // namespace platform::http::detail

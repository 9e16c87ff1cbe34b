// The stop: no more connections accepted, idle ones closed, requests still
// arriving given a grace, answers nobody takes given up, and a wait until
// every connection has closed.
#include "platform/http/beast_server.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace platform::http::detail {

namespace {

// Once the server stops, an answer whose client has taken no bytes for this
// long is given up, so that a client that never reads cannot hold up the stop.
constexpr auto kStalledWrite = std::chrono::seconds(3);
// Once the server stops, a request still arriving after this long is given
// up, so that a client that sends slowly cannot hold up the stop.
constexpr auto kReadingGrace = std::chrono::seconds(2);

// What the stop closes besides idle connections.
struct StopSweep {
    bool stalled_answers = false;    // answers whose client has taken no bytes for kStalledWrite
    bool arriving_requests = false;  // requests still being received
};

// Closes a worker's idle connections, and those `sweep` names. A connection
// waiting for a request whose bytes have already arrived is read and
// answered first.
void CloseIdle(Worker& w, StopSweep sweep) {
    boost::system::error_code ec;
    const auto now = Clock::now();
    for (Connection* c : w.connections) {
        if (c->phase == Phase::Idle && c->sock.available(ec) == 0) c->Drop();
        if (sweep.stalled_answers && c->phase == Phase::Writing && now - c->progress > kStalledWrite) c->Drop();
        if (sweep.arriving_requests && (c->phase == Phase::Head || c->phase == Phase::Body)) c->Drop();
    }
}

}  // namespace

void BeastServer::OnEveryWorker(const std::function<void(Worker&)>& f) {
    for (size_t i = 0; i < workers_.size(); ++i) rt_.RunOn(i, [&] { f(*workers_[i]); });
}

void BeastServer::Closed() {
    // Counted by Serve.
    if (app_.OpenConnections().fetch_sub(1, std::memory_order_acq_rel) == 1 && stopping_) {
        std::lock_guard<std::mutex> hold(closed_lock_);
        closed_.notify_all();
    }
}

void BeastServer::Shutdown() {
    stopping_ = true;
    // Once this returns no connection is accepted any more, and no work posted
    // here is left to run on a worker after the server is gone.
    OnEveryWorker([this](Worker& w) {
        // Connections the kernel has completed carry requests their clients
        // consider sent: take them before the listening socket goes.
        boost::system::error_code ec;
        w.acceptor->non_blocking(true, ec);
        while (!ec) {
            tcp::socket sock(*w.io);
            w.acceptor->accept(sock, ec);
            if (!ec) Serve(w, std::move(sock));
        }
        w.acceptor->close(ec);
        CloseIdle(w, {});
    });
    // Requests in progress finish and their connections close after
    // answering (the last one to close wakes this). Meanwhile answers nobody
    // takes, and requests still arriving after the grace, are given up.
    const auto grace_ends = Clock::now() + kReadingGrace;
    std::unique_lock<std::mutex> hold(closed_lock_);
    const auto all_closed = [this] { return app_.OpenConnections().load(std::memory_order_acquire) == 0; };
    while (!closed_.wait_for(hold, std::chrono::milliseconds(100), all_closed)) {
        hold.unlock();
        const bool grace_over = Clock::now() >= grace_ends;
        OnEveryWorker([grace_over](Worker& w) {
            CloseIdle(w, {.stalled_answers = true, .arriving_requests = grace_over});
        });
        hold.lock();
    }
}

}  // namespace platform::http::detail

// One accepted connection as the server sees it: its socket, what it is doing
// and the deadline that bounds it; and a worker's list of its connections.
// Internal to the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <list>
#include <memory>

namespace platform::http {
namespace asio = boost::asio;
}  // namespace platform::http

namespace platform::http::detail {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

// What a connection is doing. The stop closes idle connections at once,
// gives those still receiving a request a short grace, and waits for the rest.
enum class Phase { Idle, Head, Body, Handling, Writing, Closing };

// One accepted connection. Its session and its deadline timer share it: the
// timer's handler holds the connection, never the session's frame, and acts
// on the deadline the connection has when it runs.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket s, Clock::duration write_limit)
        : sock(std::move(s)), timer(sock.get_executor()), write_limit(write_limit) {}

    // Starts a phase; `limit` bounds it (zero: no limit).
    void Enter(Phase p, Clock::duration limit) {
        phase = p;
        expired = false;
        Deadline(limit);
    }

    // From now on the connection has `limit` (zero: no limit) for what it waits for.
    void Deadline(Clock::duration limit) {
        deadline = limit > Clock::duration::zero() ? Clock::now() + limit : kNever;
        if (deadline < armed) Arm(deadline);
    }

    // Whether the deadline has passed.
    bool Expired() const { return expired; }

    // Its close resets the connection: what the kernel still holds for the
    // client is thrown away rather than kept for a client that does not read.
    void Abort() {
        boost::system::error_code ignore;
        sock.set_option(asio::socket_base::linger(true, 0), ignore);
    }

    // Ends whatever the connection waits for; its session then closes it.
    void Drop() {
        dropped = true;
        boost::system::error_code ignore;
        sock.cancel(ignore);
    }

    tcp::socket sock;
    asio::steady_timer timer;
    const Clock::duration write_limit;  // for the client to take some bytes of an answer; zero: no limit
    Phase phase = Phase::Idle;
    bool dropped = false;             // the stop gave up on it
    Clock::time_point progress;       // when an answer's last bytes left
    std::list<Connection*>::iterator registered;

private:
    // One wait at a time. A nearer deadline cancels the wait (its handler
    // sees operation_aborted); a later one leaves it, and the handler moves on.
    void Arm(Clock::time_point at) {
        armed = at;
        timer.expires_at(at);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->OnTimer();
        });
    }

    void OnTimer() {
        armed = kNever;
        if (deadline == kNever) return;
        if (Clock::now() < deadline) return Arm(deadline);
        // The read or write in progress ends; one that already completed finds the flag.
        expired = true;
        boost::system::error_code ignore;
        sock.cancel(ignore);
    }

    Clock::time_point deadline = kNever;
    Clock::time_point armed = kNever;
    bool expired = false;
};

// A worker thread's share of the server: its acceptor and its connections,
// touched only on its own thread.
struct Worker {
    asio::io_context* io = nullptr;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::list<Connection*> connections;
};

}  // namespace platform::http::detail

// One accepted connection as the server sees it: its socket, what it is doing
// and the deadline that bounds it; and a worker's list of its connections.
// Internal to the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>

namespace platform::http {
namespace asio = boost::asio;
}  // namespace platform::http

namespace platform::http::detail {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

// How fast the client of an answer must take it: at least `bytes` in every
// `window` that the answer's sends wait for it (the time the rest of the
// answer takes to be made is not the client's); zero bytes: no minimum. The
// bytes counted are those the client has acknowledged, not those the
// kernel has taken into its buffers, which may hold megabytes.
struct Pace {
    uint64_t bytes = 0;
    Clock::duration window{};
};

// What a connection is doing. The stop closes idle connections at once,
// gives those still receiving a request a short grace, and waits for the rest.
enum class Phase { Idle, Head, Body, Handling, Writing, Closing };

// One accepted connection. Its session and its deadline timer share it: the
// timer's handler holds the connection, never the session's frame, and acts
// on the deadline the connection has when it runs.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket s, Clock::duration write_limit, Pace pace = {})
        : sock(std::move(s)), timer(sock.get_executor()), write_limit(write_limit), pace(pace) {}

    // Starts a phase; `limit` bounds it (zero: no limit).
    void Enter(Phase p, Clock::duration limit) {
        phase = p;
        expired = false;
        Deadline(limit);
    }

    // From now on the connection has `limit` (zero: no limit) for what it waits for.
    void Deadline(Clock::duration limit) {
        deadline = limit > Clock::duration::zero() ? Clock::now() + limit : kNever;
        Rearm();
    }

    // Whether the deadline has passed.
    bool Expired() const { return expired; }

    // Its close resets the connection: what the kernel still holds for the
    // client is thrown away rather than kept for a client that does not read.
    void Abort() {
        boost::system::error_code ignore;
        sock.set_option(asio::socket_base::linger(true, 0), ignore);
    }

    // An answer begins: its client's pace is judged afresh.
    void Answering() {
        Enter(Phase::Writing, {});
        progress = Clock::now();
        written = 0;
        waited = {};
        if (pace.bytes > 0) acked_at = Acked();
    }
    // A send of the answer begins to wait for the client: it has the write
    // limit, and what is left of the pace's window.
    void Sending() {
        send_began = Clock::now();
        if (pace.bytes > 0) pace_due = send_began + (pace.window - waited);
        Deadline(write_limit);
    }
    // The send took `n` bytes into the kernel's buffers; false when the
    // client has fallen behind its pace meanwhile.
    bool Sent(size_t n) {
        const auto now = Clock::now();
        written += n;
        if (n > 0) progress = now;
        waited += now - send_began;
        pace_due = kNever;
        return pace.bytes == 0 || waited < pace.window || KeptPace(now);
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
    const Pace pace;                    // for the client to take an answer at all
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

    void Rearm() {
        const auto due = std::min(deadline, pace_due);
        if (due < armed) Arm(due);
    }

    void OnTimer() {
        armed = kNever;
        const auto now = Clock::now();
        const bool behind = pace_due <= now && !KeptPace(now);
        if (!behind && now < deadline) {
            if (std::min(deadline, pace_due) != kNever) Arm(std::min(deadline, pace_due));
            return;
        }
        // The read or write in progress ends; one that already completed finds the flag.
        expired = true;
        boost::system::error_code ignore;
        sock.cancel(ignore);
    }

    // The bytes of the answer the client has acknowledged (those the
    // kernel still holds for it, of an earlier answer too, count against it).
    int64_t Acked() {
        int queued = 0;
        if (::ioctl(sock.native_handle(), SIOCOUTQ, &queued) != 0) queued = 0;
        return static_cast<int64_t>(written) - queued;
    }
    // At the end of a pace's window: whether the client took enough in it;
    // if so the next window begins.
    bool KeptPace(Clock::time_point now) {
        const int64_t acked = Acked();
        if (acked - acked_at < static_cast<int64_t>(pace.bytes)) return false;
        acked_at = acked;
        waited = {};
        send_began = now;
        if (pace_due != kNever) pace_due = now + pace.window;
        return true;
    }

    Clock::time_point deadline = kNever;
    Clock::time_point pace_due = kNever;  // while a send waits: the end of the pace's window
    Clock::time_point armed = kNever;
    // The answer's bytes the kernel took; the time sends waited for the
    // client in the pace's window, since when the one under way waits, and
    // the bytes the client had acknowledged when the window began.
    uint64_t written = 0;
    Clock::duration waited{};
    Clock::time_point send_began;
    int64_t acked_at = 0;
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

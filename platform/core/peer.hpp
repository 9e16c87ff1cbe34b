// What the clients of a peer (the database, Redis) build a connection from:
// its connect, made once for everyone who waits for it, the back-off of its
// connects after a failure, the check that a connect did not reach itself,
// and its one timer, the deadline of the oldest thing it waits for. Each
// connection belongs to one worker (PerWorker, runtime.hpp) and is used only
// there.
#pragma once

#include "platform/core/error.hpp"
#include "platform/core/event.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

namespace platform {

// Where a connection is, and its connect. The first who needs the
// connection begins an attempt; everyone who needs it meanwhile waits for
// the same one and learns the same outcome. The generation changes whenever
// a link to the peer comes up or goes, so that what was started for an
// earlier link (a read loop, a write, a timer's handler) can tell that it
// belongs to the past and stand down.
class ConnectGate {
public:
    enum class State { Closed, Connecting, Ready };
    using Clock = std::chrono::steady_clock;

    struct Attempt {
        Attempt(boost::asio::io_context& io, Clock::duration timeout) : due(start + timeout), done(io) {}
        const Clock::time_point start = Clock::now();
        const Clock::time_point due;  // when it is given up
        Event done;
        Err err;
    };

    State state() const { return state_; }
    uint64_t Generation() const { return generation_; }
    // The attempt under way (or the last one).
    const std::shared_ptr<Attempt>& attempt() const { return attempt_; }

    // Begins an attempt (the connection is closed); the caller then runs it.
    const std::shared_ptr<Attempt>& Begin(boost::asio::io_context& io, Clock::duration timeout) {
        state_ = State::Connecting;
        attempt_ = std::make_shared<Attempt>(io, timeout);
        return attempt_;
    }
    // Whether `a` is the attempt under way: one that was given up (its
    // deadline, a close) finds it is not, and leaves touching nothing.
    bool Current(const std::shared_ptr<Attempt>& a) const { return a == attempt_ && state_ == State::Connecting; }

    // A link to the peer is up (the attempt may still have steps to go): its generation.
    uint64_t LinkUp() { return ++generation_; }
    // Ends attempt `a` with `err` and wakes whoever waits for it; the
    // connection is then ready, or closed, if `a` was still under way.
    void End(const std::shared_ptr<Attempt>& a, Err err) {
        if (Current(a)) {
            if (err) {
                Closed();
            } else {
                state_ = State::Ready;
            }
        }
        a->err = std::move(err);
        a->done.Set();
    }
    // The link went, or the attempt was given up: the next who needs the
    // connection connects again.
    void Closed() {
        ++generation_;
        state_ = State::Closed;
    }

    // Ready: nothing to wait for. Else waits for the attempt last begun (the
    // caller begins one when the connection is closed; it may have ended
    // already, when its first steps failed at once): its outcome.
    boost::asio::awaitable<Err> Wait() {
        if (state_ == State::Ready) co_return Err{};
        if (!attempt_) co_return MakeError("not connected");
        auto a = attempt_;  // held: a later attempt may replace it meanwhile
        co_await a->done.Wait();
        co_return a->err;
    }

private:
    State state_ = State::Closed;
    std::shared_ptr<Attempt> attempt_;
    uint64_t generation_ = 0;
};

// When a peer that could not be reached is tried again. After a failed
// connect nobody connects for a while: `first`, doubled with every failure in
// a row up to `most`, and drawn up to half as long again at random (never past
// `most`), so that the workers that lost the peer together come back apart.
// Meanwhile whoever needs the peer fails at once. A connect that succeeds
// starts again from `first`. With `first` equal to `most` the wait is always
// that long.
class Backoff {
public:
    using Clock = std::chrono::steady_clock;

    Backoff(Clock::duration first, Clock::duration most)
        : first_(std::max(first, Clock::duration(1))), most_(std::max(first_, most)), rng_(std::random_device{}()) {}

    // Whether connecting still waits (until RetryAt).
    bool Waiting(Clock::time_point now = Clock::now()) const { return now < retry_at_; }
    Clock::time_point RetryAt() const { return retry_at_; }
    // Failures in a row.
    uint32_t Failures() const { return failures_; }

    // A connect failed. Connects under way together fail together and count
    // once: a failure while the wait is running changes nothing.
    void Failed(Clock::time_point now = Clock::now()) {
        if (Waiting(now)) return;
        Clock::duration step = first_;
        for (uint32_t i = 0; i < failures_ && step < most_; ++i) step *= 2;
        step = std::min(step, most_);
        ++failures_;
        const double extra = std::uniform_real_distribution<double>(0, 0.5)(rng_);
        const auto jitter = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, Clock::period>(
            static_cast<double>(step.count()) * extra));
        retry_at_ = now + std::min(most_, step + jitter);
    }
    void Succeeded() {
        failures_ = 0;
        retry_at_ = {};
    }

private:
    const Clock::duration first_, most_;
    Clock::time_point retry_at_{};
    uint32_t failures_ = 0;
    std::minstd_rand rng_;
};

// Whether a connected TCP socket reached itself: a connect from a port the
// system picked to a local port equal to it, where nobody listens, can be
// its own peer (TCP's simultaneous open). It then reads back what it sends,
// and holds the port the peer should listen on. Two calls, made once a
// connect is through.
inline bool ConnectedToItself(int fd) {
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return false;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return false;
    if (local.ss_family != peer.ss_family) return false;
    if (local.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(local);
        const auto& b = reinterpret_cast<const sockaddr_in&>(peer);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (local.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& b = reinterpret_cast<const sockaddr_in6&>(peer);
        return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
    }
    return false;
}

// Lets go of a socket that reached itself at once: its close resets it, so
// that it leaves nothing holding the port (a normal close would keep it in
// TIME_WAIT for a minute).
inline void DropAtOnce(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// A connection's one timer. Asked for several times, it waits for the
// earliest (it moves only to an earlier time), then runs the check it was
// last given, which decides from the state it finds: a wait that completed
// just before a change of state does no harm. The check holds what it needs
// (the connection that owns this timer, so the timer too).
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(boost::asio::io_context& io) : timer_(io) {}

    template <class Check>
    void Arm(Clock::time_point due, Check check) {
        if (armed_ && timer_.expiry() <= due) return;
        timer_.expires_at(due);  // a wait pending ends as cancelled
        armed_ = true;
        timer_.async_wait([this, check = std::move(check)](boost::system::error_code ec) mutable {
            if (ec == boost::asio::error::operation_aborted) return;  // moved, or cancelled
            armed_ = false;
            check();
        });
    }
    void Cancel() {
        timer_.cancel();
        armed_ = false;
    }

private:
    boost::asio::steady_timer timer_;
    bool armed_ = false;
};

}  // namespace platform

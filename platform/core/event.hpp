// Signals a coroutine of one worker can wait for: Event once, Signal again
// and again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

class Event {
public:
    explicit Event(boost::asio::io_context& io) : timer_(io, boost::asio::steady_timer::time_point::max()) {}
    void Set() {
        set_ = true;
        timer_.cancel();
    }
    bool IsSet() const { return set_; }
    boost::asio::awaitable<void> Wait() {
        while (!set_) {
            boost::system::error_code ec;
            co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
    }

private:
    boost::asio::steady_timer timer_;
    bool set_ = false;
};

// Wakes the one coroutine that waits for it, or the next one to wait when
// none does yet; notifications in between count as one.
class Signal {
public:
    explicit Signal(boost::asio::io_context& io) : timer_(io, boost::asio::steady_timer::time_point::max()) {}
    void Notify() {
        pending_ = true;
        timer_.cancel();
    }
    boost::asio::awaitable<void> Wait() {
        while (!pending_) {
            boost::system::error_code ec;
            co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
        pending_ = false;
    }

private:
    boost::asio::steady_timer timer_;
    bool pending_ = false;
};

}  // namespace platform

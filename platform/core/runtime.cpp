#include "platform/core/runtime.hpp"

#include "platform/core/processors.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <future>

namespace platform {

namespace {
thread_local int tls_worker = -1;
thread_local Runtime* tls_runtime = nullptr;

// A thread for long work: below the workers, so that the scheduler gives
// them the processors first; it runs `context` until it has no more work.
std::thread LowPriority(boost::asio::io_context& context) {
    return std::thread([&context] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
        while (true) {
            try {
                context.run();
                return;
            } catch (const std::exception&) {
            }
        }
    });
}
}

Runtime::Runtime(size_t threads) {
    if (threads == 0) threads = UsableProcessors().count;
    for (size_t i = 0; i < threads; ++i) {
        // Every socket and timer is used only by the thread of its own context;
        // other threads only post work to it, so the reactor needs no locks.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
        guards_.emplace_back(contexts_.back()->get_executor());
    }
    background_guard_.emplace(background_.get_executor());
    for (size_t i = 0; i < threads; ++i) background_threads_.push_back(LowPriority(background_));
    for (size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this, i] {
            tls_worker = static_cast<int>(i);
            tls_runtime = this;
            auto& io = *contexts_[i];
            while (true) {
                try {
                    io.run();
                    return;
                } catch (const std::exception&) {
                    // A handler that escaped its own error handling: keep the worker alive.
                }
            }
        });
    }
}

Runtime::~Runtime() { Stop(); }

WorkQueue::WorkQueue(size_t threads, size_t queue) : most_(std::max<size_t>(threads, 1) + queue) {
    guard_.emplace(context_.get_executor());
    for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) threads_.push_back(LowPriority(context_));
}

WorkQueue::~WorkQueue() {
    guard_.reset();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void Runtime::Stop() {
    for (auto& g : guards_) g.reset();
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    // Work still running in the background finishes and hands its result
    // to a stopped worker, whose context drops it when it goes.
    background_guard_.reset();
    for (auto& t : background_threads_)
        if (t.joinable()) t.join();
    background_threads_.clear();
}

bool Runtime::RunOn(size_t i, const std::function<void()>& f) {
    auto& io = Context(i);
    if (io.get_executor().running_in_this_thread()) {
        f();
        return true;
    }
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    boost::asio::post(io, [f, ran] {
        f();
        ran->set_value();
    });
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (io.stopped()) return false;
    }
    return true;
}

int Runtime::CurrentWorker() { return tls_worker; }
Runtime* Runtime::Current() { return tls_runtime; }

}  // namespace platform

#include "platform/core/runtime.hpp"

#include <algorithm>
#include <exception>

namespace platform {

namespace {
thread_local int tls_worker = -1;
}

Runtime::Runtime(size_t threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    for (size_t i = 0; i < threads; ++i) {
        // Every socket and timer is used only by the thread of its own context;
        // other threads only post work to it, so the reactor needs no locks.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
        guards_.emplace_back(contexts_.back()->get_executor());
    }
    for (size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this, i] {
            tls_worker = static_cast<int>(i);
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

void Runtime::Stop() {
    for (auto& g : guards_) g.reset();
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

int Runtime::CurrentWorker() { return tls_worker; }

}  // namespace platform

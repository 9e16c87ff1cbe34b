// Worker threads, each running its own io_context.
//
// The HTTP server and the database pool share these workers: every
// connection, and every database connection a request uses, lives on one
// worker, so nothing on the request path needs a lock.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <thread>
#include <vector>

namespace platform {

class Runtime {
public:
    // threads == 0: one per processor the process may use (UsableProcessors).
    explicit Runtime(size_t threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    size_t Size() const { return contexts_.size(); }
    boost::asio::io_context& Context(size_t i) { return *contexts_[i]; }

    // Stops every context and joins the threads, the background ones last.
    void Stop();

    // Runs `f` on worker `i` and waits until it has run (at once when called
    // on that worker): how another thread opens, closes or looks at what
    // belongs to a worker. A worker that has stopped runs nothing; its work
    // goes with its context: false.
    bool RunOn(size_t i, const std::function<void()>& f);

    // Index of the worker running the calling thread, or -1 elsewhere.
    static int CurrentWorker();
    // The runtime whose worker runs the calling thread, or null.
    static Runtime* Current();

    // Where long computations run (compression of large answers): threads
    // of lower priority than the workers, one per worker, so that such work
    // never holds up the connections and statements of a worker.
    boost::asio::io_context& Background() { return background_; }

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    boost::asio::io_context background_;
    std::optional<Guard> background_guard_;
    std::vector<std::thread> background_threads_;
};

// One T per worker of a runtime, each used only on its own worker: what a
// client keeps per worker (its connections), found by the worker that runs
// the caller, so that nothing of it needs a lock.
template <class T>
class PerWorker {
public:
    // `make(i, context)` makes worker i's.
    template <class Make>
    PerWorker(Runtime& runtime, Make make) : runtime_(runtime) {
        slots_.reserve(runtime.Size());
        for (size_t i = 0; i < runtime.Size(); ++i) slots_.push_back(make(i, runtime.Context(i)));
    }

    // The calling worker's; null when the caller is no worker of this runtime.
    T* Here() {
        const int w = Runtime::CurrentWorker();
        return w >= 0 && Runtime::Current() == &runtime_ ? &slots_[static_cast<size_t>(w)] : nullptr;
    }
    size_t Size() const { return slots_.size(); }
    T& operator[](size_t i) { return slots_[i]; }
    Runtime& runtime() const { return runtime_; }

private:
    Runtime& runtime_;
    std::vector<T> slots_;
};

// Runs `f` on the background threads of the runtime whose worker calls it
// and resumes the caller on that worker with the result; outside a worker,
// runs it at once. `f` must own what it uses: the caller may be destroyed
// (with its worker's context, at stop) while `f` runs.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Offload(F f) {
    using R = std::invoke_result_t<F&>;
    Runtime* rt = Runtime::Current();
    if (!rt) co_return f();
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        [rt](auto handler, F work) {
            boost::asio::post(rt->Background(), [h = std::move(handler), work = std::move(work)]() mutable {
                R result = work();
                auto ex = boost::asio::get_associated_executor(h);
                boost::asio::post(ex, [h = std::move(h), result = std::move(result)]() mutable { std::move(h)(std::move(result)); });
            });
        },
        boost::asio::use_awaitable, std::move(f));
}

}  // namespace platform

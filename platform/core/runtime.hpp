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

#include <atomic>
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

// Runs `f` on the threads of `context` and resumes the caller on its own
// executor with the result. `f` must own what it uses: the caller may be
// destroyed (with its worker's context, at stop) while `f` runs.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunIn(boost::asio::io_context& context, F f) {
    using R = std::invoke_result_t<F&>;
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        [&context](auto handler, F work) {
            boost::asio::post(context, [h = std::move(handler), work = std::move(work)]() mutable {
                R result = work();
                auto ex = boost::asio::get_associated_executor(h);
                boost::asio::post(ex, [h = std::move(h), result = std::move(result)]() mutable { std::move(h)(std::move(result)); });
            });
        },
        boost::asio::use_awaitable, std::move(f));
}

// Runs `f` on the background threads of the runtime whose worker calls it
// (RunIn); outside a worker, runs it at once.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Offload(F f) {
    Runtime* rt = Runtime::Current();
    if (!rt) co_return f();
    co_return co_await RunIn(rt->Background(), std::move(f));
}

// Threads of their own for one kind of long work, with a bounded queue: at
// most `threads` jobs run at once and `queue` more wait; a job past that is
// refused at once, so a burst costs answers, not memory or latency for all.
class WorkQueue {
public:
    WorkQueue(size_t threads, size_t queue);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Runs `f` on the queue's threads (RunIn); nullopt, without running it,
    // when the queue is full.
    template <class F>
    boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> TryRun(F f) {
        if (jobs_.fetch_add(1) >= most_) {
            jobs_.fetch_sub(1);
            co_return std::nullopt;
        }
        struct Done {
            std::atomic<size_t>& jobs;
            ~Done() { jobs.fetch_sub(1); }
        } done{jobs_};
        co_return co_await RunIn(context_, std::move(f));
    }
    // Jobs running or waiting.
    size_t Jobs() const { return jobs_.load(); }

private:
    boost::asio::io_context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
    std::atomic<size_t> jobs_{0};
    size_t most_;
};

}  // namespace platform

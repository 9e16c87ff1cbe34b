// Worker threads, each running its own io_context.
//
// The HTTP server and the database pool share these workers: every
// connection, and every database connection a request uses, lives on one
// worker, so nothing on the request path needs a lock.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace platform {

class Runtime {
public:
    // threads == 0: one per logical processor.
    explicit Runtime(size_t threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    size_t Size() const { return contexts_.size(); }
    boost::asio::io_context& Context(size_t i) { return *contexts_[i]; }

    // Stops every context and joins the threads.
    void Stop();

    // Index of the worker running the calling thread, or -1 elsewhere.
    static int CurrentWorker();

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
};

}  // namespace platform

// Child processes that serve in the parent's place: each runs this program
// again with the same arguments, standard output and standard error, and a
// marker variable added to its environment. The children bind the listening
// address themselves (SO_REUSEPORT) and end when the parent ends.
#pragma once

#include "platform/core/error.hpp"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class Prefork {
public:
    Prefork() = default;
    ~Prefork();
    Prefork(const Prefork&) = delete;
    Prefork& operator=(const Prefork&) = delete;

    // Starts `count` children running /proc/self/exe with `args` (without the
    // program name; `program` becomes their argv[0]) and `marker`=1 in their
    // environment. When a child ends before Stop, the others are asked to stop
    // (SIGTERM), and once all have ended `on_end` is called, on a thread of
    // the prefork's own, with the first child's exit as an error. Returns an
    // error when a child cannot be started (none is left running then).
    Err Start(const std::string& program, const std::vector<std::string>& args, const std::string& marker,
              size_t count, std::function<void(const Err&)> on_end);

    // Asks every child to stop (SIGTERM), waits up to `limit` for them, kills
    // what is left (SIGKILL) and reaps it. Safe to call more than once.
    void Stop(std::chrono::milliseconds limit);

    // The children still running.
    std::vector<pid_t> Children() const;

private:
    Err ForkChildren(char* const* argv, char* const* envp, size_t count);
    void ReapAll();
    void Watch(std::function<void(const Err&)> on_end);
    void SignalAll(int sig);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<pid_t> live_;
    bool stopping_ = false;
    bool started_ = false;
    std::thread watcher_;
};

// "exit status 3", "signal: Killed": how a child's wait status reads.
std::string DescribeExit(int wait_status);

}  // namespace platform

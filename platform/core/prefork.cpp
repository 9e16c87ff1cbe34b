#include "platform/core/prefork.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <memory>

extern char** environ;

namespace platform {

std::string DescribeExit(int st) {
    if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
    if (WIFSIGNALED(st)) {
        const char* name = strsignal(WTERMSIG(st));
        return std::string("signal: ") + (name ? name : std::to_string(WTERMSIG(st)).c_str());
    }
    return "wait status " + std::to_string(st);
}

Prefork::~Prefork() { Stop(std::chrono::seconds(5)); }

Err Prefork::Start(const std::string& program, const std::vector<std::string>& args, const std::string& marker,
                   size_t count, std::function<void(const Err&)> on_end) {
    {
        std::lock_guard lock(mu_);
        if (started_) return MakeError("prefork: already started");
        started_ = true;
    }
    // Everything the children need is built before the first fork: between
    // fork and exec only async-signal-safe calls are allowed.
    std::vector<std::string> arg_store{program};
    arg_store.insert(arg_store.end(), args.begin(), args.end());
    std::vector<std::string> env_store;
    const std::string marker_prefix = marker + "=";
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, marker_prefix.c_str(), marker_prefix.size()) != 0) env_store.emplace_back(*e);
    env_store.push_back(marker_prefix + "1");
    auto to_ptrs = [](std::vector<std::string>& v) {
        std::vector<char*> p;
        for (auto& s : v) p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    };

    auto started = std::make_shared<std::promise<Err>>();
    auto result = started->get_future();
    // The children are forked by the watcher thread, which lives until they
    // are all reaped: the parent-death signal fires when the thread that
    // forked a child ends, not only when the process does.
    watcher_ = std::thread([this, count, arg_store = std::move(arg_store), env_store = std::move(env_store), to_ptrs,
                            started, on_end = std::move(on_end)]() mutable {
        auto argv = to_ptrs(arg_store);
        auto envp = to_ptrs(env_store);
        const pid_t parent = ::getpid();
        Err err;
        for (size_t i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGTERM);
                if (::getppid() != parent) ::_exit(1);  // the parent ended before the line above
                ::syscall(SYS_close_range, 3u, ~0u, 0u);
                ::execve("/proc/self/exe", argv.data(), envp.data());
                ::_exit(127);
            }
            if (pid < 0) {
                err = MakeError(std::string("prefork: fork: ") + std::strerror(errno));
                break;
            }
            std::lock_guard lock(mu_);
            live_.push_back(pid);
        }
        if (err) {
            SignalAll(SIGKILL);
            started->set_value(err);
            while (!Children().empty()) {
                int st = 0;
                const pid_t pid = ::waitpid(-1, &st, 0);
                if (pid < 0 && errno != EINTR) break;
                std::lock_guard lock(mu_);
                std::erase(live_, pid);
            }
            return;
        }
        started->set_value({});
        Watch(std::move(on_end));
    });
    Err e = result.get();
    if (e) {
        watcher_.join();
        std::lock_guard lock(mu_);
        live_.clear();
    }
    return e;
}

void Prefork::Watch(std::function<void(const Err&)> on_end) {
    Err first;  // the exit of the first child that ended on its own
    while (true) {
        int st = 0;
        const pid_t pid = ::waitpid(-1, &st, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;  // no children left
        }
        std::unique_lock lock(mu_);
        if (std::find(live_.begin(), live_.end(), pid) == live_.end()) continue;
        std::erase(live_, pid);
        if (!stopping_ && !first) {
            first = MakeError("child process " + std::to_string(pid) + " ended: " + DescribeExit(st));
            for (pid_t p : live_) ::kill(p, SIGTERM);
        }
        const bool done = live_.empty();
        lock.unlock();
        cv_.notify_all();
        if (done) break;
    }
    if (first && on_end) on_end(first);
}

void Prefork::SignalAll(int sig) {
    std::lock_guard lock(mu_);
    for (pid_t p : live_) ::kill(p, sig);
}

std::vector<pid_t> Prefork::Children() const {
    std::lock_guard lock(mu_);
    return live_;
}

void Prefork::Stop(std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(mu_);
        stopping_ = true;
        for (pid_t p : live_) ::kill(p, SIGTERM);
        if (!cv_.wait_for(lock, limit, [&] { return live_.empty(); })) {
            for (pid_t p : live_) ::kill(p, SIGKILL);
        }
    }
    if (watcher_.joinable()) watcher_.join();
}

}  // namespace platform

/*
 * Forks and execs the children from one watcher thread, which lives on until they are reaped.
 * Start blocks on a promise that the watcher fulfils when the forks have succeeded or one has
 * failed; after success the watcher stays in Watch. live_, under mu_, lists the children not yet
 * reaped, and stopping_ tells Watch whether an end was asked for. Stop signals the listed
 * children, waits on cv_, which Watch notifies after a removal, and joins the watcher.
 */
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

namespace {

// A child's argument and environment vectors, built before the first fork:
// between fork and exec only async-signal-safe calls are allowed.
struct ChildImage {
    std::vector<std::string> args, env;
    std::vector<char*> argv, envp;

    ChildImage(const std::string& program, const std::vector<std::string>& rest, const std::string& marker) : args{program} {
        args.insert(args.end(), rest.begin(), rest.end());
        const std::string marker_prefix = marker + "=";
        // An inherited marker is left out so that the child finds it once, set to 1. The '='
        // belongs to the compared prefix: for the marker X, X=0 is dropped and XY=0 stays.
        for (char** e = environ; e && *e; ++e)
            if (std::strncmp(*e, marker_prefix.c_str(), marker_prefix.size()) != 0) env.emplace_back(*e);
        env.push_back(marker_prefix + "1");
    }

    // Called on the thread that forks, once the strings no longer move.
    void Point() {
        argv = Pointers(args);
        envp = Pointers(env);
    }

    static std::vector<char*> Pointers(std::vector<std::string>& strings) {
        std::vector<char*> p;
        for (auto& s : strings) p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    }
};

}  // namespace

Err Prefork::Start(const std::string& program, const std::vector<std::string>& args, const std::string& marker,
                   size_t count, std::function<void(const Err&)> on_end) {
    {
        std::lock_guard lock(mu_);
        // started_ stays set after a failed start and after Stop, so one object makes one attempt.
        if (started_) return MakeError("prefork: already started");
        started_ = true;
    }
    auto started = std::make_shared<std::promise<Err>>();
    auto result = started->get_future();
    // The children are forked by the watcher thread, which lives until they
    // are all reaped: the parent-death signal fires when the thread that
    // forked a child ends, not only when the process does.
    watcher_ = std::thread([this, count, image = ChildImage(program, args, marker), started,
                            on_end = std::move(on_end)]() mutable {
        image.Point();
        Err err = ForkChildren(image.argv.data(), image.envp.data(), count);
        if (err) {
            SignalAll(SIGKILL);
            started->set_value(err);
            ReapAll();
            return;
        }
        // Only the forks are known to have worked here. A failed exec shows later, as a child with
        // exit status 127 reaped by Watch.
        started->set_value({});
        Watch(std::move(on_end));
    });
    Err e = result.get();
    // The watcher reaps after it has reported the error, so this join is what keeps Start from
    // returning before the killed children are gone.
    if (e) {
        watcher_.join();
        std::lock_guard lock(mu_);
        live_.clear();
    }
    return e;
}

Err Prefork::ForkChildren(char* const* argv, char* const* envp, size_t count) {
    const pid_t parent = ::getpid();
    for (size_t i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        // The child leaves through _exit, since exit would run the parent's exit handlers and
        // flush its copied buffers a second time.
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);  // the parent ended before the line above
            ::syscall(SYS_close_range, 3u, ~0u, 0u);
            ::execve("/proc/self/exe", argv, envp);
            ::_exit(127);
        }
        if (pid < 0) return MakeError(std::string("prefork: fork: ") + std::strerror(errno));
        std::lock_guard lock(mu_);
        live_.push_back(pid);
    }
    return {};
}

void Prefork::ReapAll() {
    while (!Children().empty()) {
        int st = 0;
        const pid_t pid = ::waitpid(-1, &st, 0);
        if (pid < 0 && errno != EINTR) break;
        std::lock_guard lock(mu_);
        std::erase(live_, pid);
    }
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
        // An end counts as unasked until Stop is called, even with exit status 0. With three
        // children, if one exits, the other two get SIGTERM here; their ends find first already
        // set and leave it alone.
        if (!stopping_ && !first) {
            first = MakeError("child process " + std::to_string(pid) + " ended: " + DescribeExit(st));
            for (pid_t p : live_) ::kill(p, SIGTERM);
        }
        const bool done = live_.empty();
        lock.unlock();
        cv_.notify_all();
        if (done) break;
    }
    // Runs on the watcher thread with mu_ released; Stop joins this thread and so waits for the
    // callback to return.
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
        // The wait releases mu_, which Watch needs to remove reaped children. With no children the
        // condition holds at once.
        if (!cv_.wait_for(lock, limit, [&] { return live_.empty(); })) {
            for (pid_t p : live_) ::kill(p, SIGKILL);
        }
    }
    if (watcher_.joinable()) watcher_.join();
}

}  // namespace platform

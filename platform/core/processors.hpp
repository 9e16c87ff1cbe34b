// How many processors this process may use: the ones its CPU affinity
// allows, fewer when its cgroup's CPU quota (cpu.max, or cpu.cfs_quota_us
// under cgroup v1) grants less time than that, as current language runtimes
// count them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

struct Processors {
    size_t count = 1;
    std::string reason;  // what decided the count, for the start-up line
};

Processors UsableProcessors();

// The CPU time the cgroup of this process may use, in processors (a quota of
// 150000 µs per 100000 µs is 1.5): the smallest quota of its cgroup and of
// the cgroups above it up to the mount's root; nullopt without a quota.
// `root` stands for "/" (tests point it at a folder holding proc/self/cgroup,
// proc/self/mountinfo and the cgroup files below the mount points named there).
std::optional<double> CgroupCpuLimit(const std::string& root = "/");

}  // namespace platform

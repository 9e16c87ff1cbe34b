#include "platform/core/processors.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <filesystem>
#include <map>

using platform::CgroupCpuLimit;

namespace {

// A folder standing for "/": the process's cgroup and mount tables and the
// cgroup files below the mount points they name.
std::string Root(const std::map<std::string, std::string>& files) {
    const std::string root = testing_support::TempDir("cgroup");
    for (const auto& [path, text] : files) {
        std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
        testing_support::WriteFile(root + path, text);
    }
    return root;
}

const std::string kV2Mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string kV2Part = "30 25 0:26 /docker/c1 /sys/fs/cgroup ro - cgroup2 cgroup rw\n";

}  // namespace

TEST(Processors, TheCgroupsCpuQuotaReadFromItsFiles) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::optional<double> limit;
    } cases[] = {
        {"cgroup v2: the process's own cgroup",
         {{"/proc/self/cgroup", "0::/box\n"}, {"/proc/self/mountinfo", kV2Mount},
          {"/sys/fs/cgroup/box/cpu.max", "200000 100000\n"}, {"/sys/fs/cgroup/cpu.max", "max 100000\n"}},
         2.0},
        {"cgroup v2: the least quota of the cgroups above",
         {{"/proc/self/cgroup", "0::/a/b\n"}, {"/proc/self/mountinfo", kV2Mount},
          {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "50000 100000\n"}},
         0.5},
        {"cgroup v2: no quota anywhere",
         {{"/proc/self/cgroup", "0::/a\n"}, {"/proc/self/mountinfo", kV2Mount}, {"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
         std::nullopt},
        {"a container's namespace: its cgroup is the mount's root",
         {{"/proc/self/cgroup", "0::/\n"}, {"/proc/self/mountinfo", kV2Mount}, {"/sys/fs/cgroup/cpu.max", "150000 100000\n"}},
         1.5},
        {"a mount of part of the hierarchy: the path is read below its root",
         {{"/proc/self/cgroup", "0::/docker/c1\n"}, {"/proc/self/mountinfo", kV2Part},
          {"/sys/fs/cgroup/cpu.max", "300000 100000\n"}},
         3.0},
        {"a cgroup outside the mounted part is not read",
         {{"/proc/self/cgroup", "0::/docker/c10\n"}, {"/proc/self/mountinfo", kV2Part},
          {"/sys/fs/cgroup/cpu.max", "300000 100000\n"}},
         std::nullopt},
        {"cgroup v1: the cpu hierarchy's quota and period",
         {{"/proc/self/cgroup", "4:memory:/m\n3:cpu,cpuacct:/job\n0::/\n"},
          {"/proc/self/mountinfo", "40 36 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
                                   "41 36 0:37 / /sys/fs/cgroup/cpu,cpuacct rw shared:9 - cgroup cgroup rw,cpu,cpuacct\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         2.5},
        {"cgroup v1: cpuset alone is no cpu hierarchy",
         {{"/proc/self/cgroup", "3:cpuset:/job\n"},
          {"/proc/self/mountinfo", "41 36 0:37 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"},
          {"/sys/fs/cgroup/cpuset/job/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpuset/job/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"files that do not read",
         {{"/proc/self/cgroup", "0::/a\n"}, {"/proc/self/mountinfo", kV2Mount}, {"/sys/fs/cgroup/a/cpu.max", "lots 0\n"}},
         std::nullopt},
        {"no cgroup files at all", {}, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(CgroupCpuLimit(Root(k.files)), k.limit);
    }
}

TEST(Processors, TheUsableCountIsAtMostTheAffinitysAndSaysWhy) {
    const platform::Processors p = platform::UsableProcessors();
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_GE(p.count, 1u);
    EXPECT_LE(p.count, static_cast<size_t>(CPU_COUNT(&set)));
    EXPECT_FALSE(p.reason.empty());
}

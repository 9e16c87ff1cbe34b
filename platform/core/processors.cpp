/*
 * Works out a processor count from the CPU affinity mask and lowers it when a cgroup quota,
 * rounded up to whole processors, is smaller. The quota search matches this process's lines in
 * /proc/self/cgroup against the mounts in /proc/self/mountinfo to find its cgroup folders, then
 * reads the quota of each folder and of its parents up to the mount. A file that cannot be read
 * comes back empty, fails to parse and counts as no quota. Nothing is cached, so a call reads the
 * files again.
 */
#include "platform/core/processors.hpp"

#include "platform/core/procfs.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <string_view>
#include <vector>

namespace platform {

namespace {

// The pieces are views into `s`, whose text must outlive them. Empty pieces are kept: "a,,b" gives
// three, and an empty `s` gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (size_t i = 0;;) {
        const size_t j = s.find(sep, i);
        out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) return out;
        i = j + 1;
    }
}

// The whole text must be one number, apart from trailing spaces and newlines: "100000\n" parses,
// while "max", "12x", an empty text or an overflow gives nullopt.
std::optional<int64_t> Integer(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    int64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::string Read(const std::string& path) { return ReadProcFile(path.c_str()); }

// One hierarchy the process belongs to: the folder of its cgroup there and
// the folder the hierarchy is mounted at.
struct Hierarchy {
    // `folder` starts with `mount`; the climb in CgroupCpuLimit compares their lengths to know
    // when to stop.
    std::string folder, mount;
    bool v2 = false;
};

// The quota of one cgroup folder, in processors.
std::optional<double> Quota(const Hierarchy& h) {
    if (h.v2) {
        // "max 100000" or "<quota> <period>"
        const std::string text = Read(h.folder + "/cpu.max");
        // `text` is a named variable because the fields point into it. "150000 100000\n" gives two
        // fields and a quota of 1.5.
        const auto fields = Split(std::string_view(text).substr(0, text.find('\n')), ' ');
        if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
        const auto quota = Integer(fields[0]), period = Integer(fields[1]);
        if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
        return static_cast<double>(*quota) / static_cast<double>(*period);
    }
    const auto quota = Integer(Read(h.folder + "/cpu.cfs_quota_us"));
    const auto period = Integer(Read(h.folder + "/cpu.cfs_period_us"));
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;  // -1: none
    return static_cast<double>(*quota) / static_cast<double>(*period);
}

// The hierarchies holding the cpu controller: cgroup v2's, and v1's cpu one.
std::vector<Hierarchy> CpuHierarchies(const std::string& root) {
    std::string v2_path, v1_path;
    bool have_v2 = false, have_v1 = false;
    std::istringstream groups(Read(root + "/proc/self/cgroup"));
    for (std::string line; std::getline(groups, line);) {
        // id:controllers:path
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string_view controllers = std::string_view(line).substr(a + 1, b - a - 1);
        // The v2 line has id 0 and no controllers, as in "0::/a". For v1, whole names are
        // compared, so "cpu,cpuacct" matches and "cpuset" does not.
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            v2_path = line.substr(b + 1), have_v2 = true;
        } else {
            const auto names = Split(controllers, ',');
            if (std::find(names.begin(), names.end(), "cpu") != names.end()) v1_path = line.substr(b + 1), have_v1 = true;
        }
    }
    std::vector<Hierarchy> out;
    std::istringstream mounts(Read(root + "/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        const auto fields = Split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        // Without a "-" field the distance is 0 and the line is skipped, so the indexing below
        // stays in range.
        if (fields.size() < 5 || fields.end() - dash < 4) continue;
        const std::string_view type = dash[1], mount_root = fields[3], point = fields[4];
        const bool v2 = type == "cgroup2";
        if (v2 ? !have_v2 : !(have_v1 && type == "cgroup")) continue;
        const auto options = Split(dash[3], ',');
        if (!v2 && std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
        const std::string& path = v2 ? v2_path : v1_path;
        // The cgroup as seen from the mount: below its root, or not ours to read.
        std::string_view rel = path;
        if (mount_root != "/") {
            // The match must end at a path boundary: mount root "/a" takes "/a/b", leaving "/b",
            // but not "/ab".
            if (!rel.starts_with(mount_root) || (rel.size() > mount_root.size() && rel[mount_root.size()] != '/')) continue;
            rel.remove_prefix(mount_root.size());
        }
        std::string mount = root + std::string(point);
        out.push_back(Hierarchy{mount + std::string(rel == "/" ? std::string_view() : rel), mount, v2});
    }
    return out;
}

}  // namespace

std::optional<double> CgroupCpuLimit(const std::string& root) {
    std::optional<double> least;
    for (Hierarchy h : CpuHierarchies(root)) {
        // The cgroup itself, then each one above it, up to the mount point.
        while (true) {
            if (const auto q = Quota(h); q && (!least || *q < *least)) least = q;
            if (h.folder.size() <= h.mount.size()) break;
            // Drops the last path component: with mount "/m", "/m/a/b" becomes "/m/a", then "/m",
            // which is read last.
            h.folder.erase(h.folder.rfind('/'));
        }
    }
    return least;
}

Processors UsableProcessors() {
    const long online = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    size_t allowed = static_cast<size_t>(online);
    cpu_set_t set;
    CPU_ZERO(&set);
    // If the call fails, the online count stands.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) allowed = std::max(1, CPU_COUNT(&set));
    Processors p{allowed, allowed < static_cast<size_t>(online)
                              ? "CPU affinity: " + std::to_string(allowed) + " of " + std::to_string(online) + " processors"
                              : std::to_string(online) + " processors"};
    if (const auto limit = CgroupCpuLimit()) {
        // Part of a processor counts as a whole one: 1.5 gives 2, and 0.5 gives 1.
        const auto granted = static_cast<size_t>(std::max(1.0, std::ceil(*limit)));
        if (granted < p.count) {
            std::ostringstream why;
            why << "cgroup CPU quota: " << *limit << " processors (" << p.reason << ")";
            p = Processors{granted, why.str()};
        }
    }
    return p;
}

}  // namespace platform

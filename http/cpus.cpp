#include "http/cpus.hpp"

#include "http/fd.hpp"

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

namespace {

// /proc/self/mountinfo of a host with many containers runs to a few hundred KiB; a file larger
// than this is not what it claims to be.
constexpr std::size_t maxFileBytes = std::size_t{4} << 20;

std::optional<std::string> readFile(const std::string &path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
            if (text.size() > maxFileBytes) {
                return std::nullopt;
            }
        } else if (n == 0) {
            return text;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

bool contains(const std::vector<std::string_view> &words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// The whole text as one decimal number, a line end aside.
std::optional<std::int64_t> parseNumber(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// `quota` microseconds of CPU time in every `period` as whole CPUs, rounded up; 0 for no quota.
std::int64_t wholeCpus(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
    if (!quota || !period || *quota <= 0 || *period <= 0) {
        return 0;
    }
    return *quota / *period + (*quota % *period != 0 ? 1 : 0);
}

// cgroup v2: "max 100000" is no quota, "150000 100000" is 1.5 CPUs.
std::int64_t unifiedQuota(const std::string &dir) {
    const std::optional<std::string> text = readFile(dir + "/cpu.max");
    if (!text) {
        return 0;
    }
    std::string_view line = *text;
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    const std::vector<std::string_view> fields = split(line, ' ');
    if (fields.size() != 2 || fields[0] == "max") {
        return 0;
    }
    return wholeCpus(parseNumber(fields[0]), parseNumber(fields[1]));
}

// cgroup v1's cpu controller: a quota of -1 is none.
std::int64_t cfsQuota(const std::string &dir) {
    const std::optional<std::string> quota = readFile(dir + "/cpu.cfs_quota_us");
    const std::optional<std::string> period = readFile(dir + "/cpu.cfs_period_us");
    if (!quota || !period) {
        return 0;
    }
    return wholeCpus(parseNumber(*quota), parseNumber(*period));
}

// mountinfo writes a space, tab, newline or backslash in a path as a backslash and three octal
// digits.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto isOctal = [&](std::size_t at) {
            return at < text.size() && text[at] >= '0' && text[at] <= '7';
        };
        if (text[i] == '\\' && isOctal(i + 1) && isOctal(i + 2) && isOctal(i + 3)) {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                     (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct Mount {
    std::string root;  // the cgroup shown at the mount point
    std::string point; // where it is mounted
};

// The cgroup mounts of one hierarchy: cgroup2, or the v1 hierarchy holding the cpu controller.
std::vector<Mount> cgroupMounts(std::string_view mountinfo, bool unified) {
    std::vector<Mount> mounts;
    for (const std::string_view line : split(mountinfo, '\n')) {
        // "36 27 0:32 / /sys/fs/cgroup/cpu rw,relatime shared:9 - cgroup cgroup rw,cpu": the
        // optional fields before the "-" vary in number.
        const std::vector<std::string_view> fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (dash - fields.begin() < 6 || fields.end() - dash < 4) {
            continue;
        }
        const std::string_view type = dash[1];
        const bool fits =
            unified ? type == "cgroup2" : type == "cgroup" && contains(split(dash[3], ','), "cpu");
        if (fits) {
            mounts.push_back({unescape(fields[3]), unescape(fields[4])});
        }
    }
    return mounts;
}

bool hasDotSegment(std::string_view path) {
    for (const std::string_view segment : split(path, '/')) {
        if (segment == "." || segment == "..") {
            return true;
        }
    }
    return false;
}

// The smallest quota from `path` up to the root of the mount that shows it. A path outside every
// mount, or one that climbs out of the cgroup namespace's root ("/../.."), is not followed.
std::int64_t hierarchyQuota(const std::string &prefix, std::string_view mountinfo, bool unified,
                            std::string_view path) {
    if (path.empty() || path[0] != '/' || hasDotSegment(path)) {
        return 0;
    }
    for (const Mount &mount : cgroupMounts(mountinfo, unified)) {
        std::string_view base = mount.root;
        if (base == "/") {
            base = "";
        }
        if (path.substr(0, base.size()) != base ||
            (path.size() > base.size() && path[base.size()] != '/')) {
            continue;
        }
        std::string_view below = path.substr(base.size());
        if (below == "/") {
            below = "";
        }
        std::int64_t smallest = 0;
        for (;;) {
            const std::string dir = prefix + mount.point + std::string(below);
            const std::int64_t cpus = unified ? unifiedQuota(dir) : cfsQuota(dir);
            if (cpus > 0 && (smallest == 0 || cpus < smallest)) {
                smallest = cpus;
            }
            if (below.empty()) {
                return smallest;
            }
            const std::size_t slash = below.rfind('/');
            below = below.substr(0, slash == std::string_view::npos ? 0 : slash);
        }
    }
    return 0;
}

} // namespace

std::vector<int> allowedCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

int quotaCpus(const std::string &root) {
    std::string prefix = root;
    while (!prefix.empty() && prefix.back() == '/') {
        prefix.pop_back();
    }
    const std::optional<std::string> cgroups = readFile(prefix + "/proc/self/cgroup");
    const std::optional<std::string> mountinfo = readFile(prefix + "/proc/self/mountinfo");
    if (!cgroups || !mountinfo) {
        return 0;
    }
    std::int64_t smallest = 0;
    // One line per hierarchy, "hierarchy-ID:controllers:path": "0::/a/b" for cgroup v2,
    // "4:cpu,cpuacct:/a/b" for v1.
    for (const std::string_view line : split(*cgroups, '\n')) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first == std::string_view::npos ? 0 : first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const bool unified = id == "0" && controllers.empty();
        if (!unified && !contains(split(controllers, ','), "cpu")) {
            continue;
        }
        const std::int64_t cpus =
            hierarchyQuota(prefix, *mountinfo, unified, line.substr(second + 1));
        if (cpus > 0 && (smallest == 0 || cpus < smallest)) {
            smallest = cpus;
        }
    }
    return static_cast<int>(std::min<std::int64_t>(smallest, INT_MAX));
}

std::vector<int> workerCpus(const std::vector<int> &allowed, int quota) {
    if (allowed.empty()) {
        return {-1}; // the mask is unknown: one worker, not pinned
    }
    if (quota <= 0 || static_cast<std::size_t>(quota) >= allowed.size()) {
        return allowed;
    }
    // Under a quota smaller than the mask the workers are left to the scheduler: pinning them to
    // the first CPUs of the mask gained nothing, and with a process busy on the CPU a worker was
    // pinned to, the pinned worker stayed there, its latency and rate far worse
    // (bench/run --only quota). The CPUs of a mask under a quota are usually shared with others,
    // and every such process would pile onto the same first CPUs.
    return std::vector<int>(static_cast<std::size_t>(quota), -1);
}

std::vector<int> workerCpus() {
    return workerCpus(allowedCpus(), quotaCpus());
}

} // namespace http

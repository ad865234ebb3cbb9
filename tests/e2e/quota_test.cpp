// The server started inside a real cgroup with a CPU quota: as many workers as the quota allows,
// rounded up, and no more than the CPUs it may run on.

#include "harness.hpp"
#include "http/cpus.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

using namespace e2e;

namespace {

constexpr long periodUs = 100000;

std::string readText(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// An empty string when the write went through, else why not.
std::string writeText(const std::string &path, const std::string &text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return path + ": " + std::strerror(errno);
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int error = errno;
    ::close(fd);
    return n == static_cast<ssize_t>(text.size()) ? "" : path + ": " + std::strerror(error);
}

std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        out.push_back(word);
    }
    return out;
}

std::vector<std::string> items(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        out.push_back(item);
    }
    return out;
}

bool has(const std::vector<std::string> &list, const std::string &word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Where this process's cgroup sits in the hierarchy with the cpu controller: cgroup v2 where the
// controller is enabled for its children, else v1's cpu controller.
struct Hierarchy {
    std::string dir;
    bool unified = false;
};

std::optional<Hierarchy> cpuHierarchy() {
    struct Mount {
        bool unified;
        std::string root, point;
    };
    std::vector<Mount> mounts;
    std::istringstream mountinfo(readText("/proc/self/mountinfo"));
    for (std::string line; std::getline(mountinfo, line);) {
        const std::vector<std::string> fields = words(line);
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (dash - fields.begin() < 6 || fields.end() - dash < 4) {
            continue;
        }
        if (dash[1] == "cgroup2" || (dash[1] == "cgroup" && has(items(dash[3]), "cpu"))) {
            mounts.push_back({dash[1] == "cgroup2", fields[3], fields[4]});
        }
    }
    std::vector<Hierarchy> found;
    std::istringstream cgroups(readText("/proc/self/cgroup"));
    for (std::string line; std::getline(cgroups, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const bool unified = line.substr(0, second) == "0:";
        if (!unified && !has(items(line.substr(first + 1, second - first - 1)), "cpu")) {
            continue;
        }
        const std::string path = line.substr(second + 1);
        for (const Mount &mount : mounts) {
            const std::string root = mount.root == "/" ? "" : mount.root;
            if (mount.unified != unified || (path + "/").rfind(root + "/", 0) != 0) {
                continue;
            }
            const std::string dir = mount.point + (path == "/" ? "" : path.substr(root.size()));
            if (!unified || has(words(readText(dir + "/cgroup.subtree_control")), "cpu")) {
                found.push_back({dir, unified});
            }
            break;
        }
    }
    std::sort(found.begin(), found.end(),
              [](const Hierarchy &a, const Hierarchy &b) { return a.unified > b.unified; });
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

// A cgroup made for one test and removed with it, after the processes in it have gone.
class Cgroup {
  public:
    Cgroup(const Hierarchy &parent, const std::string &name)
        : dir_(parent.dir + "/" + name), unified_(parent.unified) {
        if (::mkdir(dir_.c_str(), 0755) != 0) {
            error_ = "mkdir " + dir_ + ": " + std::strerror(errno);
            dir_.clear();
        }
    }
    ~Cgroup() {
        if (dir_.empty()) {
            return;
        }
        // A killed process leaves its cgroup once it has been reaped, which may lag a moment.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (::rmdir(dir_.c_str()) != 0 && errno == EBUSY &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
    }
    Cgroup(const Cgroup &) = delete;
    Cgroup &operator=(const Cgroup &) = delete;

    // Empty once the cgroup exists, else why it does not.
    const std::string &error() const {
        return error_;
    }
    Hierarchy hierarchy() const {
        return {dir_, unified_};
    }
    const std::string &dir() const {
        return dir_;
    }

    // A quota of `quotaUs` in every 100 ms, or none when it is 0; an empty string on success.
    std::string setQuota(long quotaUs) const {
        if (unified_) {
            return writeText(dir_ + "/cpu.max", (quotaUs > 0 ? std::to_string(quotaUs) : "max") +
                                                    " " + std::to_string(periodUs));
        }
        if (std::string error = writeText(dir_ + "/cpu.cfs_period_us", std::to_string(periodUs));
            !error.empty()) {
            return error;
        }
        return writeText(dir_ + "/cpu.cfs_quota_us", std::to_string(quotaUs > 0 ? quotaUs : -1));
    }
    // In v2 a child has the cpu controller only where its parent passes it on.
    std::string passOnCpu() const {
        return unified_ ? writeText(dir_ + "/cgroup.subtree_control", "+cpu") : "";
    }

  private:
    std::string dir_;
    bool unified_;
    std::string error_;
};

std::string statusField(const std::string &path, const std::string &name) {
    std::istringstream status(readText(path));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            const std::size_t start = line.find_first_not_of(" \t", name.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return "";
}

// The CPUs each thread of a process may run on, as Cpus_allowed_list shows them ("0-14", "3").
std::vector<std::string> threadCpus(pid_t pid) {
    std::vector<std::string> cpus;
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *dir = ::opendir(taskDir.c_str())) {
        while (dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                cpus.push_back(
                    statusField(taskDir + "/" + entry->d_name + "/status", "Cpus_allowed_list"));
            }
        }
        ::closedir(dir);
    }
    return cpus;
}

// The threads of a running server once it has answered a request: by then its workers run.
// Throttled by its quota, a sanitizer's server on a machine busy with other tests can take many
// seconds to start.
std::vector<std::string> servingThreads(ServerProcess &server) {
    const int port = server.listeningPort();
    EXPECT_GT(port, 0) << "exit status " << server.waitForExit(0ms) << "; stderr "
                       << server.stderrText();
    const auto reply = exchange(port, "GET /clock HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(reply && reply->status == 200);
    return threadCpus(server.pid());
}

// Threads of the server that are not workers (the main thread, and any a sanitizer's runtime
// adds), counted on a server allowed one CPU and so running one worker.
int threadsBesideWorkers(const cpu_set_t &mask) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    // The child inherits the mask it is forked with.
    EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    ServerProcess server({"0", 0});
    EXPECT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);
    return static_cast<int>(servingThreads(server).size()) - 1;
}

} // namespace

TEST(Quota, WorkersFollowTheCgroupQuota) {
    cpu_set_t mask;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
    const int allowed = CPU_COUNT(&mask);
    if (allowed < 2) {
        GTEST_SKIP() << "only one CPU allowed here, so a quota cannot lower the worker count";
    }
    if (const int ambient = http::quotaCpus(); ambient > 0) {
        GTEST_SKIP() << "this process already runs under a CPU quota of " << ambient
                     << " CPUs; the cases assume none around them";
    }
    const std::optional<Hierarchy> own = cpuHierarchy();
    if (!own) {
        GTEST_SKIP() << "no cgroup hierarchy with the cpu controller where this process could "
                        "create a child (cgroup v2 with cpu in cgroup.subtree_control, or v1's "
                        "cpu controller)";
    }
    const int besideWorkers = threadsBesideWorkers(mask);
    ASSERT_GE(besideWorkers, 1);
    const std::string processCpus = statusField("/proc/self/status", "Cpus_allowed_list");
    // Quotas in halves of a CPU, so that rounding up shows; each below the CPUs allowed unless
    // the case is about a quota above them.
    const int few = std::min(3, allowed - 1);
    struct Case {
        std::string name;
        long parentQuotaUs; // on a cgroup around the server's, 0 for none there
        long quotaUs;       // on the server's own cgroup, 0 for none
        int workers;
        bool pinned; // each worker on a CPU of its own, or all left to the scheduler
    };
    const Case cases[] = {
        {"a quota of " + std::to_string(few) + " CPUs less a half", 0,
         few * periodUs - periodUs / 2, few, false},
        {"the parent's quota limits the server's cgroup", few * periodUs - periodUs / 2, 0, few,
         false},
        {"a quota above the CPUs allowed", 0, (allowed + 1) * periodUs, allowed, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "backend-quota-test-" + std::to_string(::getpid());
        const Cgroup outer(*own, name);
        if (!outer.error().empty()) {
            GTEST_SKIP() << "cannot create a cgroup here (" << outer.error()
                         << "); creating one needs root and a writable cgroup hierarchy";
        }
        const std::string quotaError =
            outer.setQuota(c.parentQuotaUs > 0 ? c.parentQuotaUs : c.quotaUs);
        if (!quotaError.empty()) {
            GTEST_SKIP() << "cannot set a CPU quota on a cgroup here: " << quotaError;
        }
        std::optional<Cgroup> inner;
        if (c.parentQuotaUs > 0) {
            ASSERT_EQ(outer.passOnCpu(), "");
            inner.emplace(outer.hierarchy(), "server");
            ASSERT_EQ(inner->error(), "");
            ASSERT_EQ(inner->setQuota(c.quotaUs), "");
        }
        const std::string &home = inner ? inner->dir() : outer.dir();

        ServerProcess server({"0", 0, home});
        const std::vector<std::string> threads = servingThreads(server);
        const std::string joined = readText("/proc/" + std::to_string(server.pid()) + "/cgroup");
        EXPECT_NE(joined.find(inner ? name + "/server" : name), std::string::npos) << joined;

        EXPECT_EQ(static_cast<int>(threads.size()) - besideWorkers, c.workers);
        // Under the quota no thread is pinned; above it each worker has a CPU of its own.
        std::vector<std::string> pinnedTo;
        for (const std::string &cpus : threads) {
            if (cpus != processCpus) {
                EXPECT_EQ(cpus.find_first_of(",-"), std::string::npos) << cpus;
                pinnedTo.push_back(cpus);
            }
        }
        std::sort(pinnedTo.begin(), pinnedTo.end());
        EXPECT_EQ(std::unique(pinnedTo.begin(), pinnedTo.end()), pinnedTo.end())
            << "two workers share a CPU";
        EXPECT_EQ(static_cast<int>(pinnedTo.size()), c.pinned ? c.workers : 0);
        server.kill();
    }
}

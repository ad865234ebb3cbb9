// How many workers and where: the CPU quota read from fixture trees of cgroup files, and the
// workers' CPUs from the mask and the quota.

#include "http/cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Files = std::vector<std::pair<std::string, std::string>>; // path under the root, content

// A directory of files that stands for the machine's root, removed with the fixture.
class Tree {
  public:
    // mkdtemp replaces the XXXXXX inside the buffer it is given, so the pattern has to be a
    // writable string of its own. When it fails, root_ stays empty, and the tests check root() for
    // that before they use the tree.
    explicit Tree(const Files &files) {
        std::string pattern = (fs::temp_directory_path() / "cpus-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            root_ = pattern;
        }
        // The paths carry no leading slash on purpose: root_ / "/proc/self/cgroup" would drop
        // root_ and name the machine's real file. Parent directories come first because ofstream
        // creates a file but not the directories above it.
        for (const auto &[path, content] : files) {
            const fs::path file = root_ / path;
            std::error_code error;
            fs::create_directories(file.parent_path(), error);
            std::ofstream(file) << content;
        }
    }
    ~Tree() {
        std::error_code error;
        // The error_code overload reports a failed removal through its argument, where the other
        // one would throw out of a destructor and end the test program.
        fs::remove_all(root_, error);
    }
    // A copy would hold the same directory, and the first of the two to be destroyed would delete
    // it under the other.
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    std::string root() const {
        return root_.string();
    }

  private:
    fs::path root_;
};

// An ext4 line that stands first in nearly every fixture, so the reader has to pick the cgroup
// mount by its type and cannot simply take the first line.
const std::string rootMount = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n";
// The fields that matter here are the fourth, the part of the hierarchy that is mounted ("/"), the
// fifth, the mount point, and the type after the lone "-". The number of fields before the "-"
// varies, so the type has no fixed position.
const std::string unifiedMount =
    "30 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev shared:4 - cgroup2 cgroup2 rw\n";
// For v1 the controllers are in the last field, "rw,cpu,cpuacct". The mount point has a comma of
// its own, so its name says nothing reliable about the controller.
const std::string cpuMount =
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n";
// Relative to the tree's root, like every path in Files.
constexpr const char *mountinfo = "proc/self/mountinfo";
constexpr const char *cgroup = "proc/self/cgroup";

// A process in /app of the unified hierarchy whose cpu.max reads `content`.
Files unified(const std::string &content) {
    // The mount shows the hierarchy from "/", so cgroup "/app" is found at the mount point plus
    // "/app", which is where cpu.max is placed.
    return {{mountinfo, rootMount + unifiedMount},
            {cgroup, "0::/app\n"},
            {"sys/fs/cgroup/app/cpu.max", content}};
}

// A process in /app of v1's cpu controller with this quota and period.
Files cfs(const std::string &quota, const std::string &period) {
    // The line with cpu is neither first nor alone in its controller list, so it must be found by
    // matching "cpu" between commas. The "0::" line is the unified hierarchy's, but with no
    // cgroup2 mount in mountinfo it leads to no directory.
    return {{mountinfo, rootMount + cpuMount},
            {cgroup, "5:memory:/app\n4:cpu,cpuacct:/app\n0::/app\n"},
            {"sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", quota},
            {"sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", period}};
}

// Takes the files by value, so a case can be derived from a helper's result by leaving one out. A
// path that matches no entry leaves the list as it was.
Files without(Files files, const std::string &path) {
    std::erase_if(files, [&](const auto &file) { return file.first == path; });
    return files;
}

// Appends without looking for duplicates. To change a file's content, the cases call without() for
// the old entry first, then with() for the new one.
Files with(Files files, const Files &more) {
    files.insert(files.end(), more.begin(), more.end());
    return files;
}

// The expected number is quota divided by period, rounded up: 150000 / 100000 = 1.5 gives 2, and
// 20000 / 100000 = 0.2 gives 1. Over several levels or both hierarchies the smallest result
// counts, as with 2 from a parent whose child reads "max".
TEST(Cpus, QuotaFromCgroupFiles) {
    struct Case {
        std::string name;
        Files files;
        // 0 means that no usable quota was found, not a quota of zero CPUs; malformed files end up
        // here as well.
        int want;
    };
    // The mount's root has to be taken off the cgroup's path. With root /kubepods/pod1 and cgroup
    // /kubepods/pod1/c, "/c" remains, so the levels are /sys/fs/cgroup/c ("max") and
    // /sys/fs/cgroup (1 CPU), and the result is 1. The prefix must end at a slash: /appx is not
    // below /app. On size, 9223372036854775807 still fits 64 signed bits and is capped at INT_MAX,
    // while 99999999999999999999 does not fit and counts as malformed, giving 0.
    const Case cases[] = {
        {"v2 one CPU", unified("100000 100000\n"), 1},
        {"v2 1.5 CPUs round up", unified("150000 100000\n"), 2},
        {"v2 below one CPU is one", unified("20000 100000\n"), 1},
        {"v2 whole CPUs are not rounded", unified("400000 100000\n"), 4},
        {"v2 another period", unified("50000 25000\n"), 2},
        {"v2 without a line end", unified("300000 100000"), 3},
        {"v2 max", unified("max 100000\n"), 0},
        {"v2 no period", unified("100000\n"), 0},
        {"v2 zero period", unified("100000 0\n"), 0},
        {"v2 negative quota", unified("-100000 100000\n"), 0},
        {"v2 words", unified("lots 100000\n"), 0},
        {"v2 exponent", unified("1e5 100000\n"), 0},
        {"v2 trailing garbage", unified("100000x 100000\n"), 0},
        {"v2 three fields", unified("100000 100000 7\n"), 0},
        {"v2 empty file", unified(""), 0},
        {"v2 number too large", unified("99999999999999999999 100000\n"), 0},
        {"v2 far above any CPU count", unified("9223372036854775807 1\n"), INT_MAX},
        {"v2 no cpu.max", without(unified("100000 100000\n"), "sys/fs/cgroup/app/cpu.max"), 0},
        {"no /proc/self/cgroup", without(unified("100000 100000\n"), cgroup), 0},
        {"no mountinfo", without(unified("100000 100000\n"), mountinfo), 0},
        {"v2 parent's quota limits the child",
         {{mountinfo, rootMount + unifiedMount},
          {cgroup, "0::/a/b\n"},
          {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/a/cpu.max", "200000 100000\n"}},
         2},
        {"v2 the child's smaller quota wins",
         {{mountinfo, rootMount + unifiedMount},
          {cgroup, "0::/a/b\n"},
          {"sys/fs/cgroup/a/b/cpu.max", "100000 100000\n"},
          {"sys/fs/cgroup/a/cpu.max", "400000 100000\n"}},
         1},
        {"v2 grandparent, the levels between without a quota",
         {{mountinfo, rootMount + unifiedMount},
          {cgroup, "0::/a/b/c\n"},
          {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/a/cpu.max", "300000 100000\n"}},
         3},
        {"v2 own cgroup namespace: the cgroup is the mount's root",
         {{mountinfo, rootMount + unifiedMount},
          {cgroup, "0::/\n"},
          {"sys/fs/cgroup/cpu.max", "250000 100000\n"}},
         3},
        {"v2 mounted from a cgroup below the root",
         {{mountinfo,
           rootMount + "30 22 0:26 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 none rw\n"},
          {cgroup, "0::/kubepods/pod1/c\n"},
          {"sys/fs/cgroup/c/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         1},
        {"v2 cgroup outside the mounted part",
         {{mountinfo, rootMount + "30 22 0:26 /other /sys/fs/cgroup rw - cgroup2 none rw\n"},
          {cgroup, "0::/app\n"},
          {"sys/fs/cgroup/app/cpu.max", "100000 100000\n"}},
         0},
        {"v2 a name that extends the mount's root is not below it",
         {{mountinfo, rootMount + "30 22 0:26 /app /sys/fs/cgroup rw - cgroup2 none rw\n"},
          {cgroup, "0::/appx\n"},
          {"sys/fs/cgroupx/cpu.max", "100000 100000\n"}},
         0},
        {"v2 a path that climbs out of the namespace",
         {{mountinfo, rootMount + unifiedMount},
          {cgroup, "0::/../other\n"},
          {"sys/fs/cgroup/cpu.max", "max 100000\n"},
          {"sys/fs/other/cpu.max", "100000 100000\n"}},
         0},
        {"v2 escaped space in the mount point",
         {{mountinfo, rootMount + "30 22 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n"},
          {cgroup, "0::/app\n"},
          {"sys/fs/my cgroup/app/cpu.max", "100000 100000\n"}},
         1},
        {"v2 several optional fields before the separator",
         {{mountinfo, rootMount +
                          "30 22 0:26 / /sys/fs/cgroup rw shared:4 master:1 propagate_from:2 - "
                          "cgroup2 cgroup2 rw\n"},
          {cgroup, "0::/app\n"},
          {"sys/fs/cgroup/app/cpu.max", "100000 100000\n"}},
         1},
        {"v2 line without fields after the separator",
         {{mountinfo, rootMount + "30 22 0:26 / /sys/fs/cgroup rw - cgroup2\n"},
          {cgroup, "0::/app\n"},
          {"sys/fs/cgroup/app/cpu.max", "100000 100000\n"}},
         0},
        {"v1 1.5 CPUs round up", cfs("150000\n", "100000\n"), 2},
        {"v1 below one CPU is one", cfs("1000\n", "100000\n"), 1},
        {"v1 -1 is no quota", cfs("-1\n", "100000\n"), 0},
        {"v1 words", cfs("lots\n", "100000\n"), 0},
        {"v1 zero period", cfs("100000\n", "0\n"), 0},
        {"v1 no period",
         without(cfs("100000\n", "100000\n"), "sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us"),
         0},
        {"v1 no quota file",
         without(cfs("100000\n", "100000\n"), "sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us"), 0},
        {"v1 parent's quota limits the child",
         with(cfs("-1\n", "100000\n"),
              {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "200000\n"},
               {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}}),
         2},
        {"v1 cpuacct alone is not the cpu controller",
         {{mountinfo,
           rootMount + "38 36 0:34 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"},
          {cgroup, "3:cpuacct:/app\n"},
          {"sys/fs/cgroup/cpuacct/app/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/cpuacct/app/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1 the cpu controller's mount, not another one listed first",
         {{mountinfo, rootMount +
                          "38 36 0:34 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n" +
                          "37 36 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
          {cgroup, "3:cpuacct:/app\n4:cpu:/app\n"},
          {"sys/fs/cgroup/cpuacct/app/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/cpuacct/app/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/cpu/app/cpu.cfs_quota_us", "300000\n"},
          {"sys/fs/cgroup/cpu/app/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v1 container without its own namespace: the mount shows its cgroup",
         {{mountinfo,
           rootMount + "37 36 0:33 /docker/abc /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n"},
          {cgroup, "4:cpu:/docker/abc\n"},
          {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         1},
        {"v1 and v2 mounted side by side: the v1 quota counts",
         with(without(cfs("200000\n", "100000\n"), mountinfo),
              {{mountinfo, rootMount + cpuMount +
                               "46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"}}),
         2},
        {"v1 and v2 both with a quota: the smaller wins",
         with(without(cfs("100000\n", "100000\n"), mountinfo),
              {{mountinfo, rootMount + cpuMount +
                               "46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
               {"sys/fs/cgroup/unified/app/cpu.max", "300000 100000\n"}}),
         1},
        {"garbage in /proc/self/cgroup",
         with(without(unified("100000 100000\n"), cgroup), {{cgroup, "nonsense\n::\n0:\n"}}), 0},
        {"garbage in mountinfo",
         with(without(unified("100000 100000\n"), mountinfo), {{mountinfo, "- - -\n\n"}}), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case and removed at the end of the iteration, so a cpu.max from one
        // case cannot supply a quota to the next.
        const Tree tree(c.files);
        // With an empty root the second call below would get "/" and read the real machine's
        // files, so the test stops here.
        ASSERT_FALSE(tree.root().empty());
        EXPECT_EQ(http::quotaCpus(tree.root()), c.want);
        // A root with a trailing slash has to give the same answer as one without.
        EXPECT_EQ(http::quotaCpus(tree.root() + "/"), c.want);
    }
}

// Neither proc file exists here, whereas the cases above take away one at a time.
TEST(Cpus, QuotaOfAnEmptyTreeIsNone) {
    const Tree tree({});
    ASSERT_FALSE(tree.root().empty());
    EXPECT_EQ(http::quotaCpus(tree.root()), 0);
}

// The worker count is the smaller of the allowed CPUs and the quota, where quota 0 sets no limit,
// and it is at least one. Workers are pinned only when there is one for every allowed CPU: {2, 5}
// with quota 8 gives {2, 5}, but {4, 5, 6, 7} with quota 2 gives {-1, -1}, since a quota limits
// CPU time and not which CPUs are used.
TEST(Cpus, WorkersFromTheMaskAndTheQuota) {
    struct Case {
        std::string name;
        // CPU numbers, which need not start at 0 or be consecutive. Empty stands for a mask that
        // could not be read.
        std::vector<int> allowed;
        int quota;
        // One entry per worker: the CPU it is pinned to, or -1 for a worker left unpinned.
        std::vector<int> want;
    };
    const Case cases[] = {
        {"no quota: one pinned worker per CPU", {0, 1, 2, 3}, 0, {0, 1, 2, 3}},
        {"a quota of one CPU: one worker", {0, 1, 2, 3}, 1, {-1}},
        {"a quota below the CPU count: that many, not pinned", {4, 5, 6, 7}, 2, {-1, -1}},
        {"a quota of every CPU: pinned as without one", {0, 1, 2, 3}, 4, {0, 1, 2, 3}},
        {"a quota above the CPU count: the CPU count", {2, 5}, 8, {2, 5}},
        {"one CPU allowed", {7}, 1, {7}},
        {"the mask unknown: one worker", {}, 0, {-1}},
        {"the mask unknown under a quota: one worker", {}, 3, {-1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http::workerCpus(c.allowed, c.quota), c.want);
    }
}

// Changes the real affinity of the thread that runs the tests, then puts it back, so the order of
// save, narrow, read and restore matters.
TEST(Cpus, AllowedCpusFollowTheAffinityMask) {
    cpu_set_t saved;
    // Pid 0 means the calling thread. Without a saved mask there would be nothing to restore, so a
    // failure ends the test before anything changes.
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    const std::vector<int> before = http::allowedCpus();
    // An assertion and not an expectation, because back() below needs a non-empty vector.
    ASSERT_EQ(before.size(), static_cast<std::size_t>(CPU_COUNT(&saved)));
    cpu_set_t one;
    CPU_ZERO(&one);
    // The CPU is taken from the allowed ones because the kernel refuses a mask without any
    // permitted CPU. Where several are allowed, the last one also tells a real reading of the mask
    // from an answer that is always the first CPU.
    CPU_SET(before.back(), &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const std::vector<int> narrowed = http::allowedCpus();
    // Restored before the comparison, so the tests that run later in this process get the full
    // mask whatever the result was.
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(narrowed, std::vector<int>{before.back()});
}

} // namespace

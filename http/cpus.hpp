#pragma once

// How many workers to run and where: the CPUs this process may run on, capped by the CPU quota of
// its cgroup.

#include <string>
#include <vector>

namespace http {

// The CPUs of this process's affinity mask, ascending; empty when the mask cannot be read.
std::vector<int> allowedCpus();

// The CPU quota that applies to this process, in whole CPUs rounded up (a quota of 1.5 CPUs is
// 2), or 0 when there is none. The quota of the process's own cgroup and of each ancestor up to
// the root of the mounted hierarchy count, the smallest winning, in cgroup v2 (`cpu.max`) and in
// v1's cpu controller (`cpu.cfs_quota_us` / `cpu.cfs_period_us`) alike. "max", -1 and a file
// that is missing or cannot be parsed mean no quota at that level.
//
// Every file is read under `root`: /proc/self/cgroup names the cgroup, /proc/self/mountinfo says
// where its hierarchy is mounted. Tests point `root` at a directory of fixture files.
int quotaCpus(const std::string &root = "/");

// One entry per worker: the CPU it is pinned to, or -1 for a worker the scheduler places.
// `allowed` is allowedCpus(), `quota` is quotaCpus(). There is one worker per allowed CPU, no
// more than the quota, and at least one.
std::vector<int> workerCpus(const std::vector<int> &allowed, int quota);

// workerCpus(allowedCpus(), quotaCpus()): the workers of this process.
std::vector<int> workerCpus();

} // namespace http

// The kernel's slab caches that an event loop's waits allocate from, read from /proc/slabinfo
// (root only): shared by the probe of each way of waiting (armed) and the idle workload (idle).
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace bench {

// io_uring's requests, epoll's items and wait entries, and the general caches that hold a
// request's poll and receive state. The sockets' own caches are left out: they are the same
// whatever the server does, and their counts swing by more than a whole figure with the objects
// the allocator keeps per CPU. So are the inodes and dentries that move with whatever else the
// machine does.
inline bool loopCache(std::string_view name) {
    return name == "io_kiocb" || name.starts_with("eventpoll_") || name.starts_with("kmalloc-");
}

// Bytes in use (active objects times object size) in each of those caches; empty where
// /proc/slabinfo cannot be read.
inline std::map<std::string, long long> loopCacheBytes() {
    std::map<std::string, long long> out;
    std::ifstream in("/proc/slabinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        long long active = 0;
        long long objects = 0;
        long long size = 0;
        if (fields >> name >> active >> objects >> size && loopCache(name)) {
            out[name] = active * size;
        }
    }
    return out;
}

} // namespace bench

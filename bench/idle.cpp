// Memory per idle keep-alive connection: opens many connections to a server on 127.0.0.1, has
// each served once (so whatever a served connection keeps is counted), holds them idle and reads
// the server's resident memory from /proc before and after, and the kernel's slab caches that
// hold what an event loop arms on a connection (/proc/slabinfo, root only; machine-wide, so the
// figure includes what the client side costs: compare it with a server that registers nothing,
// `ceiling --hold`). Then it closes them all and reads
// both again once the server has had time to give back what it no longer needs.
//
// With --slow S it measures a wave of slow clients instead: opens the connections, sends each
// one byte of a request head every 100 ms for S seconds (a head that never ends in that time),
// reads the server's resident memory at the wave's peak, closes every connection and reads it
// again after the settling time.
//
// Usage: idle [--port P] [--connections N] [--pid PID]... [--settle S] [--timeout S] [--slow S]
// Every --pid is counted together with its descendants (nginx's workers under its master).
// The last line is "RESULT key=value ..." for scripts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "options.hpp"
#include "reply.hpp"
#include "slabs.hpp"

namespace {

using bench::parseNonNegative;
using bench::parseNumber;

using Clock = std::chrono::steady_clock;

constexpr std::string_view request = "GET /clock HTTP/1.1\r\nHost: x\r\n\r\n";
// Connects in flight at once: well under the listen backlog, so no SYN is dropped and retried.
constexpr std::size_t connectWindow = 256;
constexpr int maxEvents = 512;
// Served and closed before the first reading, so that what a server sets up on first use
// (per-thread buffers, caches) is not charged to the idle connections.
constexpr std::size_t warmupConnections = 64;

struct Options {
    std::uint16_t port = 5050;
    std::size_t connections = 10000;
    std::vector<int> pids;
    double settleSeconds = 1.0;
    double timeoutSeconds = 60.0;
    double slowSeconds = 0; // a wave of slow clients this long instead of idle connections
};

struct Memory {
    std::uint64_t rssKb = 0;
    std::uint64_t privateDirtyKb = 0;
    std::size_t processes = 0;
};

// The value in kB of a "Name:   123 kB" line of a /proc file, or 0 when it is absent.
std::uint64_t procField(const std::string &path, std::string_view name) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
            std::istringstream fields(line.substr(name.size() + 1));
            std::uint64_t kb = 0;
            fields >> kb;
            return kb;
        }
    }
    return 0;
}

void collectTree(int pid, std::set<int> &out) {
    if (!out.insert(pid).second) {
        return;
    }
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task/";
    std::ifstream tasks(taskDir + std::to_string(pid) + "/children");
    // Children are listed per thread; a forking server forks from its main thread.
    int child = 0;
    while (tasks >> child) {
        collectTree(child, out);
    }
}

Memory readMemory(const std::vector<int> &pids) {
    std::set<int> all;
    for (const int pid : pids) {
        collectTree(pid, all);
    }
    Memory m;
    for (const int pid : all) {
        const std::string base = "/proc/" + std::to_string(pid);
        m.rssKb += procField(base + "/status", "VmRSS");
        m.privateDirtyKb += procField(base + "/smaps_rollup", "Private_Dirty");
        ++m.processes;
    }
    return m;
}

// Bytes in use in the caches a server's way of waiting allocates from (bench/slabs.hpp), or -1
// where /proc/slabinfo cannot be read.
long long slabBytes() {
    const auto caches = bench::loopCacheBytes();
    if (caches.empty()) {
        return -1;
    }
    long long total = 0;
    for (const auto &[name, bytes] : caches) {
        total += bytes;
    }
    return total;
}

bool raiseFileLimit(std::size_t want) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        return false;
    }
    if (lim.rlim_cur >= want) {
        return true;
    }
    lim.rlim_cur = want;
    if (lim.rlim_max < want) {
        lim.rlim_max = want; // works as root; otherwise the call below says no
    }
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

enum class Phase { connecting, awaitingReply, idle, failed };

struct Conn {
    int fd = -1;
    Phase phase = Phase::connecting;
    std::string input;
};

class Holder {
  public:
    explicit Holder(const Options &options) : options_(options) {
    }

    ~Holder() {
        closeAll();
        if (epollFd_ >= 0) {
            ::close(epollFd_);
        }
    }

    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    bool init() {
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        return epollFd_ >= 0;
    }

    // Opens count connections and has each served once; false with a message on failure.
    bool open(std::size_t count, Clock::time_point deadline) {
        conns_.assign(count, Conn{});
        std::size_t next = 0;
        std::size_t inFlight = 0;
        idle_ = 0;
        std::array<epoll_event, maxEvents> events{};
        while (idle_ < count) {
            while (next < count && inFlight < connectWindow) {
                if (!start(next)) {
                    return false;
                }
                ++next;
                ++inFlight;
            }
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "idle: only %zu of %zu connections served in time\n", idle_,
                             count);
                return false;
            }
            const int n = epoll_wait(epollFd_, events.data(), maxEvents, 100);
            if (n < 0 && errno != EINTR) {
                std::perror("idle: epoll_wait");
                return false;
            }
            for (int i = 0; i < n; ++i) {
                const auto &ev = events[static_cast<std::size_t>(i)];
                Conn &c = conns_[ev.data.u64];
                const Phase before = c.phase;
                step(c, ev.events);
                if (c.phase == Phase::failed) {
                    std::fprintf(stderr, "idle: connection %llu failed: %s\n",
                                 static_cast<unsigned long long>(ev.data.u64), failure_.c_str());
                    return false;
                }
                if (before != Phase::idle && c.phase == Phase::idle) {
                    ++idle_;
                    --inFlight;
                }
            }
        }
        return true;
    }

    // Waits for seconds; returns how many idle connections the server closed or wrote to since
    // they were served.
    std::size_t watchIdle(double seconds) {
        std::array<epoll_event, maxEvents> events{};
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < until) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            const int n =
                epoll_wait(epollFd_, events.data(), maxEvents, static_cast<int>(left.count()) + 1);
            for (int i = 0; i < n; ++i) {
                const auto &ev = events[static_cast<std::size_t>(i)];
                step(conns_[ev.data.u64], ev.events);
            }
        }
        return disturbed_;
    }

    void closeAll() {
        for (Conn &c : conns_) {
            if (c.fd >= 0) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
        conns_.clear();
    }

  private:
    bool watch(const Conn &c, std::size_t index, std::uint32_t mask, int op) const {
        epoll_event ev{};
        ev.events = mask;
        ev.data.u64 = index;
        return epoll_ctl(epollFd_, op, c.fd, &ev) == 0;
    }

    bool start(std::size_t index) {
        Conn &c = conns_[index];
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            std::perror("idle: socket");
            return false;
        }
        const int on = 1;
        (void)setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(options_.port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(c.fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 &&
            errno != EINPROGRESS) {
            std::perror("idle: connect");
            return false;
        }
        return watch(c, index, EPOLLOUT, EPOLL_CTL_ADD);
    }

    void fail(Conn &c, std::string why) {
        failure_ = std::move(why);
        c.phase = Phase::failed;
    }

    void step(Conn &c, std::uint32_t mask) {
        const auto index = static_cast<std::size_t>(&c - conns_.data());
        switch (c.phase) {
        case Phase::connecting: {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                fail(c, std::string("connect: ") + std::strerror(err));
                return;
            }
            // The request is tiny: one send on a fresh connection always takes it whole.
            if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size())) {
                fail(c, std::string("send: ") + std::strerror(errno));
                return;
            }
            c.phase = Phase::awaitingReply;
            (void)watch(c, index, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
            return;
        }
        case Phase::awaitingReply: {
            std::array<char, 4096> buf{};
            const ssize_t got = recv(c.fd, buf.data(), buf.size(), 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                return;
            }
            if (got <= 0) {
                fail(c, got == 0 ? "closed before the reply" : std::strerror(errno));
                return;
            }
            c.input.append(buf.data(), static_cast<std::size_t>(got));
            const bench::ReplyScan scan = bench::scanReply(c.input);
            if (scan.malformed || (scan.complete && scan.status != 200)) {
                fail(c, "unexpected reply: " + c.input.substr(0, c.input.find('\r')));
                return;
            }
            if (scan.complete) {
                c.phase = Phase::idle;
                std::string().swap(c.input);
            }
            return;
        }
        case Phase::idle:
            // An idle connection has nothing to hear: any event is the server closing it or
            // writing unasked.
            (void)mask;
            (void)epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
            ++disturbed_;
            return;
        case Phase::failed:
            return;
        }
    }

    const Options &options_;
    int epollFd_ = -1;
    std::vector<Conn> conns_;
    std::size_t idle_ = 0;
    std::size_t disturbed_ = 0;
    std::string failure_;
};

bool parseArgs(int argc, char **argv, Options &o) {
    const bool ok = bench::parseKeyValues(argc, argv, o.port, [&o](auto key, auto value) {
        if (key == "--pid") {
            int pid = 0;
            if (!parseNumber(value, pid) || pid <= 0) {
                return false;
            }
            o.pids.push_back(pid);
            return true;
        }
        return key == "--port"          ? parseNumber(value, o.port)
               : key == "--connections" ? parseNumber(value, o.connections)
               : key == "--settle"      ? parseNonNegative(value, o.settleSeconds)
               : key == "--timeout"     ? parseNonNegative(value, o.timeoutSeconds)
               : key == "--slow"        ? parseNonNegative(value, o.slowSeconds)
                                        : false;
    });
    return ok && o.port != 0 && o.connections != 0;
}

double perConnection(std::uint64_t beforeKb, std::uint64_t afterKb, std::size_t count) {
    return (static_cast<double>(afterKb) - static_cast<double>(beforeKb)) * 1024.0 /
           static_cast<double>(count);
}

// Connects one blocking socket to the server, giving up after a few seconds; -1 on failure.
int connectTo(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const timeval limit{5, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The slow-client wave: every connection gets one more byte of a head every 100 ms, so each
// holds a partial request in the server for the whole wave.
int slowWave(const Options &options) {
    constexpr std::string_view head = "GET /clock HTTP/1.1\r\nX-Slow: ";
    constexpr auto tick = std::chrono::milliseconds(100);
    const Memory start = readMemory(options.pids);
    std::vector<int> fds;
    fds.reserve(options.connections);
    for (std::size_t i = 0; i < options.connections; ++i) {
        const int fd = connectTo(options.port);
        if (fd < 0) {
            std::perror("idle: connect");
            for (const int open : fds) {
                ::close(open);
            }
            return 1;
        }
        fds.push_back(fd);
    }
    std::uint64_t peakKb = 0;
    std::size_t failed = 0;
    const auto until = Clock::now() + std::chrono::duration<double>(options.slowSeconds);
    auto next = Clock::now();
    for (std::size_t sent = 0; Clock::now() < until; ++sent) {
        const char byte = sent < head.size() ? head[sent] : 'a';
        for (int &fd : fds) {
            if (fd >= 0 && send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                ::close(fd); // the server closed it or stopped reading
                fd = -1;
                ++failed;
            }
        }
        peakKb = std::max(peakKb, readMemory(options.pids).rssKb);
        next += tick;
        std::this_thread::sleep_until(next);
    }
    peakKb = std::max(peakKb, readMemory(options.pids).rssKb);
    for (const int fd : fds) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(options.settleSeconds));
    const Memory closed = readMemory(options.pids);
    const auto mb = [&start](std::uint64_t kb) {
        return (static_cast<double>(kb) - static_cast<double>(start.rssKb)) / 1024.0;
    };
    std::printf("idle: %zu slow clients for %.1f s: VmRSS %llu kB at start, %+.1f MiB at the "
                "peak, %+.1f MiB %.1f s after they closed\n",
                options.connections, options.slowSeconds,
                static_cast<unsigned long long>(start.rssKb), mb(peakKb), mb(closed.rssKb),
                options.settleSeconds);
    if (failed != 0) {
        std::printf("idle: the server closed or stopped reading %zu slow connections\n", failed);
    }
    std::printf("RESULT connections=%zu rss_start_kb=%llu slow_peak_mib=%.1f slow_closed_mib=%.1f "
                "disturbed=%zu\n",
                options.connections, static_cast<unsigned long long>(start.rssKb), mb(peakKb),
                mb(closed.rssKb), failed);
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parseArgs(argc, argv, options)) {
        std::fprintf(stderr, "usage: idle [--port P] [--connections N] [--pid PID]... "
                             "[--settle S] [--timeout S] [--slow S]\n");
        return 2;
    }
    if (!raiseFileLimit(options.connections + 64)) {
        std::perror("idle: raising the open-file limit");
        return 1;
    }
    if (options.slowSeconds > 0) {
        return slowWave(options);
    }
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options.timeoutSeconds));

    Holder holder(options);
    if (!holder.init()) {
        std::perror("idle: epoll_create1");
        return 1;
    }
    if (!holder.open(warmupConnections, deadline)) {
        return 1;
    }
    holder.closeAll();
    std::this_thread::sleep_for(std::chrono::duration<double>(options.settleSeconds));

    const Memory before = readMemory(options.pids);
    const long long slabBefore = slabBytes();
    const auto started = Clock::now();
    if (!holder.open(options.connections, deadline)) {
        return 1;
    }
    const double openSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::size_t disturbed = holder.watchIdle(options.settleSeconds);
    const Memory after = readMemory(options.pids);
    const long long slabAfter = slabBytes();
    holder.closeAll();
    std::this_thread::sleep_for(std::chrono::duration<double>(options.settleSeconds));
    const Memory closed = readMemory(options.pids);
    const long long slabClosed = slabBytes();

    const double count = static_cast<double>(options.connections);
    const double rssPer = perConnection(before.rssKb, after.rssKb, options.connections);
    const double dirtyPer =
        perConnection(before.privateDirtyKb, after.privateDirtyKb, options.connections);
    const double closedPer = perConnection(before.rssKb, closed.rssKb, options.connections);
    const bool slabs = slabBefore >= 0 && slabAfter >= 0 && slabClosed >= 0;
    const double slabPer = slabs ? static_cast<double>(slabAfter - slabBefore) / count : 0;
    const double slabClosedPer = slabs ? static_cast<double>(slabClosed - slabBefore) / count : 0;
    std::printf("idle: %zu connections served once and held idle (opened in %.2f s)\n",
                options.connections, openSeconds);
    if (!options.pids.empty()) {
        std::printf("idle: %zu server processes; VmRSS %llu -> %llu kB, %.1f bytes per "
                    "connection; Private_Dirty %llu -> %llu kB, %.1f bytes per connection; "
                    "%.1f bytes per connection kept after they closed\n",
                    after.processes, static_cast<unsigned long long>(before.rssKb),
                    static_cast<unsigned long long>(after.rssKb), rssPer,
                    static_cast<unsigned long long>(before.privateDirtyKb),
                    static_cast<unsigned long long>(after.privateDirtyKb), dirtyPer, closedPer);
    }
    if (slabs) {
        std::printf("idle: kernel caches of waits and their state (both ends, machine-wide): %.0f "
                    "bytes per connection held, %.0f kept after they closed\n",
                    slabPer, slabClosedPer);
    }
    if (disturbed != 0) {
        std::printf("idle: the server closed or wrote to %zu idle connections\n", disturbed);
    }
    std::printf("RESULT connections=%zu rss_before_kb=%llu rss_after_kb=%llu rss_per_conn=%.1f "
                "dirty_per_conn=%.1f rss_closed_per_conn=%.1f slab_per_conn=%.1f "
                "slab_closed_per_conn=%.1f disturbed=%zu open_seconds=%.2f\n",
                options.connections, static_cast<unsigned long long>(before.rssKb),
                static_cast<unsigned long long>(after.rssKb), rssPer, dirtyPer, closedPer, slabPer,
                slabClosedPer, disturbed, openSeconds);
    return disturbed == 0 ? 0 : 1;
}

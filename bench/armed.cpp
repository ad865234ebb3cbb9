// What an idle connection costs the kernel for each way an event loop can wait on it: opens many
// loopback connections inside this process, lets them settle, then arms one kind of wait on
// every server-side socket and reads the slab caches (/proc/slabinfo, root only) before and
// after. The difference over the connections is what that kind of wait adds beyond the sockets
// themselves (counting the caches such waits allocate from, bench/slabs.hpp). It then ends the
// waits (the clients shut down, which completes them) and reads the caches again with the ring
// still open, which shows what a ring keeps cached after its connections are gone, and once more
// after the ring is closed.
//
// Usage: armed [--connections N] [--kind K] [--repeat R]
//   K: epoll, recv, poll, poll-multi, recv-multi, recv-dontwait (a receive that never waits, on
//   an empty socket: completes at once, armed nothing), epoll-ring, or all (the default); each
//   io_uring kind runs with each set-up: defer (single issuer, deferred task running), coop (single
//   issuer, cooperative task running) and plain (no flags).
//        armed --rings     VmRSS of ring set-ups of several sizes and of provided buffer rings
// Lines starting "RESULT " are for scripts.

#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "options.hpp"
#include "slabs.hpp"

namespace {

using SlabBytes = std::map<std::string, long long>;

// Bytes in use per cache that a loop's waits allocate from.
SlabBytes readSlabs() {
    return bench::loopCacheBytes();
}

long long vmRssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stoll(line.substr(6));
        }
    }
    return 0;
}

struct Delta {
    long long total = 0;
    std::vector<std::pair<long long, std::string>> top; // the caches that moved most
};

Delta difference(const SlabBytes &before, const SlabBytes &after) {
    Delta d;
    for (const auto &[name, bytes] : after) {
        const auto it = before.find(name);
        const long long moved = bytes - (it == before.end() ? 0 : it->second);
        d.total += moved;
        if (moved != 0) {
            d.top.emplace_back(moved, name);
        }
    }
    std::sort(d.top.begin(), d.top.end(), [](const auto &a, const auto &b) {
        return std::llabs(a.first) > std::llabs(b.first);
    });
    d.top.resize(std::min<std::size_t>(d.top.size(), 4));
    return d;
}

std::string describe(const Delta &d, std::size_t count) {
    std::string out;
    char text[96];
    for (const auto &[bytes, name] : d.top) {
        std::snprintf(text, sizeof text, "%s%s %.0f", out.empty() ? "" : ", ", name.c_str(),
                      static_cast<double>(bytes) / static_cast<double>(count));
        out += text;
    }
    return out;
}

void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Loopback connections: the server sides here, non-blocking as a server's are; the client sides
// in a child process, so that each process stays within its open-file limit.
struct Pairs {
    std::vector<int> servers;
    pid_t child = -1;
    int command = -1; // to the child: 's' shuts its sockets down, end of file ends it

    bool open(std::size_t count) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&addr), length) != 0 ||
            ::listen(listener, 4096) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
            std::perror("armed: listener");
            return false;
        }
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) {
            return false;
        }
        child = ::fork();
        if (child == 0) {
            ::close(pipeFds[1]);
            ::close(listener);
            std::vector<int> clients;
            for (std::size_t i = 0; i < count; ++i) {
                const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (c < 0 ||
                    ::connect(c, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
                    std::perror("armed: connect");
                    ::_exit(1);
                }
                clients.push_back(c);
            }
            char order = 0;
            while (::read(pipeFds[0], &order, 1) == 1) {
                for (const int c : clients) {
                    (void)::shutdown(c, SHUT_WR);
                }
            }
            ::_exit(0);
        }
        ::close(pipeFds[0]);
        command = pipeFds[1];
        for (std::size_t i = 0; i < count; ++i) {
            const int s = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (s < 0) {
                std::perror("armed: accept");
                ::close(listener);
                return false;
            }
            const int on = 1;
            (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            servers.push_back(s);
        }
        ::close(listener);
        return true;
    }

    // Ends every wait armed on the server side: each receive or poll completes.
    void shutDownClients() const {
        if (::write(command, "s", 1) != 1) {
            std::perror("armed: telling the clients to shut down");
        }
    }

    ~Pairs() {
        for (const int fd : servers) {
            ::close(fd);
        }
        if (command >= 0) {
            ::close(command);
        }
        if (child > 0) {
            (void)::waitpid(child, nullptr, 0);
        }
    }
};

struct Setup {
    const char *name;
    unsigned flags;
};
constexpr Setup setups[] = {
    {"defer", IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN},
    {"coop", IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN},
    {"plain", 0},
};

constexpr unsigned bufferCount = 1024;
constexpr unsigned bufferSize = 2048;

// A ring with a provided buffer ring of group 0, as a loop's.
class Ring {
  public:
    bool open(unsigned flags, std::size_t connections) {
        io_uring_params params{};
        params.flags = flags | IORING_SETUP_CQSIZE;
        params.cq_entries = static_cast<unsigned>(std::max<std::size_t>(2 * connections, 4096));
        if (const int r = io_uring_queue_init_params(4096, &ring_, &params); r != 0) {
            std::fprintf(stderr, "armed: io_uring_setup: %s\n", std::strerror(-r));
            return false;
        }
        up_ = true;
        ringBytes_ = bufferCount * sizeof(io_uring_buf);
        bufferRing_ =
            ::mmap(nullptr, ringBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        buffers_ =
            static_cast<char *>(::mmap(nullptr, std::size_t{bufferCount} * bufferSize,
                                       PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        auto *ring = static_cast<io_uring_buf_ring *>(bufferRing_);
        io_uring_buf_ring_init(ring);
        io_uring_buf_reg reg{};
        reg.ring_addr = reinterpret_cast<std::uintptr_t>(bufferRing_);
        reg.ring_entries = bufferCount;
        if (io_uring_register_buf_ring(&ring_, &reg, 0) != 0) {
            std::fprintf(stderr, "armed: no provided buffer ring\n");
            return false;
        }
        for (unsigned i = 0; i < bufferCount; ++i) {
            io_uring_buf_ring_add(ring, buffers_ + std::size_t{i} * bufferSize, bufferSize,
                                  static_cast<unsigned short>(i),
                                  io_uring_buf_ring_mask(bufferCount), static_cast<int>(i));
        }
        io_uring_buf_ring_advance(ring, static_cast<int>(bufferCount));
        return true;
    }

    io_uring_sqe *sqe() {
        io_uring_sqe *s = io_uring_get_sqe(&ring_);
        while (s == nullptr) {
            (void)io_uring_submit(&ring_);
            s = io_uring_get_sqe(&ring_);
        }
        return s;
    }

    void submit() {
        (void)io_uring_submit(&ring_);
    }

    // Reaps completions until `want` have come or a second passes without one.
    std::size_t reap(std::size_t want) {
        std::size_t got = 0;
        while (got < want) {
            io_uring_cqe *cqe = nullptr;
            __kernel_timespec wait{1, 0};
            if (io_uring_wait_cqe_timeout(&ring_, &cqe, &wait) != 0) {
                break;
            }
            unsigned head = 0;
            unsigned seen = 0;
            io_uring_for_each_cqe(&ring_, head, cqe) {
                ++seen;
            }
            io_uring_cq_advance(&ring_, seen);
            got += seen;
        }
        return got;
    }

    ~Ring() {
        if (up_) {
            io_uring_queue_exit(&ring_);
        }
        if (bufferRing_ != nullptr) {
            ::munmap(bufferRing_, ringBytes_);
            ::munmap(buffers_, std::size_t{bufferCount} * bufferSize);
        }
    }

  private:
    io_uring ring_{};
    bool up_ = false;
    void *bufferRing_ = nullptr;
    std::size_t ringBytes_ = 0;
    char *buffers_ = nullptr;
};

struct Figures {
    double armed = 0;    // bytes per connection while every wait is armed
    double afterEnd = 0; // bytes per connection still held once the waits ended, ring open
    double afterExit = 0;
    std::string where; // the caches behind the armed figure
};

bool armRing(const std::string &kind, Ring &ring, const Pairs &pairs, int epollFd) {
    if (kind == "epoll-ring") {
        // The connections in an epoll set, the ring waiting on the set alone.
        for (const int s : pairs.servers) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, s, &ev) != 0) {
                return false;
            }
        }
        io_uring_sqe *sqe = ring.sqe();
        io_uring_prep_poll_multishot(sqe, epollFd, POLLIN);
        ring.submit();
        return true;
    }
    for (const int s : pairs.servers) {
        io_uring_sqe *sqe = ring.sqe();
        if (kind == "recv" || kind == "recv-multi" || kind == "recv-dontwait") {
            if (kind == "recv-dontwait") {
                io_uring_prep_recv(sqe, s, nullptr, 0, MSG_DONTWAIT);
            } else if (kind == "recv") {
                io_uring_prep_recv(sqe, s, nullptr, 0, 0);
            } else {
                io_uring_prep_recv_multishot(sqe, s, nullptr, 0, 0);
            }
            sqe->flags |= IOSQE_BUFFER_SELECT;
            sqe->buf_group = 0;
        } else if (kind == "poll") {
            io_uring_prep_poll_add(sqe, s, POLLIN | POLLRDHUP);
        } else {
            io_uring_prep_poll_multishot(sqe, s, POLLIN | POLLRDHUP);
        }
        io_uring_sqe_set_data64(sqe, static_cast<std::uint64_t>(s));
    }
    ring.submit();
    return true;
}

bool measure(const std::string &kind, const Setup *setup, std::size_t count, Figures &out) {
    Pairs pairs;
    if (!pairs.open(count)) {
        return false;
    }
    const double n = static_cast<double>(count);
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    std::optional<Ring> ring;
    if (setup != nullptr && !ring.emplace().open(setup->flags, count)) {
        ::close(epollFd);
        return false;
    }
    settle();
    const SlabBytes before = readSlabs();
    bool ok = true;
    if (kind == "epoll") {
        for (const int s : pairs.servers) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ok = ok && ::epoll_ctl(epollFd, EPOLL_CTL_ADD, s, &ev) == 0;
        }
    } else {
        ok = armRing(kind, *ring, pairs, epollFd);
    }
    settle();
    const SlabBytes armed = readSlabs();
    const Delta d = difference(before, armed);
    out.armed = static_cast<double>(d.total) / n;
    out.where = describe(d, count);
    pairs.shutDownClients();
    if (setup != nullptr && kind != "epoll-ring") {
        (void)ring->reap(count);
    }
    settle();
    out.afterEnd = static_cast<double>(difference(before, readSlabs()).total) / n;
    ring.reset();
    ::close(epollFd);
    settle();
    out.afterExit = static_cast<double>(difference(before, readSlabs()).total) / n;
    return ok;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int probeKinds(const std::vector<std::string> &kinds, std::size_t count, int repeat) {
    std::printf("armed: %zu idle loopback connections, slab bytes per connection beyond the "
                "sockets (median of %d)\n",
                count, repeat);
    std::printf("%-11s %-6s %8s %10s %10s  %s\n", "kind", "set-up", "armed", "after end",
                "after exit", "caches (armed)");
    for (const std::string &kind : kinds) {
        const bool onRing = kind != "epoll";
        const std::size_t variants = onRing ? std::size(setups) : 1;
        for (std::size_t v = 0; v < variants; ++v) {
            const Setup *setup = onRing ? &setups[v] : nullptr;
            std::vector<double> armed;
            std::vector<double> ended;
            std::vector<double> exited;
            std::string where;
            for (int r = 0; r < repeat; ++r) {
                Figures f;
                if (!measure(kind, setup, count, f)) {
                    std::fprintf(stderr, "armed: %s failed\n", kind.c_str());
                    return 1;
                }
                armed.push_back(f.armed);
                ended.push_back(f.afterEnd);
                exited.push_back(f.afterExit);
                where = f.where;
            }
            const char *setupName = setup != nullptr ? setup->name : "-";
            std::printf("%-11s %-6s %8.0f %10.0f %10.0f  %s\n", kind.c_str(), setupName,
                        median(armed), median(ended), median(exited), where.c_str());
            std::printf("RESULT kind=%s setup=%s armed=%.0f after_end=%.0f after_exit=%.0f\n",
                        kind.c_str(), setupName, median(armed), median(ended), median(exited));
        }
    }
    return 0;
}

// VmRSS of this process after setting up a ring and touching what a loop touches.
int probeRings() {
    struct Size {
        unsigned submissions;
        unsigned completions;
    };
    const Size sizes[] = {{4096, 16384}, {1024, 4096}, {256, 1024}, {64, 256}};
    std::printf("armed: VmRSS added by a ring (single issuer, deferred task running), its "
                "entries written once\n");
    for (const Size s : sizes) {
        const long long before = vmRssKb();
        io_uring ring{};
        io_uring_params params{};
        params.flags =
            IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
        params.cq_entries = s.completions;
        if (io_uring_queue_init_params(s.submissions, &ring, &params) != 0) {
            return 1;
        }
        const long long mapped = vmRssKb();
        std::memset(static_cast<void *>(ring.sq.sqes), 0,
                    ring.sq.ring_entries * sizeof(io_uring_sqe));
        std::memset(static_cast<void *>(ring.cq.cqes), 0,
                    ring.cq.ring_entries * sizeof(io_uring_cqe));
        const long long touched = vmRssKb();
        std::printf("RESULT ring sq=%u cq=%u rss_kb_at_setup=%lld rss_kb_touched=%lld\n",
                    s.submissions, s.completions, mapped - before, touched - before);
        io_uring_queue_exit(&ring);
    }
    for (const unsigned count : {16U, 64U, 256U, 1024U, 2048U}) {
        const long long before = vmRssKb();
        const std::size_t bytes = std::size_t{count} * bufferSize;
        void *memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        const long long after = vmRssKb();
        std::printf("RESULT buffers count=%u size=%u rss_kb_populated=%lld\n", count, bufferSize,
                    after - before);
        ::munmap(memory, bytes);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--rings") {
        return probeRings();
    }
    std::size_t count = 10000;
    int repeat = 3;
    std::string kind = "all";
    std::uint16_t unusedPort = 0;
    const bool ok = bench::parseKeyValues(argc, argv, unusedPort, [&](auto key, auto value) {
        if (key == "--kind") {
            kind = std::string(value);
            return true;
        }
        return key == "--connections" ? bench::parseNumber(value, count) && count > 0
               : key == "--repeat"    ? bench::parseNumber(value, repeat) && repeat > 0
                                      : false;
    });
    if (!ok) {
        std::fprintf(stderr, "usage: armed [--connections N] [--kind K] [--repeat R] | --rings\n");
        return 2;
    }
    rlimit files{};
    (void)::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, count + 256);
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
        std::perror("armed: raising the open-file limit");
        return 1;
    }
    std::vector<std::string> kinds;
    if (kind == "all") {
        kinds = {"epoll",      "poll",          "poll-multi", "recv",
                 "recv-multi", "recv-dontwait", "epoll-ring"};
    } else {
        kinds = {kind};
    }
    return probeKinds(kinds, count, repeat);
}

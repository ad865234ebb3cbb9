// The ceiling: a fixed-reply HTTP server that does nothing a real one could skip. It counts the
// ends of request heads and answers each with a canned reply of the same shape and size as ours,
// so the gap between it and the real server is the cost of being correct.
//
// Usage: ceiling [--close] [--one-listener] [PORT]   (PORT defaults to BACKEND_PORT, then 5050)
// --close answers one request per connection with "Connection: close" and then closes, for the
// new-connection-per-request workload. --one-listener shares one listening socket among the
// threads instead of one each, every thread woken by it and accepting until none is left: the
// trivial acceptor, the reference for a server that must own its port alone. --hold accepts and
// answers one request per connection on one thread with blocking calls and then holds the
// connection, registering it with nothing: what idle connections cost the kernel for their
// sockets alone, the reference for the kernel memory a server's way of waiting adds (bench/idle).

#include "ceiling.hpp"

#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using bench::headEnd;
constexpr std::size_t readSize = std::size_t{64} * 1024;
// One read can end at most this many heads: one finishing a carried partial end, then one per 4
// bytes.
constexpr std::size_t maxRepliesPerRead = readSize / headEnd.size() + 1;
constexpr int maxEvents = 256;

// What survives between reads: how much of a head end the last read stopped inside, and the reply
// bytes the socket would not take. Those bytes are always a run of the canned reply, so an
// offset into it is enough. All of it packs into the epoll registration's 64 bits: an idle
// connection costs no user-space memory at all, the floor for the idle-memory workload.
struct ConnState {
    int fd = -1;
    std::uint8_t carry = 0;         // 2 bits
    std::uint8_t pendingOffset = 0; // 8 bits: below the reply size
    std::uint32_t pendingBytes = 0; // 22 bits: at most one read's worth of replies

    std::uint64_t pack() const {
        return static_cast<std::uint32_t>(fd) | std::uint64_t{carry} << 32 |
               std::uint64_t{pendingOffset} << 34 | std::uint64_t{pendingBytes} << 42;
    }

    static ConnState unpack(std::uint64_t bits) {
        ConnState s;
        s.fd = static_cast<int>(static_cast<std::uint32_t>(bits));
        s.carry = static_cast<std::uint8_t>((bits >> 32) & 0x3);
        s.pendingOffset = static_cast<std::uint8_t>((bits >> 34) & 0xff);
        s.pendingBytes = static_cast<std::uint32_t>(bits >> 42);
        return s;
    }
};
static_assert(maxRepliesPerRead * bench::closeReply.size() < (1U << 22));

struct Shared {
    bool closeMode = false;
    std::string_view replies; // maxRepliesPerRead copies of the reply
    std::size_t replySize = 0;
};

class Worker {
  public:
    Worker(int listenFd, std::size_t cpu, const Shared &shared)
        : listenFd_(listenFd), cpu_(cpu), shared_(shared) {
    }

    // Creates the epoll instance; done for every worker before any runs, since a worker may hand
    // a connection to another.
    bool init() {
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = listenerTag;
        return epollFd_ >= 0 && epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev) == 0;
    }

    void run(std::deque<Worker> &all) {
        bench::pinToCpu(cpu_);

        std::vector<char> input(readSize);
        std::array<epoll_event, maxEvents> events{};
        for (;;) {
            const int n = epoll_wait(epollFd_, events.data(), maxEvents, -1);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                std::perror("ceiling: epoll_wait");
                std::exit(1);
            }
            for (int i = 0; i < n; ++i) {
                const epoll_event &ev = events[static_cast<std::size_t>(i)];
                if (ev.data.u64 == listenerTag) {
                    acceptAll(all);
                } else if ((ev.events & EPOLLOUT) != 0) {
                    flush(ConnState::unpack(ev.data.u64));
                } else {
                    serve(ConnState::unpack(ev.data.u64), input);
                }
            }
        }
    }

  private:
    static constexpr std::uint64_t listenerTag = ~std::uint64_t{0};
    static constexpr std::uint32_t readMask = EPOLLIN | EPOLLRDHUP;

    bool watch(const ConnState &s, std::uint32_t mask, int op) const {
        epoll_event ev{};
        ev.events = mask;
        ev.data.u64 = s.pack();
        return epoll_ctl(epollFd_, op, s.fd, &ev) == 0;
    }

    // Hands each new connection to the worker with the fewest: the kernel's hash over the
    // SO_REUSEPORT listeners leaves a few connections badly spread, and an idle core is lost
    // throughput.
    void acceptAll(std::deque<Worker> &all) {
        for (;;) {
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // EAGAIN ends the batch; anything else (ECONNABORTED, EMFILE) is left for the next
                // wake-up, since a ceiling has no backoff policy to model.
                return;
            }
            const int on = 1;
            (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            Worker *target = this;
            for (Worker &w : all) {
                if (w.open_.load(std::memory_order_relaxed) <
                    target->open_.load(std::memory_order_relaxed)) {
                    target = &w;
                }
            }
            target->open_.fetch_add(1, std::memory_order_relaxed);
            ConnState s;
            s.fd = fd;
            if (!target->watch(s, readMask, EPOLL_CTL_ADD)) {
                target->open_.fetch_sub(1, std::memory_order_relaxed);
                ::close(fd);
            }
        }
    }

    void drop(int fd) {
        open_.fetch_sub(1, std::memory_order_relaxed);
        ::close(fd);
    }

    void serve(ConnState s, std::vector<char> &input) {
        const ssize_t got = recv(s.fd, input.data(), input.size(), 0);
        if (got <= 0) {
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                return;
            }
            drop(s.fd);
            return;
        }
        const std::uint8_t carryBefore = s.carry;
        std::size_t count = bench::countHeadEnds(
            std::string_view(input.data(), static_cast<std::size_t>(got)), s.carry);
        if (count != 0) {
            if (shared_.closeMode) {
                count = 1;
            }
            s.pendingBytes = static_cast<std::uint32_t>(count * shared_.replySize);
            s.pendingOffset = 0;
            if (!flushPending(s)) {
                return;
            }
            if (s.pendingBytes != 0) {
                // Stop reading until the client takes what it asked for: bounded memory for a
                // client that pipelines without reading.
                (void)watch(s, EPOLLOUT, EPOLL_CTL_MOD);
                return;
            }
        }
        if (s.carry != carryBefore) {
            (void)watch(s, readMask, EPOLL_CTL_MOD);
        }
    }

    void flush(ConnState s) {
        const std::uint32_t before = s.pendingBytes;
        if (!flushPending(s)) {
            return;
        }
        if (s.pendingBytes == 0) {
            (void)watch(s, readMask, EPOLL_CTL_MOD);
        } else if (s.pendingBytes != before) {
            (void)watch(s, EPOLLOUT, EPOLL_CTL_MOD);
        }
    }

    // Sends as much of the pending run as the socket takes; false when the connection is gone.
    bool flushPending(ConnState &s) {
        while (s.pendingBytes != 0) {
            const std::size_t room = shared_.replies.size() - s.pendingOffset;
            const std::size_t want = s.pendingBytes < room ? s.pendingBytes : room;
            const ssize_t sent =
                send(s.fd, shared_.replies.data() + s.pendingOffset, want, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN) {
                    return true;
                }
                drop(s.fd);
                return false;
            }
            const auto done = static_cast<std::size_t>(sent);
            s.pendingBytes -= static_cast<std::uint32_t>(done);
            s.pendingOffset =
                static_cast<std::uint8_t>((s.pendingOffset + done) % shared_.replySize);
        }
        if (shared_.closeMode) {
            drop(s.fd);
            return false;
        }
        return true;
    }

    int listenFd_;
    std::size_t cpu_;
    const Shared &shared_;
    int epollFd_ = -1;
    alignas(64) std::atomic<int> open_{0}; // connections registered with this worker
};

// Blocking accepts, one request read and answered per connection, then the connection is kept
// and never looked at again. Serves forever; the benchmark ends it.
int hold(std::uint16_t port) {
    const int listener = bench::openListener(port, 0);
    if (listener < 0) {
        std::fprintf(stderr, "ceiling: listen on 127.0.0.1:%u: %s\n", port, std::strerror(errno));
        return 1;
    }
    std::printf("ceiling: listening on 127.0.0.1:%u, holding connections\n", port);
    std::fflush(stdout);
    std::vector<int> held;
    std::array<char, 4096> in{};
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue; // EMFILE and the like: the benchmark will say the connections failed
        }
        std::uint8_t carry = 0;
        std::size_t heads = 0;
        while (heads == 0) {
            const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
            if (n <= 0) {
                break;
            }
            heads = bench::countHeadEnds(std::string_view(in.data(), static_cast<std::size_t>(n)),
                                         carry);
        }
        if (heads != 0) {
            (void)::send(fd, bench::keepReply.data(), bench::keepReply.size(), MSG_NOSIGNAL);
        }
        held.push_back(fd);
    }
}

} // namespace

int main(int argc, char **argv) {
    bench::CeilingOptions options;
    if (!bench::parseCeilingOptions(argc, argv, "ceiling", false, options)) {
        return 2;
    }
    if (options.hold) {
        return hold(options.port);
    }
    const bool closeMode = options.closeMode;
    const std::uint16_t port = options.port;
    const std::string_view reply = closeMode ? bench::closeReply : bench::keepReply;
    const std::string replies = bench::repeatReply(reply, maxRepliesPerRead);
    const Shared shared{closeMode, replies, reply.size()};

    const std::vector<std::size_t> cpus = bench::usableCpus();
    if (cpus.empty()) {
        std::perror("ceiling: sched_getaffinity");
        return 1;
    }
    // A listener per thread, so that accepts run in parallel, unless one is asked for.
    const int sharedFd = options.oneListener ? bench::openListener(port, SOCK_NONBLOCK) : -1;
    std::deque<Worker> workers;
    for (const std::size_t cpu : cpus) {
        const int fd = options.oneListener ? sharedFd : bench::openListener(port, SOCK_NONBLOCK);
        if (fd < 0) {
            std::fprintf(stderr, "ceiling: listen on 127.0.0.1:%u: %s\n", port,
                         std::strerror(errno));
            return 1;
        }
        workers.emplace_back(fd, cpu, shared);
        if (!workers.back().init()) {
            std::perror("ceiling: epoll");
            return 1;
        }
    }
    std::printf("ceiling: listening on 127.0.0.1:%u, %zu threads%s%s\n", port, workers.size(),
                closeMode ? ", one request per connection" : "",
                options.oneListener ? ", one shared listener" : "");
    std::fflush(stdout);

    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < workers.size(); ++i) {
        threads.emplace_back([&workers, i] { workers[i].run(workers); });
    }
    workers[0].run(workers);
}

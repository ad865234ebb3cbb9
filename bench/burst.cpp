// Bursts of new connections: opens many keep-alive connections to a server on 127.0.0.1 at once,
// sends one request on each, reads each reply, holds them all until the whole burst is served,
// then closes them and starts the next burst, for a bounded time. What it measures is how fast a
// server takes a crowd of new connections: the accepts, the first read and reply on each.
//
// Usage: burst [--port P] [--connections N] [--window W] [--duration S] [--threads T]
//              [--timeout S]
// W bounds the connects in flight (started, not yet answered) over all threads; 0, the default,
// starts the whole burst at once, which a listen backlog of at least N absorbs. Each burst is
// timed from its first connect to its last reply; the rate is N over that time, the median over
// bursts after a first, warm-up one. Teardown (our FIN, the server's close) is timed apart and
// finishes before the next burst starts. The last line is "RESULT key=value ..." for scripts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "options.hpp"
#include "reply.hpp"

namespace {

using bench::parseNonNegative;
using bench::parseNumber;

using Clock = std::chrono::steady_clock;

constexpr std::string_view request = "GET /clock HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr int maxEvents = 512;
// Source addresses the connections are spread over. We close first, so each connection leaves a
// TIME_WAIT entry with us; over one address and the default ephemeral range that is some 28,000
// ports, used up in well under a second at these rates.
constexpr std::uint32_t sourceAddresses = 250;

struct Options {
    std::uint16_t port = 5050;
    std::size_t connections = 2000;
    std::size_t window = 0;
    double durationSeconds = 5;
    std::size_t threads = 0;
    double timeoutSeconds = 10;
};

enum class Phase : std::uint8_t { idle, connecting, awaitingReply, served, closing, done };

struct Conn {
    int fd = -1;
    Phase phase = Phase::idle;
    std::string input;
};

struct Failures {
    std::uint64_t connect = 0;
    std::uint64_t reply = 0;    // closed, reset or a reply other than a 200
    std::uint64_t teardown = 0; // the server wrote or reset instead of closing cleanly
};

// One thread's share of each burst, on an epoll instance of its own.
class Opener {
  public:
    Opener(const Options &options, std::size_t count, std::size_t window, std::size_t first)
        : options_(options), conns_(count), window_(window), first_(first) {
    }
    ~Opener() {
        for (Conn &c : conns_) {
            if (c.fd >= 0) {
                ::close(c.fd);
            }
        }
        if (epollFd_ >= 0) {
            ::close(epollFd_);
        }
    }
    Opener(const Opener &) = delete;
    Opener &operator=(const Opener &) = delete;

    bool init() {
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        return epollFd_ >= 0;
    }

    // Opens every connection and has each served once; false if the deadline passed first.
    bool open(Clock::time_point deadline) {
        std::size_t next = 0;
        std::size_t inFlight = 0;
        std::size_t finished = 0;
        while (finished < conns_.size()) {
            while (next < conns_.size() && (window_ == 0 || inFlight < window_)) {
                if (start(next++)) {
                    ++inFlight;
                } else {
                    ++finished;
                }
            }
            if (finished == conns_.size()) {
                break;
            }
            const std::size_t done = poll(deadline);
            if (done == noProgress) {
                return false;
            }
            inFlight -= done;
            finished += done;
        }
        return true;
    }

    // Sends our FIN on every served connection and waits for the server to close each.
    bool close(Clock::time_point deadline) {
        std::size_t closing = 0;
        for (Conn &c : conns_) {
            if (c.phase == Phase::served && ::shutdown(c.fd, SHUT_WR) == 0) {
                c.phase = Phase::closing;
                ++closing;
            } else {
                finish(c);
            }
        }
        while (closing > 0) {
            const std::size_t done = poll(deadline);
            if (done == noProgress) {
                return false;
            }
            closing -= done;
        }
        return true;
    }

    const Failures &failures() const {
        return failures_;
    }

  private:
    static constexpr std::size_t noProgress = ~std::size_t{0};

    // Waits for events and steps the connections; returns how many finished their phase.
    std::size_t poll(Clock::time_point deadline) {
        if (Clock::now() > deadline) {
            return noProgress;
        }
        const int n = epoll_wait(epollFd_, events_.data(), maxEvents, 100);
        if (n < 0 && errno != EINTR) {
            std::perror("burst: epoll_wait");
            return noProgress;
        }
        std::size_t done = 0;
        for (int i = 0; i < n; ++i) {
            const auto &ev = events_[static_cast<std::size_t>(i)];
            done += step(conns_[ev.data.u64]) ? 1 : 0;
        }
        return done;
    }

    bool start(std::size_t index) {
        Conn &c = conns_[index];
        c.input.clear();
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            std::perror("burst: socket");
            ++failures_.connect;
            return false;
        }
        const int on = 1;
        (void)setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The port is picked at connect, for the whole four-tuple, not at bind.
        (void)setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        const auto source = static_cast<std::uint32_t>((first_ + index) % sourceAddresses);
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + source);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(options_.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = index;
        if (bind(c.fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0 ||
            (connect(c.fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 &&
             errno != EINPROGRESS) ||
            epoll_ctl(epollFd_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
            ++failures_.connect;
            finish(c);
            return false;
        }
        c.phase = Phase::connecting;
        return true;
    }

    void finish(Conn &c) {
        if (c.fd >= 0) {
            ::close(c.fd);
            c.fd = -1;
        }
        c.phase = Phase::done;
    }

    // True when the connection finished the phase it was in: served, failed, or closed.
    bool step(Conn &c) {
        switch (c.phase) {
        case Phase::connecting: {
            int err = 0;
            socklen_t len = sizeof err;
            // The request is tiny: one send on a fresh connection takes it whole.
            if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0 ||
                send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(request.size())) {
                ++failures_.connect;
                finish(c);
                return true;
            }
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u64 = static_cast<std::uint64_t>(&c - conns_.data());
            (void)epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev);
            c.phase = Phase::awaitingReply;
            return false;
        }
        case Phase::awaitingReply: {
            std::array<char, 4096> buf{};
            const ssize_t got = recv(c.fd, buf.data(), buf.size(), 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                return false;
            }
            if (got > 0) {
                c.input.append(buf.data(), static_cast<std::size_t>(got));
                const bench::ReplyScan scan = bench::scanReply(c.input);
                if (!scan.complete && !scan.malformed) {
                    return false;
                }
                if (!scan.malformed && scan.status == 200 && scan.size == c.input.size()) {
                    c.phase = Phase::served;
                    return true;
                }
            }
            ++failures_.reply;
            finish(c);
            return true;
        }
        case Phase::closing: {
            std::array<char, 64> buf{};
            const ssize_t got = recv(c.fd, buf.data(), buf.size(), 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                return false;
            }
            if (got != 0) {
                ++failures_.teardown;
            }
            finish(c);
            return true;
        }
        case Phase::idle:
        case Phase::served:
        case Phase::done:
            return false;
        }
        return false;
    }

    const Options &options_;
    std::vector<Conn> conns_;
    std::size_t window_;
    std::size_t first_; // index of this share's first connection in the burst
    int epollFd_ = -1;
    std::array<epoll_event, maxEvents> events_{};
    Failures failures_;
};

bool parseArgs(int argc, char **argv, Options &o) {
    const bool ok = bench::parseKeyValues(argc, argv, o.port, [&o](auto key, auto value) {
        return key == "--port"          ? parseNumber(value, o.port)
               : key == "--connections" ? parseNumber(value, o.connections)
               : key == "--window"      ? parseNumber(value, o.window)
               : key == "--duration"    ? parseNonNegative(value, o.durationSeconds)
               : key == "--threads"     ? parseNumber(value, o.threads)
               : key == "--timeout"     ? parseNonNegative(value, o.timeoutSeconds)
                                        : false;
    });
    return ok && o.port != 0 && o.connections != 0 && o.durationSeconds > 0 && o.timeoutSeconds > 0;
}

bool raiseFileLimit(std::size_t want) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        return false;
    }
    if (lim.rlim_cur >= want) {
        return true;
    }
    lim.rlim_cur = std::min<rlim_t>(want, lim.rlim_max);
    return setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= want;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parseArgs(argc, argv, o)) {
        std::fprintf(stderr, "usage: burst [--port P] [--connections N] [--window W] "
                             "[--duration S] [--threads T] [--timeout S]\n");
        return 2;
    }
    if (o.threads == 0) {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        o.threads = sched_getaffinity(0, sizeof mask, &mask) == 0
                        ? static_cast<std::size_t>(CPU_COUNT(&mask))
                        : 1;
    }
    o.threads = std::min(o.threads, o.connections);
    if (!raiseFileLimit(o.connections + o.threads + 64)) {
        std::perror("burst: raising the open-file limit");
        return 1;
    }

    std::vector<std::unique_ptr<Opener>> openers;
    for (std::size_t t = 0, first = 0; t < o.threads; ++t) {
        const std::size_t count = o.connections / o.threads + (t < o.connections % o.threads);
        const std::size_t window =
            o.window == 0 ? 0 : std::max<std::size_t>(1, o.window / o.threads);
        openers.push_back(std::make_unique<Opener>(o, count, window, first));
        first += count;
        if (!openers.back()->init()) {
            std::perror("burst: epoll_create1");
            return 1;
        }
    }

    // Every thread and this one meet at each phase boundary: start, served, closed.
    std::barrier meet(static_cast<std::ptrdiff_t>(o.threads + 1));
    std::atomic<bool> more{true};
    std::atomic<bool> failed{false};
    std::atomic<Clock::rep> deadline{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < o.threads; ++t) {
        threads.emplace_back([&, t] {
            Opener &opener = *openers[t];
            for (;;) {
                meet.arrive_and_wait();
                if (!more.load()) {
                    return;
                }
                const Clock::time_point until{Clock::duration(deadline.load())};
                if (!opener.open(until)) {
                    failed.store(true);
                }
                meet.arrive_and_wait();
                if (!opener.close(until)) {
                    failed.store(true);
                }
                meet.arrive_and_wait();
            }
        });
    }

    const auto timeout = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(o.timeoutSeconds));
    const auto stopAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(o.durationSeconds));
    std::vector<double> servedMs;
    std::vector<double> teardownMs;
    // The first burst warms up what a server sets up on first use (slots, buffers, caches) and
    // is not counted; at least one burst is.
    for (std::size_t burst = 0; !failed.load() && (burst < 2 || Clock::now() < stopAt); ++burst) {
        const auto started = Clock::now();
        deadline.store((started + timeout).time_since_epoch().count());
        meet.arrive_and_wait();
        meet.arrive_and_wait();
        const auto served = Clock::now();
        meet.arrive_and_wait();
        const auto closed = Clock::now();
        if (burst > 0) {
            servedMs.push_back(milliseconds(served - started));
            teardownMs.push_back(milliseconds(closed - served));
        }
    }
    more.store(false);
    meet.arrive_and_wait();
    for (auto &th : threads) {
        th.join();
    }

    Failures all;
    for (const auto &opener : openers) {
        all.connect += opener->failures().connect;
        all.reply += opener->failures().reply;
        all.teardown += opener->failures().teardown;
    }
    if (failed.load()) {
        std::fprintf(stderr, "burst: a burst was not served and closed within %.0f s\n",
                     o.timeoutSeconds);
        return 1;
    }
    const double burstMs = median(servedMs);
    const double rate = burstMs > 0 ? static_cast<double>(o.connections) * 1000.0 / burstMs : 0;
    const auto [fastest, slowest] = std::minmax_element(servedMs.begin(), servedMs.end());
    std::printf("burst: %zu bursts of %zu connections (%zu threads, %s); median %.2f ms per "
                "burst (%.2f-%.2f), %.0f connections/s; teardown %.2f ms\n",
                servedMs.size(), o.connections, o.threads,
                o.window == 0 ? "all at once" : ("window " + std::to_string(o.window)).c_str(),
                burstMs, *fastest, *slowest, rate, median(teardownMs));
    if (all.connect + all.reply + all.teardown != 0) {
        std::printf("burst: %llu failed connects, %llu failed replies, %llu unclean closes\n",
                    static_cast<unsigned long long>(all.connect),
                    static_cast<unsigned long long>(all.reply),
                    static_cast<unsigned long long>(all.teardown));
    }
    std::printf("RESULT bursts=%zu connections=%zu rate=%.0f burst_ms=%.3f burst_min_ms=%.3f "
                "burst_max_ms=%.3f teardown_ms=%.3f failed_connects=%llu failed_replies=%llu "
                "unclean_closes=%llu\n",
                servedMs.size(), o.connections, rate, burstMs, *fastest, *slowest,
                median(teardownMs), static_cast<unsigned long long>(all.connect),
                static_cast<unsigned long long>(all.reply),
                static_cast<unsigned long long>(all.teardown));
    return all.connect + all.reply + all.teardown == 0 ? 0 : 1;
}

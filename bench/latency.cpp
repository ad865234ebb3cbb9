// Latency at a fixed request rate. Each keep-alive connection sends on its own fixed schedule,
// one request in flight at a time, and a reply's latency counts from when its request was due,
// not from when it went out: a server that stalls is charged for the requests it held back,
// which a closed-loop tool such as wrk would quietly not send.
//
// With --think MS each connection instead sends its next request MS milliseconds after the
// reply to the last one (a closed loop with think time, as a client that acts on each answer):
// the rate then follows the server, and latency counts from each request's planned send time.
//
// Usage: latency [--port P] [--connections C] [--rate R | --think MS] [--duration S]
//                [--warmup S] [--threads T]
// R is requests per second over all connections. The last line is "RESULT key=value ..."

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "options.hpp"
#include "reply.hpp"

namespace {

using bench::parseNonNegative;
using bench::parseNumber;

constexpr std::string_view request = "GET /clock HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::int64_t nsPerSecond = 1'000'000'000;
// How long replies still in flight when sending stops may take before they count as lost.
constexpr std::int64_t drainNs = 2 * nsPerSecond;
constexpr int maxEvents = 256;

struct Options {
    std::uint16_t port = 5050;
    std::size_t connections = 64;
    double rate = 20000;
    double thinkMs = 0; // above 0: the closed loop with think time instead of a fixed rate
    double durationSeconds = 5;
    double warmupSeconds = 1;
    std::size_t threads = 0;
};

std::int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * nsPerSecond + ts.tv_nsec;
}

struct Conn {
    int fd = -1;
    bool inFlight = false;
    bool dead = false;
    std::int64_t due = 0; // when the request in flight (or the next one) was due
    std::string input;
};

struct Tally {
    std::vector<std::int64_t> latencies; // ns, of replies to requests due after the warm-up
    std::uint64_t sent = 0;
    std::uint64_t non200 = 0;
    std::uint64_t broken = 0; // connections closed or failed under us
    std::uint64_t unanswered = 0;
};

class Sender {
  public:
    // A period of 0 makes the next request due `think` after each reply.
    Sender(std::vector<Conn> conns, std::int64_t period, std::int64_t think,
           std::int64_t measureFrom, std::int64_t stopAt)
        : conns_(std::move(conns)), period_(period), think_(think), measureFrom_(measureFrom),
          stopAt_(stopAt) {
    }

    Tally run() {
        // Timers fire within a nanosecond of the schedule instead of the default 50 us slack.
        (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        for (std::size_t i = 0; i < conns_.size(); ++i) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u64 = i;
            if (epollFd_ < 0 || epoll_ctl(epollFd_, EPOLL_CTL_ADD, conns_[i].fd, &ev) != 0) {
                breakConn(conns_[i]);
                continue;
            }
            queue_.emplace(conns_[i].due, i);
        }
        std::array<epoll_event, maxEvents> events{};
        const std::int64_t drainUntil = stopAt_ + drainNs;
        for (;;) {
            std::int64_t now = nowNs();
            while (!queue_.empty() && queue_.top().first <= now && now < stopAt_) {
                const std::size_t i = queue_.top().second;
                queue_.pop();
                sendOne(conns_[i]);
            }
            if (now >= stopAt_ && inFlight_ == 0) {
                break;
            }
            if (now >= drainUntil) {
                tally_.unanswered += inFlight_;
                break;
            }
            std::int64_t wakeAt = now < stopAt_ ? stopAt_ : drainUntil;
            if (!queue_.empty() && now < stopAt_) {
                wakeAt = std::min(wakeAt, queue_.top().first);
            }
            const std::int64_t wait = std::max<std::int64_t>(wakeAt - now, 0);
            const timespec timeout{static_cast<time_t>(wait / nsPerSecond),
                                   static_cast<long>(wait % nsPerSecond)};
            const int n = epoll_pwait2(epollFd_, events.data(), maxEvents, &timeout, nullptr);
            now = nowNs();
            for (int k = 0; k < n; ++k) {
                const auto &ev = events[static_cast<std::size_t>(k)];
                receive(ev.data.u64, now);
            }
        }
        for (Conn &c : conns_) {
            if (c.fd >= 0) {
                ::close(c.fd);
            }
        }
        if (epollFd_ >= 0) {
            ::close(epollFd_);
        }
        return std::move(tally_);
    }

  private:
    void breakConn(Conn &c) {
        if (!c.dead) {
            c.dead = true;
            ++tally_.broken;
            if (c.inFlight) {
                c.inFlight = false;
                --inFlight_;
                ++tally_.unanswered;
            }
        }
    }

    void sendOne(Conn &c) {
        if (c.dead) {
            return;
        }
        // A 33-byte request into an empty send buffer is taken whole or the connection is gone.
        const ssize_t sent = send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(request.size())) {
            breakConn(c);
            return;
        }
        c.inFlight = true;
        ++inFlight_;
        ++tally_.sent;
    }

    void receive(std::size_t index, std::int64_t now) {
        Conn &c = conns_[index];
        if (c.dead) {
            return;
        }
        std::array<char, 4096> buf{};
        const ssize_t got = recv(c.fd, buf.data(), buf.size(), 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (got <= 0) {
            breakConn(c);
            (void)epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
            return;
        }
        c.input.append(buf.data(), static_cast<std::size_t>(got));
        const bench::ReplyScan scan = bench::scanReply(c.input);
        if (scan.malformed || (scan.complete && (!c.inFlight || scan.size != c.input.size()))) {
            // Unasked or unframed bytes: the connection no longer lines up with its schedule.
            breakConn(c);
            (void)epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
            return;
        }
        if (!scan.complete) {
            return;
        }
        c.input.clear();
        c.inFlight = false;
        --inFlight_;
        if (scan.status != 200) {
            ++tally_.non200;
        }
        if (c.due >= measureFrom_) {
            tally_.latencies.push_back(now - c.due);
        }
        c.due = period_ != 0 ? c.due + period_ : now + think_;
        queue_.emplace(c.due, index);
    }

    using Due = std::pair<std::int64_t, std::size_t>;

    std::vector<Conn> conns_;
    std::int64_t period_;
    std::int64_t think_;
    std::int64_t measureFrom_;
    std::int64_t stopAt_;
    int epollFd_ = -1;
    std::size_t inFlight_ = 0;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> queue_;
    Tally tally_;
};

bool parseArgs(int argc, char **argv, Options &o) {
    const bool ok = bench::parseKeyValues(argc, argv, o.port, [&o](auto key, auto value) {
        return key == "--port"          ? parseNumber(value, o.port)
               : key == "--connections" ? parseNumber(value, o.connections)
               : key == "--rate"        ? parseNonNegative(value, o.rate)
               : key == "--think"       ? parseNonNegative(value, o.thinkMs)
               : key == "--duration"    ? parseNonNegative(value, o.durationSeconds)
               : key == "--warmup"      ? parseNonNegative(value, o.warmupSeconds)
               : key == "--threads"     ? parseNumber(value, o.threads)
                                        : false;
    });
    return ok && o.port != 0 && o.connections != 0 && o.rate > 0 && o.durationSeconds > 0;
}

int connectTo(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Nearest-rank percentile, in microseconds.
double percentile(const std::vector<std::int64_t> &sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    const double rank = std::ceil(p * static_cast<double>(sorted.size()));
    const auto index = static_cast<std::size_t>(std::max(rank, 1.0)) - 1;
    return static_cast<double>(sorted[std::min(index, sorted.size() - 1)]) / 1000.0;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parseArgs(argc, argv, o)) {
        std::fprintf(stderr, "usage: latency [--port P] [--connections C] [--rate R | --think MS] "
                             "[--duration S] [--warmup S] [--threads T]\n");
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

    const auto think = static_cast<std::int64_t>(o.thinkMs * 1e6);
    // With think time the first requests are still spread over one pause, not sent at once.
    const auto gap =
        think > 0 ? std::max<std::int64_t>(think / static_cast<std::int64_t>(o.connections), 1)
                  : static_cast<std::int64_t>(static_cast<double>(nsPerSecond) / o.rate);
    const auto period = think > 0 ? 0 : gap * static_cast<std::int64_t>(o.connections);
    std::vector<std::vector<Conn>> groups(o.threads);
    for (std::size_t i = 0; i < o.connections; ++i) {
        Conn c;
        c.fd = connectTo(o.port);
        if (c.fd < 0) {
            std::perror("latency: connect");
            for (auto &g : groups) {
                for (Conn &open : g) {
                    ::close(open.fd);
                }
            }
            return 1;
        }
        groups[i % o.threads].push_back(std::move(c));
    }
    // Staggered so that the requests of all connections together are evenly spaced.
    const std::int64_t start = nowNs() + 20'000'000;
    std::size_t slot = 0;
    for (std::size_t i = 0; i < o.connections; ++i) {
        groups[i % o.threads][i / o.threads].due = start + static_cast<std::int64_t>(slot++) * gap;
    }
    const auto measureFrom =
        start + static_cast<std::int64_t>(o.warmupSeconds * static_cast<double>(nsPerSecond));
    const auto stopAt = measureFrom + static_cast<std::int64_t>(o.durationSeconds *
                                                                static_cast<double>(nsPerSecond));

    std::vector<Tally> tallies(o.threads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < o.threads; ++t) {
        threads.emplace_back([&, t] {
            Sender sender(std::move(groups[t]), period, think, measureFrom, stopAt);
            tallies[t] = sender.run();
        });
    }
    for (auto &th : threads) {
        th.join();
    }

    Tally all;
    for (Tally &t : tallies) {
        all.latencies.insert(all.latencies.end(), t.latencies.begin(), t.latencies.end());
        all.sent += t.sent;
        all.non200 += t.non200;
        all.broken += t.broken;
        all.unanswered += t.unanswered;
    }
    std::sort(all.latencies.begin(), all.latencies.end());
    const double achieved = static_cast<double>(all.latencies.size()) / o.durationSeconds;
    const double p50 = percentile(all.latencies, 0.50);
    const double p90 = percentile(all.latencies, 0.90);
    const double p99 = percentile(all.latencies, 0.99);
    const double p999 = percentile(all.latencies, 0.999);
    const double max = percentile(all.latencies, 1.0);
    if (think > 0) {
        std::printf("latency: %zu connections, %.3g ms pause after each reply, %.0f requests/s "
                    "measured over %.1f s (%zu threads)\n",
                    o.connections, o.thinkMs, achieved, o.durationSeconds, o.threads);
    } else {
        std::printf("latency: %zu connections, %.0f requests/s asked, %.0f measured over %.1f s "
                    "(%zu threads)\n",
                    o.connections, o.rate, achieved, o.durationSeconds, o.threads);
    }
    std::printf("latency: p50 %.1f us, p90 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us\n", p50,
                p90, p99, p999, max);
    if (all.non200 != 0 || all.broken != 0 || all.unanswered != 0) {
        std::printf("latency: %llu non-200 replies, %llu broken connections, %llu unanswered\n",
                    static_cast<unsigned long long>(all.non200),
                    static_cast<unsigned long long>(all.broken),
                    static_cast<unsigned long long>(all.unanswered));
    }
    std::printf("RESULT sent=%llu measured=%zu rate=%.0f p50_us=%.1f p90_us=%.1f p99_us=%.1f "
                "p999_us=%.1f max_us=%.1f non200=%llu broken=%llu unanswered=%llu\n",
                static_cast<unsigned long long>(all.sent), all.latencies.size(), achieved, p50, p90,
                p99, p999, max, static_cast<unsigned long long>(all.non200),
                static_cast<unsigned long long>(all.broken),
                static_cast<unsigned long long>(all.unanswered));
    return all.non200 == 0 && all.broken == 0 && all.unanswered == 0 ? 0 : 1;
}

/*
 * Client threads each loop over one GET request at a time until a stop flag is set, and each
 * attempt ends as exactly one Outcome. An attempt connects if it holds no connection, then sends
 * and reads under one deadline that covers both steps, and its result is merged into the totals of
 * its kind under a mutex. A separate atomic count of answers lets another thread wait for progress
 * while the load runs. The totals are read without the lock, so read them only after stop() has
 * joined the threads.
 */
#include "restart_load.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view request = "GET /clock HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr std::string_view closingRequest =
    "GET /clock HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

enum class Outcome : std::uint8_t { answered, refused, lost, cut };

// Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning with 0. A passed deadline
// gives 0, because poll() takes a negative timeout as no limit.
int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// A connection to 127.0.0.1:port, or -1 with what became of the request.
int connectTo(int port, Clock::time_point deadline, Outcome &failure) {
    // Non-blocking, so that the waiting happens in poll(), where the deadline bounds it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure = Outcome::lost;
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int error = 0;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        error = errno;
        // The connect goes on in the background. Writable means only that it has finished, so
        // SO_ERROR tells whether it succeeded; a poll that runs out counts as ETIMEDOUT.
        if (error == EINPROGRESS) {
            pollfd ready{fd, POLLOUT, 0};
            socklen_t length = sizeof error;
            error = ::poll(&ready, 1, msLeft(deadline)) == 1 &&
                            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0
                        ? error
                        : ETIMEDOUT;
        }
    }
    if (error != 0) {
        ::close(fd);
        // Only an active refusal counts as refused; a timeout or any other error is lost.
        failure = error == ECONNREFUSED ? Outcome::refused : Outcome::lost;
        return -1;
    }
    return fd;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // Taken as unsigned char because std::tolower is undefined for negative values other than EOF.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Sends `bytes` on `fd` and reads the whole reply; `closes` says the reply closes the
// connection.
Outcome exchangeOn(int fd, std::string_view bytes, Clock::time_point deadline, bool &closes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, sending to a connection the server has closed would raise SIGPIPE
        // and by default end the whole process. A short send leaves the rest for the next turn.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, msLeft(deadline)) != 1) {
                return Outcome::lost;
            }
            continue;
        }
        return Outcome::lost;
    }
    std::string reply;
    for (;;) {
        // Searched again after every chunk, since the head and the body may arrive in pieces.
        if (const std::size_t headEnd = reply.find("\r\n\r\n"); headEnd != std::string::npos) {
            // The two extra bytes keep the last header line's CRLF, which the search for
            // "connection: close" needs to match there too.
            const std::string head = lower(std::string_view(reply).substr(0, headEnd + 2));
            const std::size_t field = head.find("\r\ncontent-length:");
            if (field == std::string::npos) {
                return Outcome::cut; // every reply here carries its length
            }
            // 17 is the length of "\r\ncontent-length:"; strtoul skips the space and stops at the
            // CR. With headEnd 60 and a length of 5, the reply is whole at 69 bytes.
            const std::size_t length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
            if (reply.size() >= headEnd + 4 + length) {
                closes = head.find("\r\nconnection: close\r\n") != std::string::npos;
                return Outcome::answered;
            }
        }
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, msLeft(deadline)) != 1) {
            return reply.empty() ? Outcome::lost : Outcome::cut;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            reply.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return reply.empty() ? Outcome::lost : Outcome::cut;
        }
    }
}

void count(LoadCounts &counts, Outcome outcome, Clock::time_point begin) {
    switch (outcome) {
    case Outcome::answered:
        ++counts.answered;
        // Only answered requests count towards the wait, so a timeout never shows up here.
        counts.longestWait =
            std::max(counts.longestWait,
                     std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin));
        return;
    case Outcome::refused:
        ++counts.refused;
        return;
    case Outcome::lost:
        ++counts.lost;
        return;
    case Outcome::cut:
        ++counts.cut;
        return;
    }
}

} // namespace

void LoadCounts::add(const LoadCounts &other) {
    answered += other.answered;
    refused += other.refused;
    lost += other.lost;
    cut += other.cut;
    longestWait = std::max(longestWait, other.longestWait);
}

std::string LoadCounts::text() const {
    char line[160];
    std::snprintf(
        line, sizeof line, "answered %llu, refused %llu, lost %llu, cut %llu, longest wait %.1f ms",
        static_cast<unsigned long long>(answered), static_cast<unsigned long long>(refused),
        static_cast<unsigned long long>(lost), static_cast<unsigned long long>(cut),
        static_cast<double>(longestWait.count()) / 1000.0);
    return line;
}

RestartLoad::RestartLoad(Options options) : options_(options) {
    for (int i = 0; i < options_.fresh; ++i) {
        threads_.emplace_back([this] { run(false); });
    }
    for (int i = 0; i < options_.kept; ++i) {
        threads_.emplace_back([this] { run(true); });
    }
}

// Destroying a std::thread that is still joinable would terminate the process.
RestartLoad::~RestartLoad() {
    stop();
}

void RestartLoad::stop() {
    stopping_.store(true);
    // A request in flight is finished first, so this can take up to replyLimit. A second call
    // finds nothing joinable.
    for (std::thread &thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

bool RestartLoad::awaitAnswers(std::uint64_t more, std::chrono::milliseconds limit) const {
    const std::uint64_t target = answered_.load() + more;
    const auto deadline = Clock::now() + limit;
    while (answered_.load() < target) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void RestartLoad::record(LoadCounts &into, const LoadCounts &from) {
    // Raised before the totals are, so a waiter may briefly see an answer that they lack.
    answered_.fetch_add(from.answered);
    const std::lock_guard lock(mutex_);
    into.add(from);
}

// One client: on a new connection per request, or on one kept-alive connection that it replaces
// only once a request on it has failed or been told the connection closes.
void RestartLoad::run(bool keepAlive) {
    int fd = -1;
    auto next = Clock::now();
    while (!stopping_.load()) {
        LoadCounts counts;
        const auto begin = Clock::now();
        const auto deadline = begin + options_.replyLimit;
        Outcome outcome = Outcome::lost;
        if (fd < 0) {
            fd = connectTo(options_.port, deadline, outcome);
        }
        if (fd >= 0) {
            bool closes = false;
            outcome = exchangeOn(fd, keepAlive ? request : closingRequest, deadline, closes);
            // No retry: a lost request stays lost, and only the next one gets a new connection.
            if (!keepAlive || outcome != Outcome::answered || closes) {
                ::close(fd);
                fd = -1;
            }
        }
        count(counts, outcome, begin);
        record(keepAlive ? keptCounts_ : freshCounts_, counts);
        // With a 1 ms interval, a request due at 10 ms and done at 10.3 is followed at 11; one
        // done at 15 is followed at once, with no burst to catch up.
        next = std::max(next + options_.interval, Clock::now());
        std::this_thread::sleep_until(next); // the load's pace
    }
    // A kept connection is still open when the loop ends after an answered request.
    if (fd >= 0) {
        ::close(fd);
    }
}

} // namespace e2e

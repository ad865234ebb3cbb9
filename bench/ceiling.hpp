// What the two ceilings (ceiling.cpp on epoll, uring.cpp on io_uring) share, so that they differ
// only in the I/O model: the canned replies, counting the ends of request heads across reads, the
// listener and the command line.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// Same size and shape as the real server's reply to GET /clock.
constexpr std::string_view keepReply = "HTTP/1.1 200 OK\r\n"
                                       "Date: Tue, 22 Dec 2026 05:19:31 GMT\r\n"
                                       "Content-Type: text/plain; charset=utf-8\r\n"
                                       "Content-Length: 16\r\n"
                                       "\r\n"
                                       "179838017.123456";
constexpr std::string_view closeReply = "HTTP/1.1 200 OK\r\n"
                                        "Date: Tue, 22 Dec 2026 05:19:31 GMT\r\n"
                                        "Content-Type: text/plain; charset=utf-8\r\n"
                                        "Content-Length: 16\r\n"
                                        "Connection: close\r\n"
                                        "\r\n"
                                        "179838017.123456";
static_assert(closeReply.size() < 256, "an offset into a reply fits a byte");
constexpr std::string_view headEnd = "\r\n\r\n";
constexpr std::uint16_t defaultPort = 5050;

// Counts the head ends in bytes, carry being how many bytes of "\r\n\r\n" the previous read
// ended with; updates carry for the next read.
inline std::size_t countHeadEnds(std::string_view bytes, std::uint8_t &carry) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (carry != 0 && pos < bytes.size()) {
        const char c = bytes[pos++];
        if (c == headEnd[carry]) {
            if (++carry == headEnd.size()) {
                ++count;
                carry = 0;
            }
        } else {
            carry = c == '\r' ? 1 : 0;
        }
    }
    if (carry != 0) {
        return count;
    }
    for (std::size_t hit; (hit = bytes.find(headEnd, pos)) != std::string_view::npos;) {
        ++count;
        pos = hit + headEnd.size();
    }
    const std::string_view tail = bytes.substr(pos);
    for (std::size_t k = headEnd.size() - 1; k > 0; --k) {
        if (tail.ends_with(headEnd.substr(0, k))) {
            carry = static_cast<std::uint8_t>(k);
            break;
        }
    }
    return count;
}

// The reply repeated back to back: any run of owed replies, starting at an offset inside one, is
// then one contiguous slice, up to copies - 1 replies long.
inline std::string repeatReply(std::string_view reply, std::size_t copies) {
    std::string out;
    out.reserve(reply.size() * copies);
    for (std::size_t i = 0; i < copies; ++i) {
        out += reply;
    }
    return out;
}

// A listener of its own for each thread (SO_REUSEPORT), so that accepts run in parallel. Returns
// -1 with errno set on failure.
inline int openListener(std::uint16_t port, int typeFlags) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | typeFlags, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One serving thread per CPU this process may run on.
inline std::vector<std::size_t> usableCpus() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    std::vector<std::size_t> cpus;
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &mask)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

// Best effort: an unpinned thread still works, only less predictably.
inline void pinToCpu(std::size_t cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)sched_setaffinity(0, sizeof one, &one);
}

struct CeilingOptions {
    bool closeMode = false;
    bool probe = false;
    bool oneListener = false;
    bool hold = false;
    std::string_view wait = "multishot"; // the io_uring ceiling's way of waiting for a request
    std::uint16_t port = defaultPort;
};

// Usage: NAME [--close] [--probe | --wait W | --one-listener | --hold] [PORT], PORT defaulting
// to BACKEND_PORT, then 5050; --probe and --wait only where probeAllowed, --one-listener and
// --hold where it is not. False after printing
// why on a bad port.
inline bool parseCeilingOptions(int argc, char **argv, const char *name, bool probeAllowed,
                                CeilingOptions &out) {
    std::string_view portText;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--close") {
            out.closeMode = true;
        } else if (probeAllowed && arg == "--probe") {
            out.probe = true;
        } else if (probeAllowed && arg == "--wait" && i + 1 < argc) {
            out.wait = argv[++i];
        } else if (!probeAllowed && arg == "--one-listener") {
            out.oneListener = true;
        } else if (!probeAllowed && arg == "--hold") {
            out.hold = true;
        } else {
            portText = arg;
        }
    }
    if (portText.empty()) {
        const char *env = std::getenv("BACKEND_PORT");
        portText = env != nullptr ? env : "";
    }
    if (portText.empty()) {
        return true;
    }
    const auto *end = portText.data() + portText.size();
    const auto [ptr, ec] = std::from_chars(portText.data(), end, out.port);
    if (ec != std::errc{} || ptr != end || out.port == 0) {
        std::fprintf(stderr, "%s: bad port \"%.*s\"\n", name, static_cast<int>(portText.size()),
                     portText.data());
        return false;
    }
    return true;
}

} // namespace bench

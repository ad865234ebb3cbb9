#pragma once

// The client end of a socket a worker serves: send a request, read until its replies are whole.

#include <poll.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace testing_support {

// Sends `request` on `fd` and reads into `reply` until `replies` replies with the body "tick"
// have arrived. Returns "" or what went wrong; waits at most 5 s for each read.
inline std::string awaitTicks(int fd, std::string_view request, int replies, std::string &reply) {
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        return "write failed";
    }
    char buffer[512];
    std::size_t at = 0;
    for (int ticks = 0; ticks < replies;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 5000) != 1) {
            return "no reply within 5 s: " + reply;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return "closed: " + reply;
        }
        reply.append(buffer, static_cast<std::size_t>(n));
        while ((at = reply.find("\r\n\r\ntick", at)) != std::string::npos) {
            ++ticks;
            at += 8;
        }
    }
    return {};
}

} // namespace testing_support

#pragma once

// A connection driven over memory by the same driver as the workers', with a fixed clock and a
// small route table: the fixture of the connection and driver tests.

#include "http/connection.hpp"
#include "tests/http/loopback.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace session {

// 2023-03-01 00:00:00 UTC.
inline timespec fixedClock() {
    return {1677628800, 0};
}
inline constexpr std::string_view date = "Wed, 01 Mar 2023 00:00:00 GMT";

inline void tick(http::ReplyWriter &w, const http::Request &) {
    (void)w.write("167762880.000000");
}

inline void big(http::ReplyWriter &w, const http::Request &) {
    (void)w.write(std::string(3000, 'x'));
}

// One connection driven over memory by the same driver as the workers', with a level-triggered
// loop; the peer's window is unlimited unless a test sets it.
struct Session {
    Session() {
        routes.handle("/clock", tick);
        routes.handle("/big", big);
    }

    // Delivers `bytes` in pieces of at most `piece` bytes, driving the connection after each,
    // and returns what it sent meanwhile.
    std::string feed(std::string_view bytes, std::size_t piece = SIZE_MAX) {
        const std::size_t before = transport.sent.size();
        for (std::size_t at = 0; at < bytes.size() && last.next != http::Next::close; at += piece) {
            transport.arrive(bytes.substr(at, piece));
            last = loopback::runLoopback(connection, ctx, transport, last);
        }
        return transport.sent.substr(before);
    }

    http::RouteTable routes;
    http::ServeContext ctx{routes, fixedClock};
    http::Connection connection;
    loopback::LoopbackTransport transport;
    http::Step last = loopback::newConnection;

    // Whether the driver has decided to close, at once or after lingering.
    bool closes() const {
        return last.next == http::Next::close || connection.lingering();
    }
};

inline std::string clockReply(std::string_view extra = "") {
    return "HTTP/1.1 200 OK\r\nDate: " + std::string(date) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n" +
           std::string(extra) + "\r\n167762880.000000";
}

inline std::string get(std::string_view target = "/clock") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

inline std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos;
         at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

} // namespace session

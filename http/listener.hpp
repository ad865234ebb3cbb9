#pragma once

#include "http/error.hpp"
#include "http/fd.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace http {

struct PortResult {
    int port = 0;
    Error error;
};

// Resolves a port text: a decimal number 0 to 65535 with an optional "+" (the empty text is 0,
// which lets the system choose), or else a service name from the system's services database.
PortResult resolvePort(std::string_view text);

struct Listener {
    Fd fd;
    std::string name; // the bound address, "[::]:5050", for messages
    int port = 0;     // the bound port, also the one the system chose for port 0
};

struct ListenResult {
    Listener listener;
    Error error; // "listen tcp :5050: bind: address already in use"
};

// A listening, non-blocking TCP socket for `address`, "host:port" with an empty host meaning all
// local addresses (one dual-stack socket where the system has IPv6). The accepted connections
// inherit the socket options that every connection gets: no-delay, and keep-alive probes after 15 s
// idle and every 15 s.
ListenResult listenTcp(std::string_view address);

} // namespace http

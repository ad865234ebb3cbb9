#pragma once

#include "http/error.hpp"
#include "http/fd.hpp"

#include <cstdint>
#include <optional>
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
    // Passed by a supervisor, which keeps a copy of its own: never shut down, and what is still
    // queued when serving stops is left to the next process.
    bool inherited = false;
    // Accepted connections do not inherit the options every connection gets (a supervisor's
    // socket, whose options are its own): they are set on each one.
    bool setsOptions = false;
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

// A listening socket passed by systemd's protocol (sd_listen_fds(3)): when LISTEN_PID is this
// process and LISTEN_FDS is 1, descriptor 3, checked as sd_is_socket_inet() does (a listening
// IPv4 or IPv6 stream socket) and made non-blocking and close-on-exec; its address, backlog and
// options stay as the supervisor set them. Nothing (nullopt) when LISTEN_PID names another
// process or either variable is absent, not a number or 0 sockets; an error for a descriptor
// that fails the checks or more than one, and for one bound to another port than `address`
// names (unless it names port 0): the start-up line has named that port. The variables are
// removed from the environment in every case, before any thread runs, so that no child takes
// them for its own.
std::optional<ListenResult> inheritedListener(std::string_view address = ":0");

// Gives an accepted connection the options every connection gets, where its listener did not
// pass them on (Listener::setsOptions). False when the system refused one.
bool setConnectionOptions(int fd);

} // namespace http

#pragma once

#include "http/error.hpp"
#include "http/fd.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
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

// How the accept loop treats a failed accept.
enum class AcceptFailure : std::uint8_t {
    retry,   // the connection died in the queue, or a signal: try again at once
    backoff, // resources ran out for now: wait, then try again
    fatal,   // the listener itself is unusable: serving ends
};
AcceptFailure classifyAcceptError(int error);

// The wait after a run of temporary failures: 5 ms, doubling, at most 1 s. Zero means none yet.
std::chrono::milliseconds nextRetryDelay(std::chrono::milliseconds previous);
// A wait as the diagnostic prints it: "5ms", "640ms", "1s".
std::string formatDelay(std::chrono::milliseconds delay);

enum class AcceptMode : std::uint8_t {
    forever,       // until serving fails for good
    untilAccepted, // until one connection is accepted, or none is waiting
};

// Accepts connections until a failure that is neither temporary nor passing, and returns it
// (or, in untilAccepted mode, returns no error once it has accepted one or found none waiting).
// Each accepted socket (non-blocking, close-on-exec) goes to `handOff`. Temporary failures are
// retried after a growing wait, each announced by a diagnostic line on standard error.
Error acceptLoop(const Listener &listener, const std::function<void(int fd)> &handOff,
                 AcceptMode mode = AcceptMode::forever);

} // namespace http

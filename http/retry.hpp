#pragma once

// How the serving layer treats a failed call that it may try again: accepting a connection, and
// a worker's wait for events. Pure rules, one place for both.

#include <chrono>
#include <cstdint>
#include <string>

namespace http {

enum class Failure : std::uint8_t {
    retry,   // passing (a connection that died in the queue, a signal): try again at once
    backoff, // resources ran out for now: wait, then try again
    fatal,   // the descriptor itself is unusable: serving ends
};
// A failed accept.
Failure classifyAcceptError(int error);
// A failed wait of a worker's event loop (epoll_wait, io_uring_enter), or of its wake-up.
Failure classifyWaitError(int error);

// The wait after a run of temporary failures: 5 ms, doubling, at most 1 s. Zero means none yet.
std::chrono::milliseconds nextRetryDelay(std::chrono::milliseconds previous);
// A wait as the diagnostic prints it: "5ms", "640ms", "1s".
std::string formatDelay(std::chrono::milliseconds delay);

} // namespace http

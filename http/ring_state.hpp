#pragma once

// What the ring loop's units (http/ring_loop.cpp, http/ring_idle.cpp) share: the ring's sizes
// and an endpoint's marks on this loop. Not for other modules.

#include "http/loop.hpp"

#include <cstddef>
#include <cstdint>

namespace http::ring {

// A full submission queue is handed to the kernel on the spot (nextSqe), so a short one costs
// only an extra io_uring_enter in a very large batch. Completions beyond the queue's room are
// kept by the kernel until there is room; this one holds a batch of a thousand busy connections
// (a poll report, a receive and a send each). Both rings are resident from the start.
inline constexpr unsigned submissionEntries = 256;
inline constexpr unsigned completionEntries = 4096;
// Connections a ring has held at once beyond which it is made anew once they are all gone: the
// kernel keeps a request object for each (bench/armed), and making a ring costs far less than
// those are worth.
inline constexpr std::size_t reopenAfter = 256;

// An endpoint's state on this loop, in its loopState bits: the operations in flight for it,
// whether its descriptor is closed already (it goes back to the core once nothing in flight
// names it), whether it is parked (waits on a poll) and the poll reported input that no receive
// has taken yet, whether it received since the last trim tick, and whether it is in the list the
// tick looks through. Read through the questions below, never as a mask.
enum class Mark : std::uint8_t {
    receiving = 1,
    sending = 2,
    dying = 4,
    polling = 8,
    readable = 16,
    parked = 32,
    recent = 64,
    listed = 128,
};

inline bool has(const Endpoint &endpoint, Mark mark) {
    return (endpoint.loopState & static_cast<std::uint32_t>(mark)) != 0;
}
inline void set(Endpoint &endpoint, Mark mark) {
    endpoint.loopState |= static_cast<std::uint32_t>(mark);
}
inline void clear(Endpoint &endpoint, Mark mark) {
    endpoint.loopState &= ~static_cast<std::uint32_t>(mark) & 0xffu;
}
// Some operation of the loop's still names the endpoint.
inline bool inFlight(const Endpoint &endpoint) {
    return has(endpoint, Mark::receiving) || has(endpoint, Mark::sending) ||
           has(endpoint, Mark::polling);
}
// A receive may be armed by the loop itself: none is, and no send is in flight, whose
// completion leads the driver to ask for one.
inline bool receiveIdle(const Endpoint &endpoint) {
    return !has(endpoint, Mark::receiving) && !has(endpoint, Mark::sending);
}
// Closed, and nothing names it any more: back to the core.
inline bool done(const Endpoint &endpoint) {
    return has(endpoint, Mark::dying) && !inFlight(endpoint);
}

} // namespace http::ring

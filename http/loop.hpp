#pragma once

// The seam between a worker's core (http/worker) and its event loop: the few calls the core
// makes on a loop, and the few a loop makes back. The loops (http/epoll_loop, http/ring_loop)
// are peers behind it; each knows its own operations and nothing of the core's state.

#include "http/deadline.hpp"
#include "http/error.hpp"
#include "http/transport.hpp"

#include <cstdint>

namespace http {

// One connection's descriptor as its loop sees it: the loop's whole record of it. The core
// keeps it at the start of the connection's slot; only the worker that owns the slot reads or
// writes it. Aligned to 8 so that a completion can name it with the operation in its low bits.
struct alignas(8) Endpoint {
    int fd = -1; // -1 once the loop has closed the socket (or queued its close)
    // Counts the connections this record has held, so that a lingering entry or a completion
    // never acts on a later one. Wrapping would take 16 million connections through one slot
    // within one lingering time.
    std::uint32_t generation : 24 = 0;
    std::uint32_t loopState : 8 = 0; // the loop's own: what it watches or has in flight
};
static_assert(sizeof(Endpoint) == 8);

// The calls a loop makes back into its worker's core, on the worker's thread: the results of
// the operations it performed, for the core to hand to its driver, and the descriptors' ends.
class LoopOwner {
  public:
    // Readiness: `endpoint` is ready as `ready` says, and `transport` performs non-blocking
    // calls on it. Returns what to watch it for next, or to close it.
    virtual Step ready(Endpoint &endpoint, Transport &transport, Readiness ready) = 0;
    // Completions: a receive or a send on `endpoint` completed; `io` submits what follows.
    virtual void received(Endpoint &endpoint, Submissions &io, const Received &got) = 0;
    virtual void sent(Endpoint &endpoint, Submissions &io, IoResult result) = 0;
    // The loop closed the socket of `endpoint` (or queued its close): one connection fewer.
    virtual void closed(Endpoint &endpoint) = 0;
    // Nothing the loop has in flight names `endpoint` any more: the core makes it new and takes
    // it back once the current batch of events is done.
    virtual void release(Endpoint &endpoint) = 0;
    // The listener is readable (or failed: accepting says how).
    virtual void listenerReady() = 0;

  protected:
    LoopOwner() = default;
    LoopOwner(const LoopOwner &) = default;
    LoopOwner &operator=(const LoopOwner &) = default;
    ~LoopOwner() = default;
};

// A failed read of the wake-up descriptor: never retried, whatever the error, since a worker
// that can no longer be woken would leave every socket handed to it waiting.
inline Error wakeFailure(int error) {
    return finalError(osError("eventfd read", error));
}

// An event loop: readiness or completions, on the worker's thread alone.
class Loop {
  public:
    virtual ~Loop() = default;
    Loop() = default;
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    // Starts watching the connected, non-blocking socket in `endpoint.fd` for input.
    virtual void attach(Endpoint &endpoint) = 0;
    // Closes the socket of `endpoint`: closed() at once, release() once nothing names it.
    virtual void close(Endpoint &endpoint) = 0;
    // Watches the listener, or stops; saying the same twice changes nothing. False when it
    // cannot watch it.
    virtual bool listen(bool on) = 0;
    // Waits for events until `deadline` (none: for as long as it takes), counted from `now`,
    // the core's last reading of the clock, or until the core's wake-up descriptor is written,
    // and handles every event that came. An error names the
    // failed call ("epoll_wait: bad file descriptor") and carries its error number, or 0 when
    // it must not be retried.
    virtual Error wait(Deadline deadline, TimePoint now) = 0;
    // Memory the loop keeps for bursts (io_uring's provided buffers): whether trim() would give
    // any back, and giving back what recent traffic did not use. The core calls trim() at its
    // steady tick while this or its buffer pool says so.
    virtual bool spare() const {
        return false;
    }
    virtual void trim() {
    }
};

} // namespace http

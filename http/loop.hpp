#pragma once

// The seam between a worker's core (http/worker) and its event loop: the few calls the core
// makes on a loop, and the few a loop makes back. The loops (http/epoll_loop, http/ring_loop)
// are peers behind it; each knows its own operations and nothing of the core's state.

#include "http/connection.hpp"
#include "http/deadline.hpp"
#include "http/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace http {

// One connection's place in its worker: the session and the bookkeeping of its socket. Only the
// worker that owns the slot reads or writes it.
struct alignas(64) Slot {
    Connection connection;
    int fd = -1; // -1 once the loop has closed the socket (or queued its close)
    // Counts the connections this slot has held, so that a lingering entry or a completion never
    // acts on a later one. Wrapping would take 16 million connections through one slot within one
    // lingering time.
    std::uint32_t generation : 24 = 0;
    std::uint32_t loopState : 8 = 0; // the loop's own: what it watches or has in flight
};
// An idle connection costs its worker one cache line and nothing else.
static_assert(sizeof(Slot) == 64);

// The calls a loop makes back into its worker's core, on the worker's thread.
class LoopOwner {
  public:
    // The per-worker buffers and caches the loop drives connections with.
    virtual ServeContext &context() = 0;
    // The connection in `slot` has shut down its sending side: its lingering close's clock
    // starts, and the core closes it through the loop when it runs out.
    virtual void linger(Slot &slot) = 0;
    // The loop closed the socket of `slot` (or queued its close): one connection fewer.
    virtual void closed(Slot &slot) = 0;
    // Nothing the loop has in flight names `slot` any more: the core makes it new and takes it
    // back once the current batch of events is done.
    virtual void release(Slot &slot) = 0;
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

    // Starts serving the connected, non-blocking socket in `slot.fd`.
    virtual void attach(Slot &slot) = 0;
    // Closes the connection in `slot`: closed() at once, release() once nothing names the slot.
    virtual void close(Slot &slot) = 0;
    // Watches the listener, or stops; saying the same twice changes nothing. False when it
    // cannot watch it.
    virtual bool listen(bool on) = 0;
    // Waits for events until `deadline` (none: for as long as it takes), or until the core's
    // wake-up descriptor is written, and handles every event that came. An error names the
    // failed call ("epoll_wait: bad file descriptor") and carries its error number, or 0 when
    // it must not be retried.
    virtual Error wait(Deadline deadline) = 0;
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

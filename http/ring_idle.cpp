// What a ring does for the connections that went idle and after a crowd has left: parking the
// connections that received nothing for a tick, the tick's trim of the provided buffers, and
// making the ring anew.

#include "http/ring_loop.hpp"
#include "http/ring_state.hpp"
#include "http/wake.hpp"

#include <cstdint>

namespace http {

using namespace ring;

bool RingLoop::spare() const {
    return buffers_.spare() || !active_.empty() || reopenDue();
}

// The kernel keeps every request object a ring has allocated, one for each request that was in
// flight at once, until the ring is closed (bench/armed): once a crowd has left, a new ring
// hands them back.
bool RingLoop::reopenDue() const {
    return attached_ == 0 && peakAttached_ >= reopenAfter;
}

// Only with no connection: nothing in flight then names an endpoint or a buffer, only the wake-up
// read and the listener's poll, which go with the old ring and are armed again on the new one.
// Should the new ring not come up, the old one serves on.
void RingLoop::reopen() {
    io_uring fresh{};
    unsigned flags = 0;
    if (setUpRing(fresh, submissionEntries, completionEntries, flags) != 0) {
        peakAttached_ = 0; // not tried again before the next crowd
        return;
    }
    // Queued closes must reach the kernel before the old ring goes.
    (void)io_uring_submit(&ring_);
    closeRing(ring_);
    ring_ = fresh;
    deferred_ = (flags & IORING_SETUP_DEFER_TASKRUN) != 0;
    entered_ = false;
    receivesInFlight_ = 0;
    unadvanced_ = 0;
    peakAttached_ = 0;
    buffers_.moveTo(ring_);
    armWake();
    listenArmed_ = false;
    if (listening_) {
        armListener();
    }
    // The old ring's read of the wake-up descriptor may have taken a wake-up that no completion
    // will report: the core looks at its mailbox after the next wait, which this one ends.
    (void)poke(wakeFd_); // fails only on a descriptor gone bad, which the next wait reports
}

// Whether no receive can have taken a buffer whose completion is still to come. With deferred
// task running the kernel runs receives only inside io_uring_enter, and the wait handled every
// completion its own enter brought: so none unless the ring was entered since (a full
// submission queue, a close submitted at once). Otherwise, only while no receive is in flight.
bool RingLoop::buffersAtRest() const {
    return deferred_ ? !entered_ : receivesInFlight_ == 0;
}

void RingLoop::trim() {
    park();
    buffers_.trim(ring_, buffersAtRest());
    if (reopenDue()) {
        reopen();
    }
}

// Connections that received nothing for a whole tick are parked: their waiting receive is
// cancelled (its completion then arms the poll), or the next read arms the poll instead of one.
void RingLoop::park() {
    std::size_t kept = 0;
    for (const Listed entry : active_) {
        Endpoint &endpoint = *entry.endpoint;
        if (endpoint.generation != entry.generation || !has(endpoint, Mark::listed) ||
            has(endpoint, Mark::dying)) {
            continue; // closed, or parked already
        }
        if (has(endpoint, Mark::recent)) {
            clear(endpoint, Mark::recent);
            active_[kept++] = entry;
            continue;
        }
        set(endpoint, Mark::parked);
        clear(endpoint, Mark::listed);
        if (has(endpoint, Mark::receiving)) {
            cancel(Op::receive, endpoint, skipSuccess());
        }
    }
    active_.truncate(kept);
    if (active_.capacity() > 4 * kept + 1024) {
        active_.shrink(); // a crowd left a long list behind
    }
}

} // namespace http

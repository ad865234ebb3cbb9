#pragma once

// Ring set-up for the workers' io_uring loop, and the probe that decides at start-up whether
// the workers run on io_uring or on epoll.

#include <liburing.h>

namespace http {

// How a ring is created: io_uring_queue_init_params, or a stand-in in the tests.
using RingInit = int (*)(unsigned entries, io_uring *ring, io_uring_params *params);

// Creates `ring` with the best set-up the kernel accepts. Single issuer lets the kernel skip
// locking for a ring only one thread submits to; deferred task running then does completion
// work only when that thread asks for completions, in one batch, instead of interrupting it.
// Returns 0 or a negated errno; `flags` tells which set-up took.
int setUpRing(io_uring &ring, unsigned entries, unsigned completionEntries, unsigned &flags,
              RingInit init = io_uring_queue_init_params);
// Closes a ring made by setUpRing; whatever is still in flight is cancelled with it.
void closeRing(io_uring &ring);

// Whether this kernel, under this process's restrictions, gives the io_uring loop what it needs:
// a ring, fast polling, the operations it submits and provided buffer rings. Probed once, on
// the first call; the answer holds for the process.
bool ringUsable();
// The same probe, run afresh: 0 or a negated errno saying what is missing.
int probeRing();

} // namespace http

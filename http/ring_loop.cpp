#include "http/ring_loop.hpp"

#include "http/deadline.hpp"
#include "http/driver.hpp"
#include "http/wake.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <utility>

namespace http {

namespace {

// A full submission queue is handed to the kernel on the spot (nextSqe), so a short one costs
// only an extra io_uring_enter in a very large batch. Completions beyond the queue's room are
// kept by the kernel until there is room; this one holds a batch of a thousand busy connections
// (a poll report, a receive and a send each). Both rings are resident from the start.
constexpr unsigned submissionEntries = 256;
constexpr unsigned completionEntries = 4096;
// Receives land in these; each is handed back as soon as the driver has copied its bytes, so
// the buffers a batch needs are the receives it completes. A worker starts with minBuffers in
// circulation, doubles them whenever a batch runs out (that receive is submitted again after
// the batch), and at the core's trim tick goes back to twice what the busiest recent batch took,
// handing the pages of the rest back to the system. The memory is reserved for maxBuffers and
// touched only as the kernel writes into it.
constexpr unsigned maxBuffers = 2048; // the ring's size: a power of two, as the kernel requires
constexpr unsigned minBuffers = 64;
constexpr std::size_t bufferSize = 2048;
constexpr std::uint16_t bufferGroup = 0;
// Connections a ring has held at once beyond which it is made anew once they are all gone: the
// kernel keeps a request object for each (bench/armed), and making a ring costs far less than
// those are worth.
constexpr std::size_t reopenAfter = 256;
constexpr std::uint16_t noBuffer = 0xffff; // held: the end of the stream, which has no buffer

// A slot's loop state on this loop: what is in flight for it, whether its descriptor is closed
// already (the slot goes back to the core once nothing in flight names it), whether it is
// parked (waits on a poll) and the poll reported input that no receive has taken yet, whether
// it received since the last trim tick, and whether it is in the list the tick looks through.
constexpr std::uint32_t receiving = 1;
constexpr std::uint32_t sending = 2;
constexpr std::uint32_t dying = 4;
constexpr std::uint32_t polling = 8;
constexpr std::uint32_t readable = 16;
constexpr std::uint32_t parked = 32;
constexpr std::uint32_t recent = 64;
constexpr std::uint32_t listed = 128;
constexpr std::uint32_t inFlight = receiving | sending | polling;

// Completion data: the operation in the low bits of the slot's address (slots are 64-byte
// aligned), the low 16 bits of the slot's generation in the top bits (user-space addresses
// fit in 48), so that a completion for a slot that has moved on is recognised and ignored.
constexpr std::uint64_t opMask = 63;
constexpr int genShift = 48;
constexpr std::uint64_t addressMask = (std::uint64_t{1} << genShift) - 1;

} // namespace

std::uint64_t RingLoop::tag(Op op, const Slot *slot) {
    const auto address = reinterpret_cast<std::uintptr_t>(slot);
    const std::uint64_t gen = slot != nullptr ? slot->generation & 0xffffu : 0;
    return (address & addressMask) | gen << genShift | static_cast<std::uint64_t>(op);
}

std::uint64_t RingLoop::listenTag() const {
    return tag(Op::listen, nullptr) | std::uint64_t{listenGen_ & 0xffffu} << genShift;
}

RingLoop::RingLoop(LoopOwner &owner, int wakeFd, int listenFd)
    : owner_(owner), ctx_(owner.context()), wakeFd_(wakeFd), listenFd_(listenFd) {
}

// Whatever is still in flight is cancelled with the ring; the core closes the descriptors.
RingLoop::~RingLoop() {
    if (ringUp_) {
        closeRing(ring_);
    }
    if (buffers_ != nullptr) {
        ::munmap(buffers_, maxBuffers * sizeof(io_uring_buf));
    }
    if (bufferBase_ != nullptr) {
        ::munmap(bufferBase_, maxBuffers * bufferSize);
    }
}

Error RingLoop::open() {
    unsigned flags = 0;
    if (const int result = setUpRing(ring_, submissionEntries, completionEntries, flags);
        result != 0) {
        return osError("io_uring_setup", -result);
    }
    ringUp_ = true;
    deferred_ = (flags & IORING_SETUP_DEFER_TASKRUN) != 0;
    // Set up by hand: this liburing has io_uring_register_buf_ring but not the helper that
    // allocates and registers in one call.
    void *ringMemory = ::mmap(nullptr, maxBuffers * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ringMemory == MAP_FAILED) {
        return osError("mmap", errno);
    }
    buffers_ = static_cast<io_uring_buf_ring *>(ringMemory);
    void *bufferMemory = ::mmap(nullptr, maxBuffers * bufferSize, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (bufferMemory == MAP_FAILED) {
        return osError("mmap", errno);
    }
    bufferBase_ = static_cast<char *>(bufferMemory);
    inRing_.assign(maxBuffers, false);
    if (const int result = registerBuffers(minBuffers); result != 0) {
        return osError("io_uring_register", -result);
    }
    armWake();
    return {};
}

// A fresh, empty buffer ring registered with the kernel, the buffers below `count` in it.
// Returns 0 or a negated errno.
int RingLoop::registerBuffers(unsigned count) {
    io_uring_buf_ring_init(buffers_);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uintptr_t>(buffers_);
    reg.ring_entries = maxBuffers;
    reg.bgid = bufferGroup;
    const int result = io_uring_register_buf_ring(&ring_, &reg, 0);
    registered_ = result == 0;
    std::fill(inRing_.begin(), inRing_.end(), false);
    returned_ = 0;
    circulating_ = 0;
    circulate(count);
    publishBuffers();
    return result;
}

io_uring_sqe *RingLoop::nextSqe() {
    io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
    while (sqe == nullptr) {
        // Full: hand the kernel what is queued so far and take the freed entries, with the
        // completions handled so far given back, so that the kernel has room for what these
        // post.
        io_uring_cq_advance(&ring_, std::exchange(unadvanced_, 0));
        const int submitted = io_uring_submit(&ring_);
        entered_ = true;
        sqe = io_uring_get_sqe(&ring_);
        if (sqe == nullptr && submitted < 0 && submitted != -EINTR) {
            // An operation that cannot be submitted leaves its connection waiting for good:
            // the batch goes on into a stand-in, and serving ends after it.
            if (!submitFailure_) {
                submitFailure_ = finalError(osError("io_uring_enter", -submitted));
            }
            lost_ = std::make_unique<io_uring_sqe>();
            return lost_.get();
        }
    }
    return sqe;
}

// A buffer a receive took, back to the ring unless it is out of circulation now.
void RingLoop::giveBack(std::uint16_t id) {
    if (id >= circulating_ || inRing_[id]) {
        return;
    }
    inRing_[id] = true;
    io_uring_buf_ring_add(buffers_, bufferBase_ + std::size_t{id} * bufferSize, bufferSize, id,
                          io_uring_buf_ring_mask(maxBuffers), returned_++);
}

// Puts the buffers below `count` in circulation; those the ring still holds from an earlier
// round stay where they are, so that no buffer is in it twice.
void RingLoop::circulate(unsigned count) {
    const unsigned from = circulating_;
    circulating_ = count;
    for (unsigned id = from; id < count; ++id) {
        giveBack(static_cast<std::uint16_t>(id));
    }
}

bool RingLoop::spare() const {
    return circulating_ > minBuffers || !active_.empty() || touched_ || reopenDue();
}

void RingLoop::releaseSlot(Slot &slot) {
    --attached_;
    owner_.release(slot);
}

// The kernel keeps every request object a ring has allocated, one for each request that was in
// flight at once, until the ring is closed (bench/armed): once a crowd has left, a new ring
// hands them back.
bool RingLoop::reopenDue() const {
    return attached_ == 0 && peakAttached_ >= reopenAfter;
}

// Only with no connection: nothing in flight then names a slot or a buffer, only the wake-up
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
    dropBufferPages();
    // Should registering fail (short of memory), receives end with ENOBUFS, and the batch that
    // sees one registers again.
    (void)registerBuffers(minBuffers);
    armWake();
    listenArmed_ = false;
    if (listening_) {
        armListener();
    }
    // The old ring's read of the wake-up descriptor may have taken a wake-up that no completion
    // will report: the core looks at its mailbox after the next wait, which this one ends.
    (void)poke(wakeFd_); // fails only on a descriptor gone bad, which the next wait reports
}

// The pages of the buffers in circulation go back; a later write faults its page in afresh.
void RingLoop::dropBufferPages() {
    (void)::madvise(bufferBase_, std::size_t{circulating_} * bufferSize, MADV_DONTNEED);
    touched_ = false;
}

// Whether no receive can have taken a buffer whose completion is still to come. With deferred
// task running the kernel runs receives only inside io_uring_enter, and the wait handled every
// completion its own enter brought: so none unless the ring was entered since (a full
// submission queue, a close submitted at once). Otherwise, only while no receive is in flight.
bool RingLoop::buffersAtRest() const {
    if (!held_.empty()) {
        return false;
    }
    return deferred_ ? !entered_ : receivesInFlight_ == 0;
}

// Buffers beyond the new number leave circulation only once the ring is the kernel's no more:
// while the buffers are at rest, the ring is unregistered, their pages handed back, and the ring
// registered again with the buffers below it. Otherwise the next tick tries again.
//
// After a tick in which no receive took a buffer, the pages of those still in circulation go
// back too, so that a worker whose connections all went idle keeps none of them. At rest no
// receive is about to write into one, and a later write only faults its page in afresh.
void RingLoop::trim() {
    park();
    const bool quiet = peakBatch_ == 0;
    const unsigned want =
        std::clamp(std::bit_ceil(std::max(2 * peakBatch_, 1U)), minBuffers, maxBuffers);
    peakBatch_ = 0;
    if (want < circulating_ && buffersAtRest() &&
        io_uring_unregister_buf_ring(&ring_, bufferGroup) == 0) {
        (void)::madvise(bufferBase_ + std::size_t{want} * bufferSize,
                        std::size_t{circulating_ - want} * bufferSize, MADV_DONTNEED);
        // Should registering fail (short of memory), receives end with ENOBUFS, and the batch
        // that sees one registers again.
        (void)registerBuffers(want);
    }
    if (quiet && touched_ && buffersAtRest()) {
        dropBufferPages();
    }
    if (reopenDue()) {
        reopen();
    }
}

// One release store for all the buffers handed back in a batch.
void RingLoop::publishBuffers() {
    if (returned_ != 0) {
        io_uring_buf_ring_advance(buffers_, returned_);
        returned_ = 0;
    }
}

Error RingLoop::wait(Deadline deadline) {
    int result = 0;
    if (!deadline) {
        result = io_uring_submit_and_wait(&ring_, 1);
    } else {
        __kernel_timespec wait = kernelTimeout(*deadline);
        io_uring_cqe *first = nullptr;
        result = io_uring_submit_and_wait_timeout(&ring_, &first, 1, &wait, nullptr);
    }
    // Completions that came are handled also when the wait failed: a full completion queue
    // (EBUSY) only empties so.
    io_uring_cqe *cqe = nullptr;
    unsigned head = 0;
    io_uring_for_each_cqe(&ring_, head, cqe) {
        // A copy: a submission while handling it may give its entry back to the kernel.
        const io_uring_cqe done = *cqe;
        ++unadvanced_;
        complete(done);
    }
    // One release store for the batch.
    io_uring_cq_advance(&ring_, std::exchange(unadvanced_, 0));
    entered_ = false; // every completion the wait's own enter brought is handled
    peakBatch_ = std::max(peakBatch_, takenInBatch_);
    touched_ = touched_ || takenInBatch_ != 0;
    takenInBatch_ = 0;
    if (ranOut_) {
        ranOut_ = false;
        if (registered_) {
            circulate(std::min(circulating_ * 2, maxBuffers));
        } else {
            (void)registerBuffers(minBuffers);
        }
    }
    publishBuffers();
    for (Slot *slot : retry_) {
        if (slot->fd >= 0 && (slot->loopState & (receiving | sending | dying)) == 0) {
            armReceive(*slot);
        }
    }
    retry_.clear();
    if (submitFailure_) {
        return submitFailure_;
    }
    if (wakeResult_ != 0) {
        return wakeFailure(-wakeResult_);
    }
    if (result < 0 && result != -ETIME) {
        return osError("io_uring_enter", -result);
    }
    return {};
}

void RingLoop::complete(const io_uring_cqe &cqe) {
    const std::uint64_t data = io_uring_cqe_get_data64(&cqe);
    if (data == LIBURING_UDATA_TIMEOUT) {
        return; // the wait's own timeout, on kernels without the extended wait argument
    }
    const auto op = static_cast<Op>(data & opMask);
    // The completion data is the slot's address; nothing cheaper names it.
    auto *slot =
        reinterpret_cast<Slot *>(data & addressMask & ~opMask); // NOLINT(performance-no-int-to-ptr)
    const auto gen = static_cast<std::uint32_t>(data >> genShift);
    switch (op) {
    case Op::wake:
        // The core drains its mailbox after every wait; a failed read is the wait's failure.
        if (cqe.res < 0 && cqe.res != -EINTR && cqe.res != -EAGAIN) {
            wakeResult_ = cqe.res;
            return;
        }
        armWake();
        return;
    case Op::listen:
        if (gen == (listenGen_ & 0xffffu)) {
            listenerReady(cqe);
        }
        return;
    case Op::unlisten:
    case Op::close:
    case Op::cancel:
        return; // nothing left to do, whatever the result
    case Op::receive:
    case Op::send:
    case Op::poll:
        break;
    }
    if (op == Op::receive && (cqe.flags & IORING_CQE_F_MORE) == 0) {
        --receivesInFlight_;
    }
    if ((cqe.flags & IORING_CQE_F_BUFFER) != 0) {
        const auto id = static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
        inRing_[id] = false;
        ++takenInBatch_;
    }
    if (slot->generation % 0x10000u != gen) {
        // Cannot happen while slots are released only when nothing names them; a buffer it
        // took still goes back.
        if ((cqe.flags & IORING_CQE_F_BUFFER) != 0) {
            giveBack(static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT));
        }
        return;
    }
    switch (op) {
    case Op::receive:
        receiveDone(*slot, cqe);
        return;
    case Op::send:
        sendDone(*slot, cqe.res);
        return;
    default:
        pollDone(*slot, cqe);
        return;
    }
}

void RingLoop::armWake() {
    io_uring_sqe *sqe = nextSqe();
    io_uring_prep_read(sqe, wakeFd_, &wakeCount_, sizeof wakeCount_, 0);
    io_uring_sqe_set_data64(sqe, tag(Op::wake, nullptr));
}

bool RingLoop::listen(bool on) {
    if (on == listening_ || listenFd_ < 0) {
        return true;
    }
    listening_ = on;
    if (on) {
        if (!listenArmed_) {
            armListener(); // a poll that fails completes with the error, for accept to judge
        }
        return true;
    }
    if (listenArmed_) {
        io_uring_sqe *sqe = nextSqe();
        io_uring_prep_poll_remove(sqe, listenTag());
        io_uring_sqe_set_data64(sqe, tag(Op::unlisten, nullptr));
        listenArmed_ = false;
    }
    ++listenGen_;
    return true;
}

// One-shot, armed again after each round of accepts: an armed poll reports at once when
// connections are already waiting, so none is left behind when a round stops short of them.
// Exclusive: a new connection wakes one waiting worker, not all of them.
void RingLoop::armListener() {
    io_uring_sqe *sqe = nextSqe();
    io_uring_prep_poll_add(sqe, listenFd_, POLLIN | (exclusive_ ? EPOLLEXCLUSIVE : 0U));
    io_uring_sqe_set_data64(sqe, listenTag());
    listenArmed_ = true;
}

void RingLoop::listenerReady(const io_uring_cqe &cqe) {
    listenArmed_ = false;
    if (!listening_) {
        return;
    }
    if (cqe.res == -EINVAL && exclusive_) {
        exclusive_ = false; // a kernel without exclusive polls: every watching worker is woken
        armListener();
        return;
    }
    // Also after a failed poll: accept says what is wrong with the listener, and the accept
    // policy acts on it.
    owner_.listenerReady();
    if (listening_ && !listenArmed_) {
        armListener();
    }
}

// The first receive is one-shot: a connection that closes after one request then has no
// receive to cancel before its close, which would hold its FIN back (bench/run --only close).
void RingLoop::attach(Slot &slot) {
    peakAttached_ = std::max(peakAttached_, ++attached_);
    slot.loopState = recent;
    armReceive(slot, true);
}

// Connections that received nothing for a whole tick are parked: their waiting receive is
// cancelled (its completion then arms the poll), or the next read arms the poll instead of one.
void RingLoop::park() {
    std::size_t kept = 0;
    for (const Listed entry : active_) {
        Slot &slot = *entry.slot;
        if (slot.generation != entry.generation || (slot.loopState & listed) == 0 ||
            (slot.loopState & dying) != 0) {
            continue; // closed, or parked already
        }
        if ((slot.loopState & recent) != 0) {
            slot.loopState &= ~recent & 0xffu;
            active_[kept++] = entry;
            continue;
        }
        slot.loopState = (slot.loopState | parked) & ~listed & 0xffu;
        if ((slot.loopState & receiving) != 0) {
            cancel(Op::receive, slot, skipSuccess());
        }
    }
    active_.truncate(kept);
    if (active_.capacity() > 4 * kept + 1024) {
        active_.shrink(); // a crowd left a long list behind
    }
}

// The connection reads. While it is active, a multishot receive (unless `once`): the kernel
// arms its poll once for every request that follows, rather than once per request as for a
// one-shot receive (bench/run --only keepalive1024,pipelined16). Parked, it waits on one
// multishot poll request instead, which costs the kernel less than a waiting receive
// (bench/armed), and a receive goes in only once the poll has reported input (or the last
// receive filled its buffer); that receive never waits (with nothing there it ends with EAGAIN).
void RingLoop::armReceive(Slot &slot, bool once) {
    if ((slot.loopState & parked) == 0) {
        if ((slot.loopState & listed) == 0) {
            active_.push({&slot, slot.generation});
            slot.loopState |= listed;
        }
        io_uring_sqe *sqe = nextSqe();
        if (once || !multishotReceive_) {
            io_uring_prep_recv(sqe, slot.fd, nullptr, 0, 0);
        } else {
            io_uring_prep_recv_multishot(sqe, slot.fd, nullptr, 0, 0);
        }
        sqe->flags |= IOSQE_BUFFER_SELECT;
        sqe->buf_group = bufferGroup;
        io_uring_sqe_set_data64(sqe, tag(Op::receive, &slot));
        slot.loopState |= receiving;
        ++receivesInFlight_;
        return;
    }
    if ((slot.loopState & polling) == 0) {
        io_uring_sqe *sqe = nextSqe();
        io_uring_prep_poll_add(sqe, slot.fd, POLLIN | POLLRDHUP);
        if (multishotPoll_) {
            sqe->len = IORING_POLL_ADD_MULTI;
        }
        io_uring_sqe_set_data64(sqe, tag(Op::poll, &slot));
        slot.loopState |= polling;
    }
    if ((slot.loopState & readable) == 0) {
        return;
    }
    io_uring_sqe *sqe = nextSqe();
    io_uring_prep_recv(sqe, slot.fd, nullptr, 0, MSG_DONTWAIT);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = bufferGroup;
    io_uring_sqe_set_data64(sqe, tag(Op::receive, &slot));
    slot.loopState = (slot.loopState | receiving) & ~readable & 0xffu;
    ++receivesInFlight_;
}

void RingLoop::pollDone(Slot &slot, const io_uring_cqe &cqe) {
    if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
        slot.loopState &= ~polling & 0xffu; // ended: armed again with the next read
    }
    if ((slot.loopState & dying) != 0) {
        if ((slot.loopState & inFlight) == 0) {
            releaseSlot(slot);
        }
        return;
    }
    if (cqe.res == -EINVAL && multishotPoll_) {
        multishotPoll_ = false; // a kernel with one-shot polls alone
    } else if (cqe.res == -ECANCELED) {
        // Ended by the kernel (it may end a multishot request, say when completions overflow):
        // nothing was reported.
    } else {
        // Input, the end of the stream or an error: the receive tells which.
        slot.loopState |= readable;
    }
    // Parked, neither sending nor receiving, and open: the connection is waiting for input.
    // Otherwise the next read action finds the report (or, active again, does not need it).
    if ((slot.loopState & (receiving | sending | parked)) == parked) {
        armReceive(slot);
    }
}

void RingLoop::receiveDone(Slot &slot, const io_uring_cqe &cqe) {
    if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
        slot.loopState &= ~receiving & 0xffu;
    }
    std::string_view bytes;
    std::uint16_t buffer = 0;
    const bool hasBuffer = (cqe.flags & IORING_CQE_F_BUFFER) != 0;
    if (hasBuffer) {
        buffer = static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
        bytes = std::string_view(bufferBase_ + std::size_t{buffer} * bufferSize,
                                 cqe.res > 0 ? static_cast<std::size_t>(cqe.res) : 0);
    }
    if ((slot.loopState & dying) != 0) {
        if (hasBuffer) {
            giveBack(buffer);
        }
        if ((slot.loopState & inFlight) == 0) {
            releaseSlot(slot);
        }
        return;
    }
    if (cqe.res == -EAGAIN) {
        return; // nothing there after all: the poll reports the next bytes
    }
    if (cqe.res == -ECANCELED) {
        // Parked while it waited: the poll takes over. Otherwise stopped while a send was in
        // flight: the send's completion arms it again, or armed nothing if it came first, while
        // this receive still counted as waiting.
        if ((slot.loopState & (receiving | sending)) == 0) {
            armReceive(slot);
        }
        return;
    }
    if (cqe.res == -ENOBUFS) {
        slot.loopState |= readable;
        ranOut_ = true;
        retry_.push_back(&slot);
        return;
    }
    if (cqe.res == -EINVAL && multishotReceive_ && (slot.loopState & parked) == 0) {
        multishotReceive_ = false; // a kernel with one-shot receives alone
        if ((slot.loopState & (receiving | sending)) == 0) {
            armReceive(slot);
        }
        return;
    }
    if ((slot.loopState & sending) != 0 && cqe.res >= 0) {
        hold(slot, cqe);
        return;
    }
    if (cqe.res > 0) {
        slot.loopState |= recent;
        if ((slot.loopState & parked) != 0) {
            // Active again: back to waiting receives, the poll cancelled.
            slot.loopState &= ~(parked | readable) & 0xffu;
            if ((slot.loopState & polling) != 0) {
                cancel(Op::poll, slot, skipSuccess());
            }
        }
    }
    IoResult got{IoStatus::broken, 0};
    if (cqe.res > 0) {
        got = {IoStatus::done, static_cast<std::size_t>(cqe.res)};
    } else if (cqe.res == 0) {
        got = {IoStatus::ended, 0};
    }
    const Action action = received(slot.connection, ctx_, got, bytes);
    if (hasBuffer) {
        giveBack(buffer);
    }
    apply(slot, action);
}

void RingLoop::sendDone(Slot &slot, int result) {
    slot.loopState &= ~sending & 0xffu;
    if ((slot.loopState & dying) != 0) {
        if ((slot.loopState & inFlight) == 0) {
            releaseSlot(slot);
        }
        return;
    }
    const IoResult done = result > 0 ? IoResult{IoStatus::done, static_cast<std::size_t>(result)}
                                     : IoResult{IoStatus::broken, 0};
    Action action = sent(slot.connection, ctx_, done);
    if (!held_.empty()) {
        action = replayHeld(slot, action);
    }
    apply(slot, action);
}

// Bytes (or the end of the stream) that came while a send was in flight: answering them now
// would add replies to the backlog the send is reading. The receive stops until the send is
// done, so that a client that sends without reading holds a buffer or two, not the ring.
void RingLoop::hold(Slot &slot, const io_uring_cqe &cqe) {
    const bool hasBuffer = (cqe.flags & IORING_CQE_F_BUFFER) != 0;
    const auto buffer =
        hasBuffer ? static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT) : noBuffer;
    held_.push_back({&slot, cqe.res, buffer});
    if (cqe.res > 0) {
        slot.loopState |= recent;
    }
    if ((slot.loopState & receiving) != 0 && (cqe.flags & IORING_CQE_F_MORE) != 0) {
        cancel(Op::receive, slot, skipSuccess());
    }
}

// The connection's held input, in order, for as long as it reads.
Action RingLoop::replayHeld(Slot &slot, Action action) {
    auto next = held_.begin();
    while (action.kind == Action::Kind::read) {
        next = std::find_if(next, held_.end(), [&](const Held &h) { return h.slot == &slot; });
        if (next == held_.end()) {
            break;
        }
        const Held entry = *next;
        next = held_.erase(next);
        const auto count = static_cast<std::size_t>(entry.result);
        std::string_view bytes;
        if (entry.buffer != noBuffer) {
            bytes = std::string_view(bufferBase_ + std::size_t{entry.buffer} * bufferSize, count);
        }
        const IoResult got =
            count > 0 ? IoResult{IoStatus::done, count} : IoResult{IoStatus::ended, 0};
        action = received(slot.connection, ctx_, got, bytes);
        if (entry.buffer != noBuffer) {
            giveBack(entry.buffer);
        }
    }
    return action;
}

// Held input that no one will read: the connection closes or lingers.
void RingLoop::dropHeld(Slot &slot) {
    if (held_.empty()) {
        return;
    }
    std::erase_if(held_, [&](const Held &h) {
        if (h.slot != &slot) {
            return false;
        }
        if (h.buffer != noBuffer) {
            giveBack(h.buffer);
        }
        return true;
    });
}

void RingLoop::submitSend(Slot &slot, std::string_view bytes) {
    // MSG_WAITALL: a short send is carried on by the kernel rather than completed.
    io_uring_sqe *sqe = nextSqe();
    io_uring_prep_send(sqe, slot.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_WAITALL);
    io_uring_sqe_set_data64(sqe, tag(Op::send, &slot));
    slot.loopState |= sending;
}

void RingLoop::apply(Slot &slot, const Action &action) {
    using Kind = Action::Kind;
    switch (action.kind) {
    case Kind::read:
        if ((slot.loopState & receiving) == 0) {
            armReceive(slot);
        }
        return;
    case Kind::send:
        submitSend(slot, action.bytes);
        return;
    case Kind::sendThenClose:
        submitSend(slot, action.bytes);
        close(slot);
        return;
    case Kind::sendThenLinger:
        if (!action.bytes.empty()) {
            submitSend(slot, action.bytes); // its completion asks again, for the lingering
            return;
        }
        // Our FIN first: the client then sees the whole reply and the end of the stream. At
        // once rather than as an operation: it never waits.
        if (::shutdown(slot.fd, SHUT_WR) != 0) {
            close(slot);
            return;
        }
        dropHeld(slot);
        slot.connection.startLingering(ctx_);
        owner_.linger(slot);
        if ((slot.loopState & receiving) == 0) {
            armReceive(slot);
        }
        return;
    case Kind::close:
        close(slot);
        return;
    }
}

void RingLoop::cancel(Op op, Slot &slot, std::uint8_t flags) {
    io_uring_sqe *sqe = nextSqe();
    io_uring_prep_cancel64(sqe, tag(op, &slot), 0);
    io_uring_sqe_set_data64(sqe, tag(Op::cancel, &slot));
    sqe->flags |= flags;
}

// A last reply and the close go in together, unlinked, so that the FIN follows the reply at
// once: the send holds its own reference to the socket, so the close cannot cut the reply
// short, and the slot (with the reply's bytes) is kept until the send completes. The poll and
// a receive in flight also hold the socket, past close(2), so they are cancelled first; the
// hard links run the close whatever the cancels find.
std::uint8_t RingLoop::skipSuccess() const {
    return (ring_.features & IORING_FEAT_CQE_SKIP) != 0
               ? static_cast<std::uint8_t>(IOSQE_CQE_SKIP_SUCCESS)
               : std::uint8_t{0};
}

void RingLoop::close(Slot &slot) {
    dropHeld(slot);
    const std::uint8_t skip = skipSuccess();
    const auto linked = static_cast<std::uint8_t>(IOSQE_IO_HARDLINK | skip);
    if ((slot.loopState & polling) != 0) {
        cancel(Op::poll, slot, linked);
    }
    if ((slot.loopState & receiving) != 0) {
        cancel(Op::receive, slot, linked);
    }
    io_uring_sqe *sqe = nextSqe();
    io_uring_prep_close(sqe, slot.fd);
    io_uring_sqe_set_data64(sqe, tag(Op::close, &slot));
    sqe->flags |= skip;
    if ((slot.loopState & sending) != 0) {
        // Submitted at once rather than with the batch: the FIN then reaches a client that
        // asked to close before it has read the reply and closed first, which would leave it
        // holding the TIME_WAIT and slow its next connects (bench/run --only close).
        (void)io_uring_submit(&ring_); // a failure leaves the pair queued for the next wait
        entered_ = true;
    }
    owner_.closed(slot);
    slot.loopState |= dying;
    if ((slot.loopState & inFlight) == 0) {
        releaseSlot(slot);
    }
}

} // namespace http

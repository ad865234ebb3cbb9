#include "http/ring_loop.hpp"

#include "http/driver.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace http {

namespace {

constexpr unsigned submissionEntries = 4096;
// Room for a receive and a send completion of several thousand connections in one batch; the
// kernel keeps any overflow until there is room.
constexpr unsigned completionEntries = 16384;
// Receives land in these; each is handed back as soon as the driver has copied its bytes, so a
// batch in which 1,024 connections all had data still finds one. Should they run out, the
// receive ends with ENOBUFS and is armed again after the batch. Touched at start-up, so that an
// idle connection costs none of them.
constexpr unsigned bufferCount = 2048; // a power of two, as the ring requires
constexpr std::size_t bufferSize = 2048;
constexpr std::uint16_t bufferGroup = 0;

// A slot's loop state on this loop: what is in flight for it, and whether its descriptor is
// closed already (the slot goes back to the core once nothing in flight names it).
constexpr std::uint32_t receiving = 1;
constexpr std::uint32_t sending = 2;
constexpr std::uint32_t dying = 4;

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
        io_uring_queue_exit(&ring_);
    }
    if (buffers_ != nullptr) {
        ::munmap(buffers_, bufferCount * sizeof(io_uring_buf));
    }
    if (bufferBase_ != nullptr) {
        ::munmap(bufferBase_, bufferCount * bufferSize);
    }
}

Error RingLoop::open() {
    unsigned flags = 0;
    if (const int result = setUpRing(ring_, submissionEntries, completionEntries, flags);
        result != 0) {
        return osError("io_uring_setup", -result);
    }
    ringUp_ = true;
    // Set up by hand: this liburing has io_uring_register_buf_ring but not the helper that
    // allocates and registers in one call.
    void *ringMemory = ::mmap(nullptr, bufferCount * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (ringMemory == MAP_FAILED) {
        return osError("mmap", errno);
    }
    buffers_ = static_cast<io_uring_buf_ring *>(ringMemory);
    void *bufferMemory = ::mmap(nullptr, bufferCount * bufferSize, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (bufferMemory == MAP_FAILED) {
        return osError("mmap", errno);
    }
    bufferBase_ = static_cast<char *>(bufferMemory);
    io_uring_buf_ring_init(buffers_);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uintptr_t>(ringMemory);
    reg.ring_entries = bufferCount;
    reg.bgid = bufferGroup;
    if (const int result = io_uring_register_buf_ring(&ring_, &reg, 0); result != 0) {
        return osError("io_uring_register", -result);
    }
    for (unsigned i = 0; i < bufferCount; ++i) {
        giveBack(static_cast<std::uint16_t>(i));
    }
    publishBuffers();
    armWake();
    return {};
}

io_uring_sqe *RingLoop::nextSqe() {
    io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
    while (sqe == nullptr) {
        // Full: hand the kernel what is queued so far and take the freed entries, with the
        // completions handled so far given back, so that the kernel has room for what these
        // post.
        io_uring_cq_advance(&ring_, std::exchange(unadvanced_, 0));
        const int submitted = io_uring_submit(&ring_);
        sqe = io_uring_get_sqe(&ring_);
        if (sqe == nullptr && submitted < 0 && submitted != -EINTR) {
            // An operation that cannot be submitted leaves its connection waiting for good:
            // the batch goes on into a stand-in, and serving ends after it.
            if (!submitFailure_) {
                submitFailure_ = Error{osError("io_uring_enter", -submitted).message, 0}; // fatal
            }
            lost_ = std::make_unique<io_uring_sqe>();
            return lost_.get();
        }
    }
    return sqe;
}

void RingLoop::giveBack(std::uint16_t id) {
    io_uring_buf_ring_add(buffers_, bufferBase_ + std::size_t{id} * bufferSize, bufferSize, id,
                          io_uring_buf_ring_mask(bufferCount), returned_++);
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
        const auto left = std::chrono::ceil<std::chrono::microseconds>(
            *deadline - std::chrono::steady_clock::now());
        const std::int64_t us = std::max<std::int64_t>(left.count(), 0);
        __kernel_timespec wait{us / 1000000, (us % 1000000) * 1000};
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
    publishBuffers();
    for (Slot *slot : retry_) {
        if (slot->fd >= 0 && (slot->loopState & (receiving | dying)) == 0) {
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
        break;
    }
    if (slot->generation % 0x10000u != gen) {
        // Cannot happen while slots are released only when nothing names them; a buffer it
        // took still goes back.
        if ((cqe.flags & IORING_CQE_F_BUFFER) != 0) {
            giveBack(static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT));
        }
        return;
    }
    if (op == Op::receive) {
        receiveDone(*slot, cqe);
    } else {
        sendDone(*slot, cqe.res);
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

void RingLoop::attach(Slot &slot) {
    slot.loopState = 0;
    apply(slot, firstAction);
}

void RingLoop::armReceive(Slot &slot) {
    io_uring_sqe *sqe = nextSqe();
    io_uring_prep_recv(sqe, slot.fd, nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = bufferGroup;
    io_uring_sqe_set_data64(sqe, tag(Op::receive, &slot));
    slot.loopState |= receiving;
}

void RingLoop::receiveDone(Slot &slot, const io_uring_cqe &cqe) {
    slot.loopState &= ~receiving & 0xffu;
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
        if ((slot.loopState & sending) == 0) {
            owner_.release(slot);
        }
        return;
    }
    if (cqe.res == -ENOBUFS) {
        retry_.push_back(&slot);
        return;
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
        if ((slot.loopState & receiving) == 0) {
            owner_.release(slot);
        }
        return;
    }
    const IoResult done = result > 0 ? IoResult{IoStatus::done, static_cast<std::size_t>(result)}
                                     : IoResult{IoStatus::broken, 0};
    apply(slot, sent(slot.connection, ctx_, done));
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

// A last reply and the close go in together, unlinked, so that the FIN follows the reply at
// once: the send holds its own reference to the socket, so the close cannot cut the reply
// short, and the slot (with the reply's bytes) is kept until the send completes. An armed
// receive also holds the socket, past close(2), so it is cancelled first; the hard link runs
// the close whatever the cancel finds.
void RingLoop::close(Slot &slot) {
    const std::uint8_t skip = (ring_.features & IORING_FEAT_CQE_SKIP) != 0
                                  ? static_cast<std::uint8_t>(IOSQE_CQE_SKIP_SUCCESS)
                                  : std::uint8_t{0};
    if ((slot.loopState & receiving) != 0) {
        io_uring_sqe *sqe = nextSqe();
        io_uring_prep_cancel64(sqe, tag(Op::receive, &slot), 0);
        io_uring_sqe_set_data64(sqe, tag(Op::cancel, &slot));
        sqe->flags |= IOSQE_IO_HARDLINK | skip;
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
    }
    owner_.closed(slot);
    slot.loopState |= dying;
    if ((slot.loopState & (receiving | sending)) == 0) {
        owner_.release(slot);
    }
}

} // namespace http

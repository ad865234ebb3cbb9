#include "http/ring_loop.hpp"

#include "http/deadline.hpp"
#include "http/ring_state.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <utility>

namespace http {

using namespace ring;

namespace {

// Completion data: the operation in the low bits of the endpoint's address (endpoints are 8-byte
// aligned), the low 16 bits of the endpoint's generation in the top bits (user-space addresses
// fit in 48), so that a completion for an endpoint that has moved on is recognised and ignored.
constexpr std::uint64_t opMask = alignof(Endpoint) - 1;
static_assert(static_cast<std::uint64_t>(7) <= opMask); // the highest Op
constexpr int genShift = 48;
constexpr std::uint64_t addressMask = (std::uint64_t{1} << genShift) - 1;

} // namespace

// The operations the driver asks for on one endpoint, as submissions on this ring.
class RingLoop::Io final : public Submissions {
  public:
    Io(RingLoop &loop, Endpoint &endpoint) : loop_(loop), endpoint_(endpoint) {
    }
    void receive() override {
        if (!has(endpoint_, Mark::receiving)) {
            loop_.armReceive(endpoint_);
        }
    }
    void stopReceiving() override {
        if (has(endpoint_, Mark::receiving)) {
            loop_.cancel(Op::receive, endpoint_, loop_.skipSuccess());
        }
    }
    void send(std::string_view bytes) override {
        loop_.submitSend(endpoint_, bytes);
    }
    // At once rather than as an operation: it never waits.
    bool shutdownSend() override {
        return ::shutdown(endpoint_.fd, SHUT_WR) == 0;
    }
    void close() override {
        loop_.close(endpoint_);
    }

  private:
    RingLoop &loop_;
    Endpoint &endpoint_;
};

std::uint64_t RingLoop::tag(Op op, const Endpoint *endpoint) {
    const auto address = reinterpret_cast<std::uintptr_t>(endpoint);
    const std::uint64_t gen = endpoint != nullptr ? endpoint->generation & 0xffffu : 0;
    return (address & addressMask) | gen << genShift | static_cast<std::uint64_t>(op);
}

std::uint64_t RingLoop::listenTag() const {
    return tag(Op::listen, nullptr) | std::uint64_t{listenGen_ & 0xffffu} << genShift;
}

RingLoop::RingLoop(LoopOwner &owner, int wakeFd, int listenFd)
    : owner_(owner), wakeFd_(wakeFd), listenFd_(listenFd) {
}

// Whatever is still in flight is cancelled with the ring; the core closes the descriptors.
RingLoop::~RingLoop() {
    if (ringUp_) {
        closeRing(ring_);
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
    if (Error error = buffers_.open(ring_)) {
        return error;
    }
    armWake();
    if (listenFd_ >= 0) {
        listenWatch_.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!listenWatch_.valid()) {
            return osError("epoll_create1", errno);
        }
    }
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

void RingLoop::releaseEndpoint(Endpoint &endpoint) {
    --attached_;
    owner_.release(endpoint);
}

// Submits what is queued and waits for `waitFor` completions or the deadline: one system call.
// Where the kernel takes the wait's timeout as an argument, the call is made here rather than
// through liburing's wait, whose loop around it costs more than the call itself (bench/run
// --instructions); elsewhere liburing posts the timeout as a request of its own. Returns the
// call's result: a negated errno on failure, -ETIME when the deadline came first.
int RingLoop::enter(unsigned waitFor, Deadline deadline, TimePoint now) {
    if ((ring_.features & IORING_FEAT_EXT_ARG) == 0) {
        if (!deadline) {
            return io_uring_submit_and_wait(&ring_, 1);
        }
        __kernel_timespec wait = kernelTimeout(*deadline, now);
        io_uring_cqe *first = nullptr;
        return io_uring_submit_and_wait_timeout(&ring_, &first, 1, &wait, nullptr);
    }
    // The queued entries published to the kernel, as io_uring_submit does.
    io_uring_sq &sq = ring_.sq;
    if (sq.sqe_head != sq.sqe_tail) {
        sq.sqe_head = sq.sqe_tail;
        io_uring_smp_store_release(sq.ktail, sq.sqe_tail);
    }
    const unsigned queued = sq.sqe_tail - io_uring_smp_load_acquire(sq.khead);
    __kernel_timespec timeout{};
    io_uring_getevents_arg arg{};
    arg.sigmask_sz = _NSIG / 8;
    if (deadline) {
        timeout = kernelTimeout(*deadline, now);
        arg.ts = reinterpret_cast<std::uintptr_t>(&timeout);
    }
    return io_uring_enter2(static_cast<unsigned>(ring_.ring_fd), queued, waitFor,
                           IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG,
                           reinterpret_cast<sigset_t *>(&arg), sizeof arg);
}

Error RingLoop::wait(Deadline deadline, TimePoint now) {
    const int result = enter(1, deadline, now);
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
    buffers_.endBatch(ring_);
    for (Endpoint *endpoint : retry_) {
        if (endpoint->fd >= 0 && !has(*endpoint, Mark::dying) && receiveIdle(*endpoint)) {
            armReceive(*endpoint);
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
    // The completion data is the endpoint's address; nothing cheaper names it.
    const std::uint64_t address = data & addressMask & ~opMask;
    auto *endpoint = reinterpret_cast<Endpoint *>(address); // NOLINT(performance-no-int-to-ptr)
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
            listenerReady();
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
    std::string_view bytes;
    if ((cqe.flags & IORING_CQE_F_BUFFER) != 0) {
        bytes = buffers_.take(static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT),
                              cqe.res > 0 ? static_cast<std::size_t>(cqe.res) : 0);
    }
    if (endpoint->generation % 0x10000u != gen) {
        // Cannot happen while endpoints are released only when nothing names them; a buffer
        // it took still goes back.
        if ((cqe.flags & IORING_CQE_F_BUFFER) != 0) {
            buffers_.giveBack(static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT));
        }
        return;
    }
    switch (op) {
    case Op::receive:
        receiveDone(*endpoint, cqe, bytes);
        return;
    case Op::send:
        sendDone(*endpoint, cqe.res);
        return;
    default:
        pollDone(*endpoint, cqe);
        return;
    }
}

void RingLoop::armWake() {
    io_uring_sqe *sqe = nextSqe();
    io_uring_prep_read(sqe, wakeFd_, &wakeCount_, sizeof wakeCount_, 0);
    io_uring_sqe_set_data64(sqe, tag(Op::wake, nullptr));
}

// The ring never names the listener itself: a request in flight holds a reference on its file,
// and the kernel cancels a ring's requests only after the process has gone, so the port would
// stay taken for a moment after every end. The ring waits on an epoll set of this worker's
// instead, which holds no reference on the listener: the listener closes with the process.
bool RingLoop::listen(bool on) {
    if (on == listening_ || listenFd_ < 0) {
        return true;
    }
    if (on) {
        epoll_event event{};
        // Exclusive: a new connection wakes one waiting worker, not all of them. Level-triggered:
        // the set stays readable while connections wait, so a round of accepts that stops short
        // of them is told again at once, and unreadable once they are taken.
        event.events = EPOLLIN | EPOLLEXCLUSIVE;
        if (::epoll_ctl(listenWatch_.get(), EPOLL_CTL_ADD, listenFd_, &event) != 0) {
            return false;
        }
        listening_ = true;
        if (!listenArmed_) {
            armListener();
        }
        return true;
    }
    listening_ = false;
    (void)::epoll_ctl(listenWatch_.get(), EPOLL_CTL_DEL, listenFd_, nullptr); // gone either way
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
void RingLoop::armListener() {
    io_uring_sqe *sqe = nextSqe();
    io_uring_prep_poll_add(sqe, listenWatch_.get(), POLLIN);
    io_uring_sqe_set_data64(sqe, listenTag());
    listenArmed_ = true;
}

void RingLoop::listenerReady() {
    listenArmed_ = false;
    if (!listening_) {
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
void RingLoop::attach(Endpoint &endpoint) {
    peakAttached_ = std::max(peakAttached_, ++attached_);
    endpoint.loopState = 0;
    set(endpoint, Mark::recent);
    armReceive(endpoint, true);
}

// The connection reads. While it is active, a multishot receive (unless `once`): the kernel
// arms its poll once for every request that follows, rather than once per request as for a
// one-shot receive (bench/run --only keepalive1024,pipelined16). Parked, it waits on one
// multishot poll request instead, which costs the kernel less than a waiting receive
// (bench/armed), and a receive goes in only once the poll has reported input (or the last
// receive filled its buffer); that receive never waits (with nothing there it ends with EAGAIN).
void RingLoop::armReceive(Endpoint &endpoint, bool once) {
    if (!has(endpoint, Mark::parked)) {
        if (!has(endpoint, Mark::listed)) {
            active_.push({&endpoint, endpoint.generation});
            set(endpoint, Mark::listed);
        }
        io_uring_sqe *sqe = nextSqe();
        if (once || !multishotReceive_) {
            io_uring_prep_recv(sqe, endpoint.fd, nullptr, 0, 0);
        } else {
            io_uring_prep_recv_multishot(sqe, endpoint.fd, nullptr, 0, 0);
        }
        sqe->flags |= IOSQE_BUFFER_SELECT;
        sqe->buf_group = ProvidedBuffers::group;
        io_uring_sqe_set_data64(sqe, tag(Op::receive, &endpoint));
        set(endpoint, Mark::receiving);
        ++receivesInFlight_;
        return;
    }
    if (!has(endpoint, Mark::polling)) {
        io_uring_sqe *sqe = nextSqe();
        io_uring_prep_poll_add(sqe, endpoint.fd, POLLIN | POLLRDHUP);
        if (multishotPoll_) {
            sqe->len = IORING_POLL_ADD_MULTI;
        }
        io_uring_sqe_set_data64(sqe, tag(Op::poll, &endpoint));
        set(endpoint, Mark::polling);
    }
    if (!has(endpoint, Mark::readable)) {
        return;
    }
    io_uring_sqe *sqe = nextSqe();
    io_uring_prep_recv(sqe, endpoint.fd, nullptr, 0, MSG_DONTWAIT);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = ProvidedBuffers::group;
    io_uring_sqe_set_data64(sqe, tag(Op::receive, &endpoint));
    set(endpoint, Mark::receiving);
    clear(endpoint, Mark::readable);
    ++receivesInFlight_;
}

void RingLoop::pollDone(Endpoint &endpoint, const io_uring_cqe &cqe) {
    if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
        clear(endpoint, Mark::polling); // ended: armed again with the next read
    }
    if (has(endpoint, Mark::dying)) {
        if (done(endpoint)) {
            releaseEndpoint(endpoint);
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
        set(endpoint, Mark::readable);
    }
    // Parked, neither sending nor receiving, and open: the connection is waiting for input.
    // Otherwise the next read action finds the report (or, active again, does not need it).
    if (has(endpoint, Mark::parked) && receiveIdle(endpoint)) {
        armReceive(endpoint);
    }
}

void RingLoop::receiveDone(Endpoint &endpoint, const io_uring_cqe &cqe, std::string_view bytes) {
    if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
        clear(endpoint, Mark::receiving);
    }
    const bool hasBuffer = (cqe.flags & IORING_CQE_F_BUFFER) != 0;
    const auto buffer = static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
    if (has(endpoint, Mark::dying)) {
        if (hasBuffer) {
            buffers_.giveBack(buffer);
        }
        if (done(endpoint)) {
            releaseEndpoint(endpoint);
        }
        return;
    }
    if (cqe.res == -EAGAIN) {
        return; // nothing there after all: the poll reports the next bytes
    }
    if (cqe.res == -ENOBUFS) {
        set(endpoint, Mark::readable);
        buffers_.ranOut();
        retry_.push_back(&endpoint);
        return;
    }
    if (cqe.res == -EINVAL && multishotReceive_ && !has(endpoint, Mark::parked)) {
        multishotReceive_ = false; // a kernel with one-shot receives alone
        if (receiveIdle(endpoint)) {
            armReceive(endpoint);
        }
        return;
    }
    if (cqe.res > 0) {
        set(endpoint, Mark::recent);
        if (has(endpoint, Mark::parked)) {
            // Active again: back to waiting receives, the poll cancelled.
            clear(endpoint, Mark::parked);
            clear(endpoint, Mark::readable);
            if (has(endpoint, Mark::polling)) {
                cancel(Op::poll, endpoint, skipSuccess());
            }
        }
    }
    Received got{{IoStatus::broken, 0}, bytes, (cqe.flags & IORING_CQE_F_MORE) != 0};
    if (cqe.res > 0) {
        got.result = {IoStatus::done, static_cast<std::size_t>(cqe.res)};
    } else if (cqe.res == 0) {
        got.result = {IoStatus::ended, 0};
    } else if (cqe.res == -ECANCELED) {
        // Parked while it waited, or stopped while a send was in flight: ended with nothing.
        got.result = {IoStatus::wouldBlock, 0};
    }
    Io io(*this, endpoint);
    owner_.received(endpoint, io, got);
    if (hasBuffer) {
        buffers_.giveBack(buffer); // the core has its bytes
    }
}

void RingLoop::sendDone(Endpoint &endpoint, int result) {
    clear(endpoint, Mark::sending);
    if (has(endpoint, Mark::dying)) {
        if (done(endpoint)) {
            releaseEndpoint(endpoint);
        }
        return;
    }
    const IoResult done = result > 0 ? IoResult{IoStatus::done, static_cast<std::size_t>(result)}
                                     : IoResult{IoStatus::broken, 0};
    Io io(*this, endpoint);
    owner_.sent(endpoint, io, done);
}

void RingLoop::submitSend(Endpoint &endpoint, std::string_view bytes) {
    // MSG_WAITALL: a short send is carried on by the kernel rather than completed.
    io_uring_sqe *sqe = nextSqe();
    io_uring_prep_send(sqe, endpoint.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_WAITALL);
    io_uring_sqe_set_data64(sqe, tag(Op::send, &endpoint));
    set(endpoint, Mark::sending);
}

void RingLoop::cancel(Op op, Endpoint &endpoint, std::uint8_t flags) {
    io_uring_sqe *sqe = nextSqe();
    io_uring_prep_cancel64(sqe, tag(op, &endpoint), 0);
    io_uring_sqe_set_data64(sqe, tag(Op::cancel, &endpoint));
    sqe->flags |= flags;
}

// A last reply and the close go in together, unlinked, so that the FIN follows the reply at
// once: the send holds its own reference to the socket, so the close cannot cut the reply
// short, and the endpoint (with the reply's bytes) is kept until the send completes. The poll and
// a receive in flight also hold the socket, past close(2), so they are cancelled first; the
// hard links run the close whatever the cancels find.
std::uint8_t RingLoop::skipSuccess() const {
    return (ring_.features & IORING_FEAT_CQE_SKIP) != 0
               ? static_cast<std::uint8_t>(IOSQE_CQE_SKIP_SUCCESS)
               : std::uint8_t{0};
}

void RingLoop::close(Endpoint &endpoint) {
    const std::uint8_t skip = skipSuccess();
    const auto linked = static_cast<std::uint8_t>(IOSQE_IO_HARDLINK | skip);
    if (has(endpoint, Mark::polling)) {
        cancel(Op::poll, endpoint, linked);
    }
    if (has(endpoint, Mark::receiving)) {
        cancel(Op::receive, endpoint, linked);
    }
    io_uring_sqe *sqe = nextSqe();
    io_uring_prep_close(sqe, endpoint.fd);
    io_uring_sqe_set_data64(sqe, tag(Op::close, &endpoint));
    sqe->flags |= skip;
    if (has(endpoint, Mark::sending)) {
        // Submitted at once rather than with the batch: the FIN then reaches a client that
        // asked to close before it has read the reply and closed first, which would leave it
        // holding the TIME_WAIT and slow its next connects (bench/run --only close).
        (void)io_uring_submit(&ring_); // a failure leaves the pair queued for the next wait
        entered_ = true;
    }
    owner_.closed(endpoint);
    set(endpoint, Mark::dying);
    if (done(endpoint)) {
        releaseEndpoint(endpoint);
    }
}

} // namespace http

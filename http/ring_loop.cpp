#include "http/ring_loop.hpp"

#include "http/accept.hpp"
#include "http/worker.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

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
constexpr auto lingerTime = std::chrono::seconds(1);

// A slot's interest bits on this loop: what is in flight for it, and whether its descriptor is
// closed already (the slot goes back to the free list once nothing in flight names it).
constexpr std::uint32_t receiving = 1;
constexpr std::uint32_t sending = 2;
constexpr std::uint32_t dying = 4;

// Completion data: the operation in the low bits of the slot's address (slots are 64-byte
// aligned), the low 16 bits of the slot's generation in the top bits (user-space addresses
// fit in 48), so that a completion for a slot that has moved on is recognised and ignored.
constexpr std::uint64_t opMask = 63;
constexpr int genShift = 48;
constexpr std::uint64_t addressMask = (std::uint64_t{1} << genShift) - 1;

// The descriptor operations the driver's rules need besides the ring's: shutting down our side
// before lingering. Bytes never move through here.
class ShutdownOnly final : public Transport {
  public:
    explicit ShutdownOnly(int fd) : fd_(fd) {
    }
    IoResult receive(std::span<char> /*into*/) override {
        return {IoStatus::broken, 0};
    }
    IoResult send(std::string_view /*bytes*/) override {
        return {IoStatus::broken, 0};
    }
    bool shutdownSend() override {
        return ::shutdown(fd_, SHUT_WR) == 0;
    }

  private:
    int fd_;
};

} // namespace

std::uint64_t RingLoop::tag(Op op, const Slot *slot) {
    const auto address = reinterpret_cast<std::uintptr_t>(slot);
    const std::uint64_t gen = slot != nullptr ? slot->generation & 0xffffu : 0;
    return (address & addressMask) | gen << genShift | static_cast<std::uint64_t>(op);
}

std::uint64_t RingLoop::listenTag() const {
    return tag(Op::listen, nullptr) | std::uint64_t{listenGen_ & 0xffffu} << genShift;
}

RingLoop::RingLoop(Worker &worker) : worker_(worker) {
}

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

bool RingLoop::init() {
    unsigned flags = 0;
    if (setUpRing(ring_, submissionEntries, completionEntries, flags) != 0) {
        return false;
    }
    ringUp_ = true;
    // Set up by hand: this liburing has io_uring_register_buf_ring but not the helper that
    // allocates and registers in one call.
    void *ringMemory = ::mmap(nullptr, bufferCount * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (ringMemory == MAP_FAILED) {
        return false;
    }
    buffers_ = static_cast<io_uring_buf_ring *>(ringMemory);
    void *bufferMemory = ::mmap(nullptr, bufferCount * bufferSize, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (bufferMemory == MAP_FAILED) {
        return false;
    }
    bufferBase_ = static_cast<char *>(bufferMemory);
    io_uring_buf_ring_init(buffers_);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uintptr_t>(ringMemory);
    reg.ring_entries = bufferCount;
    reg.bgid = bufferGroup;
    if (io_uring_register_buf_ring(&ring_, &reg, 0) != 0) {
        return false;
    }
    for (unsigned i = 0; i < bufferCount; ++i) {
        giveBack(static_cast<std::uint16_t>(i));
    }
    publishBuffers();
    return true;
}

io_uring_sqe *RingLoop::nextSqe() {
    io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
    while (sqe == nullptr) {
        // Full: hand the kernel what is queued so far and take the freed entries.
        (void)io_uring_submit(&ring_);
        sqe = io_uring_get_sqe(&ring_);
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

void RingLoop::run() {
    armWake();
    if (listenWanted_.exchange(false)) {
        armListener();
    }
    while (!stopped_) {
        int result = 0;
        if (worker_.lingering_.empty()) {
            result = io_uring_submit_and_wait(&ring_, 1);
        } else {
            const auto left = std::chrono::ceil<std::chrono::microseconds>(
                worker_.lingering_.front().deadline - std::chrono::steady_clock::now());
            const std::int64_t us = std::max<std::int64_t>(left.count(), 0);
            __kernel_timespec wait{us / 1000000, (us % 1000000) * 1000};
            io_uring_cqe *first = nullptr;
            result = io_uring_submit_and_wait_timeout(&ring_, &first, 1, &wait, nullptr);
        }
        if (result < 0 && result != -EINTR && result != -ETIME && result != -EAGAIN &&
            result != -EBUSY) {
            break;
        }
        unsigned head = 0;
        unsigned seen = 0;
        io_uring_cqe *cqe = nullptr;
        io_uring_for_each_cqe(&ring_, head, cqe) {
            complete(*cqe);
            ++seen;
        }
        io_uring_cq_advance(&ring_, seen);
        publishBuffers();
        for (Slot *slot : retry_) {
            if (slot->fd >= 0 && (slot->interest & (receiving | dying)) == 0) {
                armReceive(*slot);
            }
        }
        retry_.clear();
        if (!worker_.lingering_.empty()) {
            expireLingering();
        }
        // Not before: a later completion of this batch may still name a slot released in it.
        worker_.free_.insert(worker_.free_.end(), worker_.closed_.begin(), worker_.closed_.end());
        worker_.closed_.clear();
    }
    // Whatever is still in flight is cancelled with the ring; the descriptors are closed by
    // closeAll once every worker has stopped.
    io_uring_queue_exit(&ring_);
    ringUp_ = false;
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
        woken(cqe.res);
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
    io_uring_prep_read(sqe, worker_.wake_.get(), &wakeCount_, sizeof wakeCount_, 0);
    io_uring_sqe_set_data64(sqe, tag(Op::wake, nullptr));
}

void RingLoop::woken(int result) {
    if (worker_.stopping_.load(std::memory_order_relaxed)) {
        stopped_ = true;
        return;
    }
    if (result < 0 && result != -EINTR && result != -EAGAIN) {
        stopped_ = true; // the wake-up descriptor failed: nothing could stop this loop later
        return;
    }
    {
        const std::lock_guard lock(worker_.postedMutex_);
        worker_.adopting_.swap(worker_.posted_);
    }
    for (const int fd : worker_.adopting_) {
        attach(fd);
    }
    worker_.adopting_.clear();
    if (listenWanted_.exchange(false) && !listenArmed_ &&
        worker_.watchingListener_.load(std::memory_order_relaxed)) {
        armListener();
    }
    armWake();
}

bool RingLoop::watchListener() {
    if (worker_.watchingListener_.exchange(true)) {
        return true;
    }
    listenWanted_.store(true);
    const std::uint64_t one = 1;
    if (::write(worker_.wake_.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        // Not woken, it would not watch: the caller accepts by other means.
        listenWanted_.store(false);
        worker_.watchingListener_.store(false);
        return false;
    }
    return true;
}

void RingLoop::unwatchListener() {
    if (listenArmed_) {
        io_uring_sqe *sqe = nextSqe();
        io_uring_prep_poll_remove(sqe, listenTag());
        io_uring_sqe_set_data64(sqe, tag(Op::unlisten, nullptr));
        listenArmed_ = false;
    }
    ++listenGen_;
    worker_.watchingListener_.store(false);
}

// One-shot, armed again after each round of accepts: an armed poll reports at once when
// connections are already waiting, so none is left behind when a round stops short of them.
// Exclusive: a new connection wakes one waiting worker, not all of them.
void RingLoop::armListener() {
    io_uring_sqe *sqe = nextSqe();
    io_uring_prep_poll_add(sqe, worker_.listenFd_, POLLIN | (exclusive_ ? EPOLLEXCLUSIVE : 0U));
    io_uring_sqe_set_data64(sqe, listenTag());
    listenArmed_ = true;
}

void RingLoop::listenerReady(const io_uring_cqe &cqe) {
    listenArmed_ = false;
    if (!worker_.watchingListener_.load(std::memory_order_relaxed)) {
        return;
    }
    if (cqe.res == -EINVAL && exclusive_) {
        exclusive_ = false; // a kernel without exclusive polls: every watching worker is woken
        armListener();
        return;
    }
    // Also after a failed poll: accept says what is wrong with the listener, and the accept
    // policy acts on it.
    worker_.acceptor_->acceptReady(worker_);
    if (worker_.watchingListener_.load(std::memory_order_relaxed)) {
        armListener();
    }
}

void RingLoop::attach(int fd) {
    Slot *slot = worker_.allocate();
    slot->fd = fd;
    slot->interest = 0;
    apply(*slot, firstDemand);
}

void RingLoop::armReceive(Slot &slot) {
    io_uring_sqe *sqe = nextSqe();
    io_uring_prep_recv(sqe, slot.fd, nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = bufferGroup;
    io_uring_sqe_set_data64(sqe, tag(Op::receive, &slot));
    slot.interest |= receiving;
}

void RingLoop::receiveDone(Slot &slot, const io_uring_cqe &cqe) {
    slot.interest &= ~receiving & 0xffu;
    std::string_view bytes;
    std::uint16_t buffer = 0;
    const bool hasBuffer = (cqe.flags & IORING_CQE_F_BUFFER) != 0;
    if (hasBuffer) {
        buffer = static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
        bytes = std::string_view(bufferBase_ + std::size_t{buffer} * bufferSize,
                                 cqe.res > 0 ? static_cast<std::size_t>(cqe.res) : 0);
    }
    if ((slot.interest & dying) != 0) {
        if (hasBuffer) {
            giveBack(buffer);
        }
        if ((slot.interest & sending) == 0) {
            release(slot);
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
    ShutdownOnly transport(slot.fd);
    const Demand demand = received(slot.connection, worker_.ctx_, transport, got, bytes);
    if (hasBuffer) {
        giveBack(buffer);
    }
    apply(slot, demand);
}

void RingLoop::sendDone(Slot &slot, int result) {
    slot.interest &= ~sending & 0xffu;
    if ((slot.interest & dying) != 0) {
        if ((slot.interest & receiving) == 0) {
            release(slot);
        }
        return;
    }
    const IoResult done = result > 0 ? IoResult{IoStatus::done, static_cast<std::size_t>(result)}
                                     : IoResult{IoStatus::broken, 0};
    ShutdownOnly transport(slot.fd);
    apply(slot, sent(slot.connection, worker_.ctx_, transport, done));
}

void RingLoop::apply(Slot &slot, const Demand &demand) {
    if (!demand.send.empty()) {
        // MSG_WAITALL: a short send is carried on by the kernel rather than completed.
        io_uring_sqe *sqe = nextSqe();
        io_uring_prep_send(sqe, slot.fd, demand.send.data(), demand.send.size(),
                           MSG_NOSIGNAL | MSG_WAITALL);
        io_uring_sqe_set_data64(sqe, tag(Op::send, &slot));
        slot.interest |= sending;
    }
    switch (demand.next) {
    case Next::close:
        closeSlot(slot);
        return;
    case Next::linger:
        worker_.lingering_.push_back(
            {std::chrono::steady_clock::now() + lingerTime, &slot, slot.generation});
        break;
    case Next::watch:
        break;
    }
    if (demand.receive && (slot.interest & receiving) == 0) {
        armReceive(slot);
    }
}

// A last reply and the close go in together, unlinked, so that the FIN follows the reply at
// once: the send holds its own reference to the socket, so the close cannot cut the reply
// short, and the slot (with the reply's bytes) is kept until the send completes. An armed
// receive also holds the socket, past close(2), so it is cancelled first; the hard link runs
// the close whatever the cancel finds.
void RingLoop::closeSlot(Slot &slot) {
    const std::uint8_t skip = (ring_.features & IORING_FEAT_CQE_SKIP) != 0
                                  ? static_cast<std::uint8_t>(IOSQE_CQE_SKIP_SUCCESS)
                                  : std::uint8_t{0};
    if ((slot.interest & receiving) != 0) {
        io_uring_sqe *sqe = nextSqe();
        io_uring_prep_cancel64(sqe, tag(Op::receive, &slot), 0);
        io_uring_sqe_set_data64(sqe, tag(Op::cancel, &slot));
        sqe->flags |= IOSQE_IO_HARDLINK | skip;
    }
    io_uring_sqe *sqe = nextSqe();
    io_uring_prep_close(sqe, slot.fd);
    io_uring_sqe_set_data64(sqe, tag(Op::close, &slot));
    sqe->flags |= skip;
    if ((slot.interest & sending) != 0) {
        // Submitted at once rather than with the batch: the FIN then reaches a client that
        // asked to close before it has read the reply and closed first, which would leave it
        // holding the TIME_WAIT and slow its next connects. Measured, a new connection per
        // request, 64 at a time, 2 server cores: 87,600 connections/s, against 23,200 when the
        // pair waited for the end of the batch (epoll: 82,100).
        (void)io_uring_submit(&ring_);
    }
    worker_.open_.fetch_sub(1, std::memory_order_relaxed);
    slot.fd = -1;
    slot.interest |= dying;
    if ((slot.interest & (receiving | sending)) == 0) {
        release(slot);
    }
}

void RingLoop::release(Slot &slot) {
    slot.connection.reset(worker_.ctx_);
    slot.fd = -1;
    slot.interest = 0;
    ++slot.generation;
    worker_.closed_.push_back(&slot);
}

void RingLoop::expireLingering() {
    const auto now = std::chrono::steady_clock::now();
    while (!worker_.lingering_.empty() && worker_.lingering_.front().deadline <= now) {
        const Worker::Lingering entry = worker_.lingering_.front();
        worker_.lingering_.pop_front();
        if (entry.slot->generation == entry.generation && entry.slot->fd >= 0) {
            closeSlot(*entry.slot);
        }
    }
}

} // namespace http

// The io_uring ceiling: the same fixed-reply server as ceiling.cpp (same canned reply, same
// counting of head ends across reads, same --close mode, one thread per CPU), on io_uring, so
// that the gap between the two is what the I/O model alone is worth.
//
// Usage: ceiling-uring [--close] [--wait W] [PORT]   (PORT defaults to BACKEND_PORT, then 5050)
//        ceiling-uring --probe            exits 0 where this kernel lets it run, else says why
//
// --wait says how a connection waits for its next request, to measure what each way costs in
// throughput (bench/armed measures what each costs the kernel per idle connection):
//   multishot  the first receive one-shot, then one multishot receive (the default)
//   recv       a one-shot receive armed after each, which has the kernel arm a poll for it
//   poll       a one-shot poll request, then a one-shot receive of what is there
//   pollmulti  one multishot poll request for the connection's life, and on each report a
//              one-shot receive that never waits (MSG_DONTWAIT), again while it fills a buffer
//   epoll      the worker's epoll set (one-shot interest, re-armed through the ring), the ring
//              waiting on the set alone; a one-shot receive of what is there
//
// Per thread: one ring (single issuer and deferred task running where the kernel has them), a
// multishot accept on the thread's own listener, a provided buffer ring for receives, and per
// connection one receive armed and at most one send in flight. A steady keep-alive request then
// costs no system call of its own: one io_uring_enter covers every completion that is ready.

#include "ceiling.hpp"

#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr unsigned submissionEntries = 4096;
// Room for a completion per connection and then some: a batch after a stall can hold a receive
// and a send completion for each of a thousand connections.
constexpr unsigned completionEntries = 16384;
// Receives land in these; each is handed back to the kernel as soon as its bytes are counted, so
// 4,096 cover a batch in which every one of 1,024 connections had data, several times over. Should
// they run out, the receive ends with ENOBUFS and is armed again. Touched at start-up, so that the
// idle-memory workload does not charge them to the connections it holds.
constexpr unsigned bufferCount = 4096; // a power of two, as the ring requires
constexpr std::size_t bufferSize = 2048;
constexpr std::uint16_t bufferGroup = 0;
// One send carries every reply owed, up to this many at once.
constexpr std::size_t replyCopies = 512;
// Reply bytes owed above which receiving stops until the client reads: a multishot receive keeps
// reading while a send is stuck, so without this a client that pipelines without reading would
// grow the debt without bound.
constexpr std::uint32_t owedLimit = 64 * 1024;

enum class Op : std::uint8_t {
    accept,
    receive,
    send,
    close,
    cancel,
    handoff,
    handoffFailed,
    pollReady,  // --wait poll: the connection is readable
    epollReady, // --wait epoll: the epoll set has ready connections
    epollCtl,   // --wait epoll: the interest re-armed (completes only on failure)
};

enum class Wait : std::uint8_t { multishot, recv, poll, pollmulti, epoll };

// Completion data: what the operation was, the descriptor, and the generation of the descriptor's
// slot when it was submitted. A descriptor number is reused as soon as it is closed, so a late
// completion for a closed connection is recognised by its generation and ignored.
std::uint64_t tag(Op op, int fd, std::uint16_t gen) {
    return std::uint64_t{static_cast<std::uint8_t>(op)} << 56 | std::uint64_t{gen} << 32 |
           static_cast<std::uint32_t>(fd);
}
Op opOf(std::uint64_t data) {
    return static_cast<Op>(data >> 56);
}
int fdOf(std::uint64_t data) {
    return static_cast<int>(static_cast<std::uint32_t>(data));
}
std::uint16_t genOf(std::uint64_t data) {
    return static_cast<std::uint16_t>(data >> 32);
}

// Per connection, in its worker's table indexed by descriptor: 12 bytes, where the epoll ceiling
// needs none (its state rides in the epoll registration), because a completion's data is fixed
// at submission while the state moves on. Descriptors are numbered process-wide, so every
// worker's table spans them all: an idle connection costs 12 bytes per worker.
struct Slot {
    std::uint32_t owed = 0;  // reply bytes not yet confirmed sent, a run of the canned reply
    std::uint16_t gen = 0;   // bumped on close
    std::uint8_t offset = 0; // where in the canned reply the owed run starts
    std::uint8_t carry = 0;  // bytes of a head end the last receive stopped inside
    bool open : 1 = false;
    bool sending : 1 = false;
    bool receiving : 1 = false; // a receive is armed
    bool cancelling : 1 = false;
    bool served : 1 = false;     // has had its first receive
    bool registered : 1 = false; // --wait epoll: in the epoll set
    bool polling : 1 = false;    // --wait pollmulti: the poll is armed
    bool readable : 1 = false;   // --wait pollmulti: reported readable, not received since
};
static_assert(sizeof(Slot) == 12);

struct Shared {
    bool closeMode = false;
    Wait wait = Wait::multishot;
    std::string_view replies; // replyCopies copies of the reply
    std::size_t replySize = 0;
};

// The ring with the best set-up this kernel accepts. Single issuer lets the kernel skip locking
// for a ring only one thread submits to; deferred task running then runs completion work only
// when this thread asks for completions, in one batch, instead of interrupting it. Returns 0 or a
// negated errno; flags tells which set-up took.
int setUpRing(io_uring &ring, unsigned &flags) {
    const unsigned choices[] = {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
                                IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN,
                                IORING_SETUP_COOP_TASKRUN, 0U};
    int result = -EINVAL;
    for (const unsigned choice : choices) {
        io_uring_params params{};
        params.flags = choice | IORING_SETUP_CQSIZE;
        params.cq_entries = completionEntries;
        result = io_uring_queue_init_params(submissionEntries, &ring, &params);
        if (result == 0) {
            flags = choice;
            return 0;
        }
        // Anything but "unknown flag" (ENOSYS, EPERM from a seccomp filter or a sysctl, ENOMEM)
        // would fail the same way with fewer flags.
        if (result != -EINVAL) {
            return result;
        }
    }
    return result;
}

std::string describeFlags(unsigned flags) {
    if ((flags & IORING_SETUP_DEFER_TASKRUN) != 0) {
        return "single issuer, deferred task running";
    }
    if ((flags & IORING_SETUP_SINGLE_ISSUER) != 0) {
        return "single issuer, cooperative task running";
    }
    return (flags & IORING_SETUP_COOP_TASKRUN) != 0 ? "cooperative task running"
                                                    : "no set-up flags";
}

class Worker {
  public:
    Worker(int listenFd, std::size_t cpu, std::uint16_t index, const Shared &shared)
        : listenFd_(listenFd), cpu_(cpu), index_(index), shared_(shared) {
    }

    // Runs on the worker's own thread: a single-issuer ring belongs to the thread that creates
    // it, and so does registering its buffers. Returns an empty string or what failed.
    std::string init() {
        bench::pinToCpu(cpu_);
        const int ringResult = setUpRing(ring_, flags_);
        if (ringResult != 0) {
            return std::string("io_uring_setup: ") + std::strerror(-ringResult);
        }
        ringFd_ = ring_.ring_fd;
        if (shared_.wait == Wait::epoll) {
            epollFd_ = epoll_create1(EPOLL_CLOEXEC);
            if (epollFd_ < 0) {
                return std::string("epoll_create1: ") + std::strerror(errno);
            }
        }
        // The rings' pages are written as they come round, so a first lap through them would be
        // charged to whatever the idle-memory workload holds at that moment; write them now.
        // Zeroing entries the kernel has not filled yet is harmless, and the submission entries
        // are ours to write anyway.
        std::memset(static_cast<void *>(ring_.sq.sqes), 0,
                    ring_.sq.ring_entries * sizeof(io_uring_sqe));
        std::memset(static_cast<void *>(ring_.cq.cqes), 0,
                    ring_.cq.ring_entries * sizeof(io_uring_cqe));
        skipSuccess_ = (ring_.features & IORING_FEAT_CQE_SKIP) != 0 ? IOSQE_CQE_SKIP_SUCCESS : 0;

        // Set up by hand: this liburing has io_uring_register_buf_ring but not the helper that
        // allocates and registers in one call.
        const std::size_t ringBytes = bufferCount * sizeof(io_uring_buf);
        void *ringMemory = mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        void *bufferMemory = mmap(nullptr, bufferCount * bufferSize, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (ringMemory == MAP_FAILED || bufferMemory == MAP_FAILED) {
            return std::string("mmap: ") + std::strerror(errno);
        }
        buffers_ = static_cast<io_uring_buf_ring *>(ringMemory);
        bufferBase_ = static_cast<char *>(bufferMemory);
        io_uring_buf_ring_init(buffers_);
        io_uring_buf_reg reg{};
        reg.ring_addr = reinterpret_cast<std::uintptr_t>(ringMemory);
        reg.ring_entries = bufferCount;
        reg.bgid = bufferGroup;
        const int regResult = io_uring_register_buf_ring(&ring_, &reg, 0);
        if (regResult != 0) {
            return std::string("io_uring_register_buf_ring: ") + std::strerror(-regResult);
        }
        for (unsigned i = 0; i < bufferCount; ++i) {
            giveBack(static_cast<std::uint16_t>(i));
        }
        publishBuffers();
        // Room for every descriptor the process may open, so that the table never moves: its
        // pages are touched only as connections use them, where growing it would leave copies
        // behind in the heap (measured: 51 instead of 24 bytes of VmRSS per idle connection).
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
            slots_.reserve(std::min<std::size_t>(files.rlim_cur, std::size_t{1} << 20));
        }
        return {};
    }

    std::string describe() const {
        return describeFlags(flags_);
    }

    void run(std::deque<Worker> &all) {
        armAccept();
        if (epollFd_ >= 0) {
            armEpollWatch();
        }
        for (;;) {
            const int result = io_uring_submit_and_wait(&ring_, 1);
            if (result < 0 && result != -EINTR && result != -EAGAIN && result != -EBUSY) {
                std::fprintf(stderr, "ceiling-uring: io_uring_enter: %s\n", std::strerror(-result));
                std::fflush(nullptr);
                std::_Exit(1);
            }
            unsigned head = 0;
            unsigned seen = 0;
            io_uring_cqe *cqe = nullptr;
            io_uring_for_each_cqe(&ring_, head, cqe) {
                complete(*cqe, all);
                ++seen;
            }
            io_uring_cq_advance(&ring_, seen);
            publishBuffers();
            interest_.clear(); // every interest change queued has been submitted by now
        }
    }

    int ringFd() const {
        return ringFd_;
    }

    std::atomic<int> &openCount() {
        return open_;
    }

  private:
    io_uring_sqe *nextSqe() {
        io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
        while (sqe == nullptr) {
            // Full: hand the kernel what is queued so far and take the freed entries.
            (void)io_uring_submit(&ring_);
            sqe = io_uring_get_sqe(&ring_);
        }
        return sqe;
    }

    void giveBack(std::uint16_t id) {
        io_uring_buf_ring_add(buffers_, bufferBase_ + std::size_t{id} * bufferSize, bufferSize, id,
                              io_uring_buf_ring_mask(bufferCount), returned_++);
    }

    // One release store for all the buffers handed back in a batch.
    void publishBuffers() {
        if (returned_ != 0) {
            io_uring_buf_ring_advance(buffers_, returned_);
            returned_ = 0;
        }
    }

    void armAccept() {
        io_uring_sqe *sqe = nextSqe();
        io_uring_prep_multishot_accept(sqe, listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        io_uring_sqe_set_data64(sqe, tag(Op::accept, listenFd_, 0));
    }

    Slot &slot(int fd) {
        const auto index = static_cast<std::size_t>(fd);
        if (index >= slots_.size()) {
            slots_.resize(index + 1);
        }
        return slots_[index];
    }

    bool current(int fd, std::uint16_t gen) const {
        const auto index = static_cast<std::size_t>(fd);
        return index < slots_.size() && slots_[index].open && slots_[index].gen == gen;
    }

    void complete(const io_uring_cqe &cqe, std::deque<Worker> &all) {
        const std::uint64_t data = io_uring_cqe_get_data64(&cqe);
        const int fd = fdOf(data);
        switch (opOf(data)) {
        case Op::accept:
            if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
                // Ended, by an error such as EMFILE or by the kernel: start it again, since a
                // ceiling has no backoff policy to model.
                armAccept();
            }
            if (cqe.res >= 0) {
                place(cqe.res, all);
            }
            return;
        case Op::handoff:
            adopt(cqe.res);
            return;
        case Op::handoffFailed:
            // The other ring would not take it: serve it here.
            all[genOf(data)].openCount().fetch_sub(1, std::memory_order_relaxed);
            open_.fetch_add(1, std::memory_order_relaxed);
            adopt(fd);
            return;
        case Op::receive:
            if (!current(fd, genOf(data))) {
                if ((cqe.flags & IORING_CQE_F_BUFFER) != 0) {
                    giveBack(static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT));
                }
                return;
            }
            received(fd, cqe);
            return;
        case Op::send:
            if (current(fd, genOf(data))) {
                sent(fd, cqe.res);
            }
            return;
        case Op::pollReady:
            if (current(fd, genOf(data))) {
                Slot &s = slots_[static_cast<std::size_t>(fd)];
                if (cqe.res < 0) {
                    close(fd, s);
                } else if (shared_.wait == Wait::poll) {
                    receiveNow(fd, s);
                } else {
                    if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
                        s.polling = false; // ended by the kernel: armed again below
                    }
                    s.readable = true;
                    if (!s.receiving && s.owed <= owedLimit) {
                        armReceive(fd, s);
                    }
                }
            }
            return;
        case Op::epollReady:
            if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
                armEpollWatch();
            }
            epollReady();
            return;
        case Op::epollCtl:
            if (cqe.res < 0 && current(fd, genOf(data))) {
                close(fd, slots_[static_cast<std::size_t>(fd)]);
            }
            return;
        case Op::close:
        case Op::cancel:
            return; // nothing left to do for the connection, whatever the result
        }
    }

    // The ring waits on the epoll set with one multishot poll.
    void armEpollWatch() {
        io_uring_sqe *sqe = nextSqe();
        io_uring_prep_poll_multishot(sqe, epollFd_, POLLIN);
        io_uring_sqe_set_data64(sqe, tag(Op::epollReady, epollFd_, 0));
    }

    void epollReady() {
        std::array<epoll_event, 512> events{};
        for (;;) {
            const int n = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), 0);
            for (int i = 0; i < n; ++i) {
                const std::uint64_t data = events[static_cast<std::size_t>(i)].data.u64;
                const int fd = fdOf(data);
                if (current(fd, genOf(data))) {
                    receiveNow(fd, slots_[static_cast<std::size_t>(fd)]);
                }
            }
            if (n < static_cast<int>(events.size())) {
                return;
            }
        }
    }

    // Readable: a one-shot receive, which finds the bytes there and arms no poll of its own.
    void receiveNow(int fd, Slot &s) {
        io_uring_sqe *sqe = nextSqe();
        io_uring_prep_recv(sqe, fd, nullptr, 0, 0);
        sqe->flags |= IOSQE_BUFFER_SELECT;
        sqe->buf_group = bufferGroup;
        io_uring_sqe_set_data64(sqe, tag(Op::receive, fd, s.gen));
    }

    // Hands each new connection to the worker with the fewest: the kernel's hash over the
    // SO_REUSEPORT listeners leaves a few connections badly spread, and an idle core is lost
    // throughput. Another worker's ring gets it as a message, since only its own thread may
    // submit to it.
    void place(int fd, std::deque<Worker> &all) {
        Worker *target = this;
        for (Worker &w : all) {
            if (w.open_.load(std::memory_order_relaxed) <
                target->open_.load(std::memory_order_relaxed)) {
                target = &w;
            }
        }
        target->open_.fetch_add(1, std::memory_order_relaxed);
        if (target == this) {
            adopt(fd);
            return;
        }
        io_uring_sqe *sqe = nextSqe();
        io_uring_prep_msg_ring(sqe, target->ringFd(), static_cast<unsigned>(fd),
                               tag(Op::handoff, fd, 0), 0);
        // On success nothing comes back here; on failure this tag, naming the target.
        io_uring_sqe_set_data64(sqe, tag(Op::handoffFailed, fd, target->index_));
        sqe->flags |= skipSuccess_;
    }

    void adopt(int fd) {
        Slot &s = slot(fd);
        const std::uint16_t gen = s.gen;
        s = Slot{};
        s.gen = gen;
        s.open = true;
        armReceive(fd, s);
    }

    // The first receive is one-shot, later ones multishot. A multishot receive holds the socket
    // until it is cancelled, so a server-side close behind one sends its FIN only after the
    // cancel has gone through; a connection closed after its first request (the
    // one-per-connection workload) never has one.
    void armReceive(int fd, Slot &s) {
        if (shared_.wait == Wait::pollmulti) {
            if (!s.polling) {
                io_uring_sqe *sqe = nextSqe();
                io_uring_prep_poll_multishot(sqe, fd, POLLIN | POLLRDHUP);
                io_uring_sqe_set_data64(sqe, tag(Op::pollReady, fd, s.gen));
                s.polling = true;
            }
            if (s.readable) {
                s.readable = false;
                s.receiving = true;
                io_uring_sqe *sqe = nextSqe();
                io_uring_prep_recv(sqe, fd, nullptr, 0, MSG_DONTWAIT);
                sqe->flags |= IOSQE_BUFFER_SELECT;
                sqe->buf_group = bufferGroup;
                io_uring_sqe_set_data64(sqe, tag(Op::receive, fd, s.gen));
            }
            return;
        }
        s.receiving = true;
        if (shared_.wait == Wait::poll) {
            io_uring_sqe *sqe = nextSqe();
            io_uring_prep_poll_add(sqe, fd, POLLIN | POLLRDHUP);
            io_uring_sqe_set_data64(sqe, tag(Op::pollReady, fd, s.gen));
            return;
        }
        if (shared_.wait == Wait::epoll) {
            // The event must stay put until the ring has read it, at the next submission.
            epoll_event &ev = interest_.emplace_back();
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
            ev.data.u64 = tag(Op::receive, fd, s.gen);
            io_uring_sqe *sqe = nextSqe();
            io_uring_prep_epoll_ctl(sqe, epollFd_, fd, s.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD,
                                    &ev);
            io_uring_sqe_set_data64(sqe, tag(Op::epollCtl, fd, s.gen));
            sqe->flags |= skipSuccess_;
            s.registered = true;
            return;
        }
        io_uring_sqe *sqe = nextSqe();
        if (s.served && !shared_.closeMode && multishotReceive_ &&
            shared_.wait == Wait::multishot) {
            io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
        } else {
            io_uring_prep_recv(sqe, fd, nullptr, 0, 0);
        }
        sqe->flags |= IOSQE_BUFFER_SELECT;
        sqe->buf_group = bufferGroup;
        io_uring_sqe_set_data64(sqe, tag(Op::receive, fd, s.gen));
        s.receiving = true;
    }

    void received(int fd, const io_uring_cqe &cqe) {
        Slot &s = slots_[static_cast<std::size_t>(fd)];
        if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
            s.receiving = false;
            s.cancelling = false;
        }
        if (cqe.res == -EAGAIN && shared_.wait == Wait::pollmulti) {
            return; // nothing there after all: the poll reports the next bytes
        }
        if (cqe.res <= 0) {
            if (cqe.res == -ENOBUFS && shared_.wait == Wait::pollmulti) {
                s.readable = true;
            }
            if (cqe.res == -ENOBUFS || cqe.res == -ECANCELED) {
                // Out of buffers for the moment, or stopped for backpressure: receive again once
                // there is room.
                if (!s.receiving && s.owed <= owedLimit) {
                    armReceive(fd, s);
                }
            } else if (cqe.res == -EINVAL && s.served && multishotReceive_) {
                // A kernel without multishot receive: one-shot from now on.
                multishotReceive_ = false;
                armReceive(fd, s);
            } else {
                close(fd, s); // end of stream or a reset
            }
            return;
        }
        const auto id = static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
        if (shared_.wait == Wait::pollmulti && static_cast<std::size_t>(cqe.res) == bufferSize) {
            s.readable = true; // a full buffer: there may be more, and no new report for it
        }
        std::size_t count =
            bench::countHeadEnds(std::string_view(bufferBase_ + std::size_t{id} * bufferSize,
                                                  static_cast<std::size_t>(cqe.res)),
                                 s.carry);
        giveBack(id);
        s.served = true;
        if (shared_.closeMode && count != 0) {
            replyAndClose(fd, s);
            return;
        }
        s.owed += static_cast<std::uint32_t>(count * shared_.replySize);
        if (s.owed != 0 && !s.sending) {
            send(fd, s);
        }
        if (s.owed > owedLimit) {
            if (s.receiving && !s.cancelling) {
                io_uring_sqe *sqe = nextSqe();
                io_uring_prep_cancel64(sqe, tag(Op::receive, fd, s.gen), 0);
                io_uring_sqe_set_data64(sqe, tag(Op::cancel, fd, s.gen));
                s.cancelling = true;
            }
        } else if (!s.receiving) {
            armReceive(fd, s);
        }
    }

    // Everything owed in one send, as far as the repeated reply reaches.
    void send(int fd, Slot &s) {
        const std::size_t room = shared_.replies.size() - s.offset;
        const std::size_t want = s.owed < room ? s.owed : room;
        io_uring_sqe *sqe = nextSqe();
        io_uring_prep_send(sqe, fd, shared_.replies.data() + s.offset, want, MSG_NOSIGNAL);
        io_uring_sqe_set_data64(sqe, tag(Op::send, fd, s.gen));
        s.sending = true;
    }

    void sent(int fd, int result) {
        Slot &s = slots_[static_cast<std::size_t>(fd)];
        s.sending = false;
        if (result < 0) {
            close(fd, s);
            return;
        }
        const auto done = static_cast<std::uint32_t>(result);
        s.owed -= done;
        s.offset = static_cast<std::uint8_t>((s.offset + done) % shared_.replySize);
        if (s.owed != 0) {
            send(fd, s);
        }
        if (!s.receiving && s.owed <= owedLimit) {
            armReceive(fd, s);
        }
    }

    // The reply and the close, submitted at once, so that the FIN follows the reply before the
    // client has read it and closed its end: a client that closes first is left holding the
    // TIME_WAIT, and its connects then slow down hunting for a free port. Measured on the
    // one-per-connection workload, 2 server cores: about 92,000 connections/s this way, 22,000
    // with the pairs of a whole batch of completions submitted together or with the close linked
    // to the send, both of which put the FIN off until the batch is done. No link is needed: the
    // send holds its own reference to the socket, so the close cannot cut the reply short.
    // MSG_WAITALL has a short send retried rather than completed.
    void replyAndClose(int fd, Slot &s) {
        io_uring_sqe *sqe = nextSqe();
        io_uring_prep_send(sqe, fd, shared_.replies.data(), shared_.replySize,
                           MSG_NOSIGNAL | MSG_WAITALL);
        io_uring_sqe_set_data64(sqe, tag(Op::send, fd, s.gen));
        sqe->flags |= skipSuccess_;
        sqe = nextSqe();
        io_uring_prep_close(sqe, fd);
        io_uring_sqe_set_data64(sqe, tag(Op::close, fd, s.gen));
        sqe->flags |= skipSuccess_;
        forget(s);
        (void)io_uring_submit(&ring_);
    }

    // An armed receive holds the socket open past close(2), so it is cancelled first; the hard
    // link runs the close whatever the cancel finds.
    void close(int fd, Slot &s) {
        if ((s.receiving && shared_.wait == Wait::poll) || s.polling) {
            io_uring_sqe *sqe = nextSqe();
            io_uring_prep_cancel64(sqe, tag(Op::pollReady, fd, s.gen), 0);
            io_uring_sqe_set_data64(sqe, tag(Op::cancel, fd, s.gen));
            sqe->flags |= IOSQE_IO_HARDLINK | skipSuccess_;
        }
        if (s.receiving) {
            io_uring_sqe *sqe = nextSqe();
            io_uring_prep_cancel64(sqe, tag(Op::receive, fd, s.gen), 0);
            io_uring_sqe_set_data64(sqe, tag(Op::cancel, fd, s.gen));
            sqe->flags |= IOSQE_IO_HARDLINK | skipSuccess_;
        }
        io_uring_sqe *sqe = nextSqe();
        io_uring_prep_close(sqe, fd);
        io_uring_sqe_set_data64(sqe, tag(Op::close, fd, s.gen));
        sqe->flags |= skipSuccess_;
        forget(s);
    }

    void forget(Slot &s) {
        s.open = false;
        ++s.gen;
        open_.fetch_sub(1, std::memory_order_relaxed);
    }

    int listenFd_;
    std::size_t cpu_;
    std::uint16_t index_;
    const Shared &shared_;
    io_uring ring_{};
    unsigned flags_ = 0;
    int ringFd_ = -1;
    std::uint8_t skipSuccess_ = 0; // IOSQE_CQE_SKIP_SUCCESS where the kernel has it
    io_uring_buf_ring *buffers_ = nullptr;
    char *bufferBase_ = nullptr;
    int returned_ = 0; // buffers handed back since the last publishBuffers
    bool multishotReceive_ = true;
    int epollFd_ = -1;
    std::deque<epoll_event> interest_; // --wait epoll: interest changes not yet submitted
    std::vector<Slot> slots_;
    alignas(64) std::atomic<int> open_{0}; // connections this worker serves
};

// Whether this kernel, under this process's restrictions, gives what the server needs: a ring,
// a provided buffer ring, and the operations it submits.
int probe() {
    io_uring ring{};
    unsigned flags = 0;
    const int ringResult = setUpRing(ring, flags);
    if (ringResult != 0) {
        std::printf("ceiling-uring: io_uring_setup refused: %s\n", std::strerror(-ringResult));
        return 1;
    }
    int status = 0;
    io_uring_probe *ops = io_uring_get_probe_ring(&ring);
    const int needed[] = {IORING_OP_ACCEPT, IORING_OP_RECV,         IORING_OP_SEND,
                          IORING_OP_CLOSE,  IORING_OP_ASYNC_CANCEL, IORING_OP_MSG_RING};
    for (const int op : needed) {
        if (ops == nullptr || io_uring_opcode_supported(ops, op) == 0) {
            std::printf("ceiling-uring: io_uring operation %d not supported\n", op);
            status = 1;
        }
    }
    io_uring_free_probe(ops);
    void *memory = mmap(nullptr, bufferCount * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uintptr_t>(memory);
    reg.ring_entries = bufferCount;
    reg.bgid = bufferGroup;
    const int regResult =
        memory == MAP_FAILED ? -ENOMEM : io_uring_register_buf_ring(&ring, &reg, 0);
    if (regResult != 0) {
        std::printf("ceiling-uring: no provided buffer ring: %s\n", std::strerror(-regResult));
        status = 1;
    }
    if (status == 0) {
        std::printf("ceiling-uring: io_uring usable (%s)\n", describeFlags(flags).c_str());
    }
    if (memory != MAP_FAILED) {
        (void)io_uring_unregister_buf_ring(&ring, bufferGroup);
        munmap(memory, bufferCount * sizeof(io_uring_buf));
    }
    io_uring_queue_exit(&ring);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    bench::CeilingOptions options;
    if (!bench::parseCeilingOptions(argc, argv, "ceiling-uring", true, options)) {
        return 2;
    }
    if (options.probe) {
        return probe();
    }
    const std::string_view reply = options.closeMode ? bench::closeReply : bench::keepReply;
    const std::string replies = bench::repeatReply(reply, replyCopies);
    Wait wait = Wait::multishot;
    if (options.wait == "recv") {
        wait = Wait::recv;
    } else if (options.wait == "poll") {
        wait = Wait::poll;
    } else if (options.wait == "pollmulti") {
        wait = Wait::pollmulti;
    } else if (options.wait == "epoll") {
        wait = Wait::epoll;
    } else if (options.wait != "multishot") {
        std::fprintf(stderr,
                     "ceiling-uring: --wait takes multishot, recv, poll, pollmulti or epoll\n");
        return 2;
    }
    const Shared shared{options.closeMode, wait, replies, reply.size()};

    const std::vector<std::size_t> cpus = bench::usableCpus();
    if (cpus.empty()) {
        std::perror("ceiling-uring: sched_getaffinity");
        return 1;
    }
    std::deque<Worker> workers;
    for (const std::size_t cpu : cpus) {
        // Blocking sockets: io_uring polls for readiness itself, and a non-blocking listener would
        // have a multishot accept report EAGAIN instead of waiting.
        const int fd = bench::openListener(options.port, 0);
        // Accepted sockets inherit TCP_NODELAY from the listener, which saves a setsockopt per
        // connection.
        const int on = 1;
        if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
            std::fprintf(stderr, "ceiling-uring: listen on 127.0.0.1:%u: %s\n", options.port,
                         std::strerror(errno));
            return 1;
        }
        workers.emplace_back(fd, cpu, static_cast<std::uint16_t>(workers.size()), shared);
    }

    // Every ring exists before any worker accepts, since a worker may hand a connection to
    // another's ring.
    std::barrier ready(static_cast<std::ptrdiff_t>(workers.size()));
    auto serve = [&workers, &ready, &options](std::size_t i) {
        const std::string failed = workers[i].init();
        if (!failed.empty()) {
            std::fprintf(stderr, "ceiling-uring: %s\n", failed.c_str());
            std::fflush(nullptr);
            std::_Exit(1);
        }
        ready.arrive_and_wait();
        if (i == 0) {
            std::printf("ceiling-uring: listening on 127.0.0.1:%u, %zu threads, %s, waiting "
                        "with %.*s%s\n",
                        options.port, workers.size(), workers[0].describe().c_str(),
                        static_cast<int>(options.wait.size()), options.wait.data(),
                        options.closeMode ? ", one request per connection" : "");
            std::fflush(stdout);
        }
        workers[i].run(workers);
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < workers.size(); ++i) {
        threads.emplace_back(serve, i);
    }
    serve(0);
}

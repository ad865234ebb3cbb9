#include "http/worker.hpp"

#include "http/listener.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>

namespace http {

namespace {

constexpr std::size_t slabSize = 256;
// An idle connection is its slot and nothing else: one cache line.
static_assert(sizeof(Connection) == 64);
constexpr int maxEvents = 256;
// Reads in a row for one connection before the others get their turn.
constexpr int maxReadRounds = 8;
// How long a closing connection keeps reading and dropping what the client still sends, so
// that the client reads the reply instead of a reset.
constexpr auto lingerTime = std::chrono::seconds(1);
constexpr std::uint32_t readInterest = EPOLLIN | EPOLLRDHUP;

} // namespace

Worker::Worker(const RouteTable &routes, ClockFunction clock) : ctx_(routes, clock) {
}

Worker::~Worker() {
    stop();
}

Error Worker::start(int cpu) {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) {
        return osError("epoll_create1", errno);
    }
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_.valid()) {
        return osError("eventfd", errno);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
        return osError("epoll_ctl", errno);
    }
    thread_ = std::thread([this] { run(); });
    if (cpu >= 0) {
        // Each worker stays on a CPU of its own: its connections' data stays in that CPU's
        // caches and two workers never queue for one CPU while another idles (measured: about
        // a tenth more keep-alive throughput). Failing to pin only costs that.
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        (void)::pthread_setaffinity_np(thread_.native_handle(), sizeof set, &set);
    }
    return {};
}

void Worker::add(int fd) {
    // The accepting thread puts the socket straight into this worker's epoll set, in a slot
    // taken from the worker's free list: the worker is woken by the request itself, not by a
    // hand-off first.
    Connection *c = nullptr;
    {
        const std::lock_guard lock(mutex_);
        c = allocate();
    }
    open_.fetch_add(1, std::memory_order_relaxed);
    c->fd = fd;
    c->interest = readInterest;
    epoll_event event{};
    event.events = readInterest;
    event.data.ptr = c;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        (void)::close(fd); // out of memory for the watch: this connection alone is dropped
        c->fd = -1;
        open_.fetch_sub(1, std::memory_order_relaxed);
        const std::lock_guard lock(mutex_);
        free_.push_back(c);
    }
}

bool Worker::acceptFrom(int fd, Dispatcher &dispatcher) {
    if (accepting_.exchange(true)) {
        return true;
    }
    if (dispatcher_ == nullptr) {
        // Set once, before the listener is first watched; the worker reads them only after an
        // event for it.
        listenFd_ = fd;
        dispatcher_ = &dispatcher;
    }
    epoll_event event{};
    // Exclusive: a new connection wakes one waiting worker, not all of them.
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = &listenTag_;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        accepting_.store(false);
        return false;
    }
    return true;
}

void Worker::acceptSome() {
    constexpr int maxAcceptsPerWake = 16;
    for (int i = 0; i < maxAcceptsPerWake; ++i) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            dispatcher_->dispatch(fd, this);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        }
        if (classifyAcceptError(errno) == AcceptFailure::retry) {
            continue;
        }
        // Descriptors or memory ran out, or the listener is gone: the accept loop on the main
        // thread takes over, waits and reports as it should, and lets the workers back in once
        // it accepts again.
        (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listenFd_, nullptr);
        accepting_.store(false);
        dispatcher_->reportStopped();
        return;
    }
}

Dispatcher::Dispatcher(std::vector<std::unique_ptr<Worker>> &workers, int listenFd)
    : workers_(workers), listenFd_(listenFd) {
}

Error Dispatcher::start() {
    reports_.reset(::eventfd(0, EFD_CLOEXEC));
    return reports_.valid() ? Error{} : osError("eventfd", errno);
}

void Dispatcher::dispatch(int fd, Worker *accepting) {
    // The worker that accepted keeps the connection unless another holds fewer: no hand-off to
    // another CPU for the common case, while a worker that happens to take every wake-up of the
    // listener still spreads its connections (the counts are hints; a race costs only balance).
    Worker *target = accepting;
    if (target == nullptr) {
        const std::size_t turn = next_.fetch_add(1, std::memory_order_relaxed);
        target = workers_[turn % workers_.size()].get();
    }
    for (const auto &worker : workers_) {
        if (worker->load() < target->load()) {
            target = worker.get();
        }
    }
    target->add(fd);
}

void Dispatcher::reportStopped() {
    const std::uint64_t one = 1;
    (void)::write(reports_.get(), &one, sizeof one); // cannot fail before 2^64 - 2 reports
}

void Dispatcher::waitForReport() {
    std::uint64_t count = 0;
    while (::read(reports_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
}

bool Dispatcher::resumeAll() {
    bool any = false;
    for (auto &worker : workers_) {
        any = worker->acceptFrom(listenFd_, *this) || any;
    }
    return any;
}

void Worker::requestStop() {
    if (!thread_.joinable()) {
        return;
    }
    stopping_.store(true);
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
}

void Worker::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Worker::stop() {
    requestStop();
    join();
    closeAll();
}

void Worker::run() {
    epoll_event events[maxEvents];
    while (!stopping_.load(std::memory_order_relaxed)) {
        int timeout = -1;
        if (!lingering_.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                lingering_.front().deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        const int count = ::epoll_wait(epoll_.get(), events, maxEvents, timeout);
        if (count < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < count; ++i) {
            auto *c = static_cast<Connection *>(events[i].data.ptr);
            if (c == nullptr) {
                continue; // the wake-up that stop() sends
            }
            if (static_cast<void *>(c) == &listenTag_) {
                acceptSome();
                continue;
            }
            if (c->fd >= 0) {
                drive(*c, events[i].events);
            }
        }
        if (!lingering_.empty()) {
            expireLingering();
        }
        if (!closed_.empty()) {
            const std::lock_guard lock(mutex_);
            free_.insert(free_.end(), closed_.begin(), closed_.end());
            closed_.clear();
        }
    }
}

Connection *Worker::allocate() {
    if (free_.empty()) {
        slabs_.push_back(std::make_unique<Connection[]>(slabSize));
        Connection *slab = slabs_.back().get();
        for (std::size_t i = slabSize; i > 0; --i) {
            free_.push_back(&slab[i - 1]);
        }
    }
    Connection *c = free_.back();
    free_.pop_back();
    return c;
}

void Worker::close(Connection &c) {
    (void)::close(c.fd); // the descriptor is released even when close reports an error
    open_.fetch_sub(1, std::memory_order_relaxed);
    const bool hasEntry = c.lingering;
    c.reset(ctx_);
    if (hasEntry) {
        // Its lingering entry still names this slot: the slot goes back to the free list, where
        // other threads take slots, only when that entry is done with.
        c.parked = true;
    } else {
        closed_.push_back(&c);
    }
}

void Worker::closeAll() {
    for (auto &slab : slabs_) {
        for (std::size_t i = 0; i < slabSize; ++i) {
            if (slab[i].fd >= 0) {
                (void)::close(slab[i].fd);
                slab[i].reset(ctx_);
            }
        }
    }
}

bool Worker::flush(Connection &c) {
    Buffer &out = c.output(ctx_);
    while (!out.empty()) {
        // MSG_NOSIGNAL: a peer that went away ends its connection, never the process.
        const ssize_t n = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            out.consume(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            ctx_.out.clear();
            close(c);
            return false;
        }
    }
    if (&out == &ctx_.out) {
        c.keepUnsent(ctx_);
    } else {
        c.dropEmptyBacklog(ctx_);
    }
    return true;
}

void Worker::drive(Connection &c, std::uint32_t events) {
    if ((events & EPOLLERR) != 0) {
        close(c);
        return;
    }
    if (c.lingering) {
        drainLingering(c);
        return;
    }
    bool readable = (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) != 0;
    if ((events & EPOLLOUT) != 0 && c.hasBacklog()) {
        if (!flush(c)) {
            return;
        }
        // Input was not watched while output was backed up: look for what arrived meanwhile.
        readable = readable || !c.hasBacklog();
    }
    for (int round = 0; readable; ++round) {
        while (c.paused() && !c.hasBacklog()) {
            c.resume(ctx_);
            if (!flush(c)) {
                return;
            }
        }
        // After a few reads the others get their turn; level-triggered readiness brings this
        // connection back on the next wait.
        if (!c.wantsInput() || round == maxReadRounds) {
            break;
        }
        const std::span<char> space = c.readSpace(ctx_);
        const ssize_t n = ::recv(c.fd, space.data(), space.size(), 0);
        if (n > 0) {
            c.received(ctx_, static_cast<std::size_t>(n));
            if (!flush(c)) {
                return;
            }
            // A short read took everything there was; more input raises readiness again.
            readable = static_cast<std::size_t>(n) == space.size() || c.paused();
        } else if (n == 0) {
            c.peerClosed();
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            readable = c.paused();
        } else if (errno != EINTR) {
            close(c);
            return;
        }
    }
    finishIfDone(c);
    if (c.fd >= 0) {
        watch(c);
    }
}

void Worker::watch(Connection &c) {
    // Level-triggered, and changed only when the state calls for it: input while the
    // connection may read (or drains before closing), output only while bytes wait to go out.
    // A keep-alive connection stays on input alone and never costs an epoll_ctl per request.
    std::uint32_t want = c.lingering || c.wantsInput() ? readInterest : 0;
    if (c.hasBacklog()) {
        want |= EPOLLOUT;
    }
    if (want == c.interest) {
        return;
    }
    epoll_event event{};
    event.events = want;
    event.data.ptr = &c;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd, &event) != 0) {
        close(c);
        return;
    }
    c.interest = want;
}

void Worker::finishIfDone(Connection &c) {
    if (c.hasBacklog() || c.paused()) {
        return;
    }
    if (c.closing()) {
        if (c.peerHasClosed() || !c.closeNeedsLinger()) {
            close(c);
        } else {
            linger(c);
        }
    } else if (c.peerHasClosed()) {
        close(c);
    }
}

void Worker::linger(Connection &c) {
    // Send our FIN first; the client then sees the whole reply and the end of the stream.
    if (::shutdown(c.fd, SHUT_WR) != 0) {
        close(c);
        return;
    }
    c.lingering = true;
    lingering_.push_back({std::chrono::steady_clock::now() + lingerTime, &c});
    drainLingering(c);
    if (c.fd >= 0) {
        watch(c);
    }
}

void Worker::drainLingering(Connection &c) {
    for (int round = 0; round < maxReadRounds; ++round) {
        ctx_.scratch.clear();
        const std::span<char> space = ctx_.scratch.space(readSize);
        const ssize_t n = ::recv(c.fd, space.data(), space.size(), 0);
        if (n > 0) {
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        close(c);
        return;
    }
    // Still more: readiness brings it back on the next wait.
}

void Worker::expireLingering() {
    const auto now = std::chrono::steady_clock::now();
    while (!lingering_.empty() && lingering_.front().deadline <= now) {
        const Lingering entry = lingering_.front();
        lingering_.pop_front();
        Connection &c = *entry.connection;
        if (c.lingering) {
            close(c);
        }
        c.parked = false;
        closed_.push_back(&c);
    }
}

} // namespace http

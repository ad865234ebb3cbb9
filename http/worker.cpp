#include "http/worker.hpp"

#include "http/accept.hpp"
#include "http/ring_loop.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <future>

namespace http {

namespace {

constexpr std::size_t slabSize = 256;
constexpr int maxEvents = 256;
// How long a closing connection keeps reading and dropping what the client still sends, so
// that the client reads the reply instead of a reset.
constexpr auto lingerTime = std::chrono::seconds(1);

// A slot's interest bits.
constexpr std::uint32_t watchInput = 1;
constexpr std::uint32_t watchOutput = 2;

std::uint32_t epollEvents(std::uint32_t interest) {
    return ((interest & watchInput) != 0 ? EPOLLIN | EPOLLRDHUP : 0u) |
           ((interest & watchOutput) != 0 ? EPOLLOUT : 0u);
}

class SocketTransport final : public Transport {
  public:
    explicit SocketTransport(int fd) : fd_(fd) {
    }

    IoResult receive(std::span<char> into) override {
        for (;;) {
            const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
            if (n > 0) {
                return {IoStatus::done, static_cast<std::size_t>(n)};
            }
            if (n == 0) {
                return {IoStatus::ended, 0};
            }
            if (errno != EINTR) {
                return {errno == EAGAIN || errno == EWOULDBLOCK ? IoStatus::wouldBlock
                                                                : IoStatus::broken,
                        0};
            }
        }
    }

    IoResult send(std::string_view bytes) override {
        for (;;) {
            // MSG_NOSIGNAL: a peer that went away ends its connection, never the process.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                return {IoStatus::done, static_cast<std::size_t>(n)};
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return {n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? IoStatus::wouldBlock
                                                                       : IoStatus::broken,
                    0};
        }
    }

    bool shutdownSend() override {
        return ::shutdown(fd_, SHUT_WR) == 0;
    }

  private:
    int fd_;
};

} // namespace

Worker::Worker(const RouteTable &routes, ClockFunction clock) : ctx_(routes, clock) {
}

Worker::~Worker() {
    stop();
}

void Worker::acceptFor(Acceptor &acceptor, int listenFd) {
    acceptor_ = &acceptor;
    listenFd_ = listenFd;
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
    if (ringUsable()) {
        ring_ = std::make_unique<RingLoop>(*this);
    }
    // The ring is set up on the worker's thread, which a single-issuer ring belongs to; the
    // choice of loop is known before start() returns, so that every call after it goes to the
    // loop that runs.
    std::promise<bool> chosen;
    std::future<bool> onRing = chosen.get_future();
    thread_ = std::thread([this, chosen = std::move(chosen)]() mutable {
        const bool ring = ring_ && ring_->init();
        chosen.set_value(ring);
        if (ring) {
            ring_->run();
        } else {
            run();
        }
    });
    if (!onRing.get()) {
        ring_.reset();
    }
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

void Worker::adopt(int fd) {
    open_.fetch_add(1, std::memory_order_relaxed);
    if (ring_) {
        ring_->attach(fd);
        return;
    }
    attach(fd);
}

void Worker::post(int fd) {
    // Counted at once, so that the next placement already sees it.
    open_.fetch_add(1, std::memory_order_relaxed);
    {
        const std::lock_guard lock(postedMutex_);
        posted_.push_back(fd);
    }
    const std::uint64_t one = 1;
    // Cannot fail before 2^64 - 2 wake-ups while the descriptor is open, which it is while the
    // worker runs.
    if (::write(wake_.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        std::abort(); // the connection would wait unserved
    }
}

void Worker::attach(int fd) {
    Slot *slot = allocate();
    slot->fd = fd;
    slot->interest = watchInput;
    epoll_event event{};
    event.events = epollEvents(watchInput);
    event.data.ptr = slot;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        close(*slot); // out of memory for the watch: this connection alone is dropped
    }
}

void Worker::adoptPosted() {
    std::uint64_t count = 0;
    // Resets the wake-up; may find it reset already (EAGAIN).
    if (::read(wake_.get(), &count, sizeof count) < 0 && errno != EAGAIN && errno != EINTR) {
        std::abort(); // the descriptor went bad: this worker could never be woken again
    }
    {
        const std::lock_guard lock(postedMutex_);
        adopting_.swap(posted_);
    }
    for (const int fd : adopting_) {
        attach(fd);
    }
    adopting_.clear();
}

bool Worker::watchListener() {
    if (ring_) {
        return ring_->watchListener();
    }
    if (watchingListener_.exchange(true)) {
        return true;
    }
    epoll_event event{};
    // Exclusive: a new connection wakes one waiting worker, not all of them.
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = &listenTag_;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listenFd_, &event) != 0) {
        watchingListener_.store(false);
        return false;
    }
    return true;
}

void Worker::unwatchListener() {
    if (ring_) {
        ring_->unwatchListener();
        return;
    }
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listenFd_, nullptr);
    watchingListener_.store(false);
}

void Worker::requestStop() {
    if (!thread_.joinable()) {
        return;
    }
    stopping_.store(true);
    const std::uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        std::abort(); // the worker would never stop, and joining it never return
    }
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

void stopWorkers(std::span<const std::unique_ptr<Worker>> workers) {
    for (const auto &worker : workers) {
        worker->requestStop();
    }
    for (const auto &worker : workers) {
        worker->join();
    }
    for (const auto &worker : workers) {
        worker->closeAll();
    }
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
            void *const tag = events[i].data.ptr;
            if (tag == nullptr) {
                adoptPosted();
            } else if (tag == &listenTag_) {
                acceptor_->acceptReady(*this);
            } else if (auto *slot = static_cast<Slot *>(tag); slot->fd >= 0) {
                handle(*slot, events[i].events);
            }
        }
        if (!lingering_.empty()) {
            expireLingering();
        }
        // Not before: a later event of this batch may still name a slot closed in it.
        free_.insert(free_.end(), closed_.begin(), closed_.end());
        closed_.clear();
    }
}

void Worker::handle(Slot &slot, std::uint32_t events) {
    SocketTransport transport(slot.fd);
    const Readiness ready{(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) != 0,
                          (events & EPOLLOUT) != 0, (events & EPOLLERR) != 0};
    apply(slot, drive(slot.connection, ctx_, transport, ready));
}

void Worker::apply(Slot &slot, Step step) {
    switch (step.next) {
    case Next::close:
        close(slot);
        return;
    case Next::linger:
        lingering_.push_back(
            {std::chrono::steady_clock::now() + lingerTime, &slot, slot.generation});
        break;
    case Next::watch:
        break;
    }
    watch(slot, step.input, step.output);
}

void Worker::watch(Slot &slot, bool input, bool output) {
    // Level-triggered, and changed only when the state calls for it: input while the
    // connection may read (or drains before closing), output only while bytes wait to go out.
    // A keep-alive connection stays on input alone and never costs an epoll_ctl per request;
    // edge-triggered readiness measured 0.85x of this on the bare epoll server (bench/run
    // keep-alive).
    const std::uint32_t want = (input ? watchInput : 0) | (output ? watchOutput : 0);
    if (want == slot.interest) {
        return;
    }
    epoll_event event{};
    event.events = epollEvents(want);
    event.data.ptr = &slot;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, slot.fd, &event) != 0) {
        close(slot);
        return;
    }
    slot.interest = want & 0xffu;
}

Slot *Worker::allocate() {
    if (free_.empty()) {
        slabs_.push_back(std::make_unique<Slot[]>(slabSize));
        Slot *slab = slabs_.back().get();
        for (std::size_t i = slabSize; i > 0; --i) {
            free_.push_back(&slab[i - 1]);
        }
    }
    Slot *slot = free_.back();
    free_.pop_back();
    return slot;
}

void Worker::close(Slot &slot) {
    (void)::close(slot.fd); // the descriptor is released even when close reports an error
    open_.fetch_sub(1, std::memory_order_relaxed);
    slot.connection.reset(ctx_);
    slot.fd = -1;
    slot.interest = 0;
    ++slot.generation;
    closed_.push_back(&slot);
}

void Worker::closeAll() {
    for (auto &slab : slabs_) {
        for (std::size_t i = 0; i < slabSize; ++i) {
            if (slab[i].fd >= 0) {
                (void)::close(slab[i].fd);
                slab[i].fd = -1;
                slab[i].connection.reset(ctx_);
            }
        }
    }
    const std::lock_guard lock(postedMutex_);
    for (const int fd : posted_) {
        (void)::close(fd);
    }
    posted_.clear();
}

void Worker::expireLingering() {
    const auto now = std::chrono::steady_clock::now();
    while (!lingering_.empty() && lingering_.front().deadline <= now) {
        const Lingering entry = lingering_.front();
        lingering_.pop_front();
        if (entry.slot->generation == entry.generation && entry.slot->fd >= 0) {
            close(*entry.slot);
        }
    }
}

} // namespace http

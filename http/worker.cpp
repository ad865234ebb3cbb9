#include "http/worker.hpp"

#include "http/driver.hpp"
#include "http/epoll_loop.hpp"
#include "http/retry.hpp"
#include "http/ring.hpp"
#include "http/ring_loop.hpp"
#include "http/wake.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>

namespace http {

namespace {

constexpr std::size_t slabSize = 256;
// How long a closing connection keeps reading and dropping what the client still sends, so
// that the client reads the reply instead of a reset.
constexpr auto lingerTime = std::chrono::seconds(1);
// How often memory kept for bursts is looked at: buffers that a whole tick did not need go back
// to the system at the next (BufferPool::trim).
constexpr auto trimTick = std::chrono::seconds(1);
// How long a graceful stop leaves connections that are between requests open: a request already
// on its way gets a reply that closes, where closing at once would race it (RFC 9112, section
// 9.3.1) and reset it.
constexpr auto drainGrace = std::chrono::milliseconds(750);

// The one choice of event loop: io_uring where the kernel gives it what it needs, epoll
// otherwise, also when setting up the ring fails on this thread after the probe said yes.
std::unique_ptr<Loop> chooseLoop(LoopOwner &owner, int wakeFd, int listenFd, Error &error) {
    if (ringUsable()) {
        auto ring = std::make_unique<RingLoop>(owner, wakeFd, listenFd);
        if (!ring->open()) {
            return ring;
        }
    }
    auto epoll = std::make_unique<EpollLoop>(owner, wakeFd, listenFd);
    error = epoll->open();
    if (error) {
        return nullptr;
    }
    return epoll;
}

} // namespace

Worker::Worker(const RouteTable &routes, ClockFunction clock) : ctx_(routes, clock) {
}

Worker::~Worker() {
    stop();
}

void Worker::serveFor(WorkerOwner &owner, std::size_t index, int listenFd) {
    owner_ = &owner;
    index_ = index;
    listenFd_ = listenFd;
}

Error Worker::start(int cpu, const LoopMaker &make) {
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_.valid()) {
        return osError("eventfd", errno);
    }
    // The loop is made on the worker's thread, which a single-issuer ring belongs to, and known
    // before start() returns.
    std::promise<Error> made;
    std::future<Error> madeError = made.get_future();
    thread_ = std::thread([this, &make, made = std::move(made)]() mutable {
        id_ = std::this_thread::get_id();
        Error error;
        loop_ = make ? make(*this, wake_.get(), listenFd_, error)
                     : chooseLoop(*this, wake_.get(), listenFd_, error);
        if (!loop_ && !error) {
            error = Error{"event loop: none"};
        }
        const bool ready = !error;
        made.set_value(std::move(error));
        if (ready) {
            run();
        }
    });
    if (Error error = madeError.get()) {
        thread_.join();
        return error;
    }
    if (cpu >= 0) {
        // Each worker stays on a CPU of its own: its connections' data stays in that CPU's
        // caches and two workers never queue for one CPU while another idles (bench/run
        // --only keepalive256). Failing to pin only costs that.
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        (void)::pthread_setaffinity_np(thread_.native_handle(), sizeof set, &set);
    }
    return {};
}

bool Worker::onOwnThread() const {
    return std::this_thread::get_id() == id_;
}

void Worker::adopt(int fd) {
    open_.fetch_add(1, std::memory_order_relaxed);
    attach(fd);
}

void Worker::post(int fd) {
    // Counted at once, so that the next placement already sees it.
    open_.fetch_add(1, std::memory_order_relaxed);
    deliver({Message::Kind::socket, fd});
}

void Worker::listen(bool on) {
    deliver({on ? Message::Kind::listen : Message::Kind::unlisten, -1});
}

void Worker::drain() {
    deliver({Message::Kind::drain, -1});
}

void Worker::startDraining() {
    stopping_ = true;
    (void)loop_->listen(false);
    ctx_.draining = true;
    graceEnd_ = std::chrono::steady_clock::now() + drainGrace;
    if (owner_ != nullptr) {
        owner_->drainReport(index_);
    }
}

// Connections between requests once the grace is over; those in the middle of one close after
// its reply, or lingered already and go when their clock runs out.
void Worker::closeIdle() {
    for (auto &slab : slabs_) {
        for (std::size_t i = 0; i < slabSize; ++i) {
            Slot &slot = slab[i];
            if (slot.fd >= 0 && slot.connection.idle()) {
                loop_->close(slot);
            }
        }
    }
}

void Worker::reportDrained() {
    const bool empty = open_.load(std::memory_order_relaxed) == 0;
    if (empty && !drainedReported_ && owner_ != nullptr) {
        owner_->drainReport(index_);
    }
    drainedReported_ = empty;
}

void Worker::requestStop() {
    if (thread_.joinable() && !deliver({Message::Kind::stop, -1})) {
        std::abort(); // the worker would never stop, and joining it never return
    }
}

// One wake-up for any number of messages until the next drain; none from the worker's own
// thread, which drains once it has accepted, or else after the batch it is in.
bool Worker::deliver(Message message) {
    {
        const std::lock_guard lock(mailboxMutex_);
        mailbox_.push_back(message);
    }
    if (mail_.exchange(true) || onOwnThread()) {
        return true;
    }
    // Fails only when the descriptor went bad: then this worker can never be reached again, and
    // serving ends.
    if (const int error = poke(wake_.get()); error != 0) {
        fail(osError("eventfd write", error));
        return false;
    }
    return true;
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

// The clock is read at most once a round, after the wait, and only when something is due by it:
// the lingering deadlines, the trim tick, or the next wait's timeout, which is counted from it
// (bench/run --only keepalive256).
void Worker::run() {
    std::chrono::milliseconds delay(0);
    TimePoint nextTrim{};
    TimePoint now{};
    bool read = false; // `now` was read in this round
    const auto clock = [&] {
        if (!read) {
            now = std::chrono::steady_clock::now();
            read = true;
        }
        return now;
    };
    while (serving_) {
        Deadline deadline = lingering_.empty() ? Deadline{} : Deadline{lingering_.front().deadline};
        if (graceEnd_) {
            deadline = deadline ? std::min(*deadline, *graceEnd_) : *graceEnd_;
        }
        const bool spare = ctx_.pool.spare() || ctx_.inputs.spare() || loop_->spare();
        if (spare) {
            if (nextTrim == TimePoint{}) {
                nextTrim = clock() + trimTick;
            }
            deadline = deadline ? std::min(*deadline, nextTrim) : nextTrim;
        }
        Error error = loop_->wait(deadline, deadline ? clock() : TimePoint{});
        read = false;
        if (error) {
            switch (error.isFinal ? Failure::fatal : classifyWaitError(error.code)) {
            case Failure::retry:
                break;
            case Failure::backoff:
                // The accept loop's rule; quietly, as nothing was refused to a client.
                delay = nextRetryDelay(delay);
                std::this_thread::sleep_for(delay);
                break;
            case Failure::fatal:
                fail(std::move(error));
                return;
            }
        } else {
            delay = std::chrono::milliseconds(0);
        }
        drainMailbox();
        if (!lingering_.empty()) {
            expireLingering(clock());
        }
        if (graceEnd_ && clock() >= *graceEnd_) {
            graceEnd_.reset();
            closeIdle();
        }
        reclaim();
        if (stopping_) {
            reportDrained();
        }
        if (spare && clock() >= nextTrim) {
            ctx_.pool.trim();
            ctx_.inputs.trim();
            loop_->trim();
            nextTrim = ctx_.pool.spare() || ctx_.inputs.spare() || loop_->spare() ? now + trimTick
                                                                                  : TimePoint{};
        }
    }
}

// Messages in the order they were posted; after a stop, sockets still arriving are closed.
void Worker::drainMailbox() {
    if (!mail_.load(std::memory_order_relaxed) || !mail_.exchange(false)) {
        return;
    }
    {
        const std::lock_guard lock(mailboxMutex_);
        draining_.swap(mailbox_);
    }
    for (const Message &message : draining_) {
        switch (message.kind) {
        case Message::Kind::socket:
            if (serving_) {
                attach(message.fd);
            } else {
                (void)::close(message.fd);
                open_.fetch_sub(1, std::memory_order_relaxed);
            }
            break;
        case Message::Kind::listen:
        case Message::Kind::unlisten:
            // Draining, the listener is not watched again, whatever accepting still says.
            if (serving_ && !stopping_ && !loop_->listen(message.kind == Message::Kind::listen) &&
                owner_ != nullptr) {
                owner_->cannotListen(index_);
            }
            break;
        case Message::Kind::drain:
            if (serving_ && !stopping_) {
                startDraining();
            }
            break;
        case Message::Kind::stop:
            serving_ = false;
            break;
        }
    }
    draining_.clear();
}

void Worker::fail(Error error) {
    if (onOwnThread()) {
        failure_ = error;
    }
    if (owner_ != nullptr) {
        owner_->fail(std::move(error));
    }
}

void Worker::attach(int fd) {
    Slot *slot = allocate();
    slot->fd = fd;
    slot->loopState = 0;
    loop_->attach(*slot);
}

namespace {

// The loop's record is the start of the slot.
Slot &slotOf(Endpoint &endpoint) {
    return static_cast<Slot &>(endpoint);
}

} // namespace

void Worker::after(Slot &slot, Next next) {
    if (next == Next::linger) {
        lingering_.push_back(
            {std::chrono::steady_clock::now() + lingerTime, &slot, slot.generation});
    }
}

Step Worker::ready(Endpoint &endpoint, Transport &transport, Readiness readiness) {
    Slot &slot = slotOf(endpoint);
    const Step step = drive(slot.connection, ctx_, transport, readiness);
    after(slot, step.next);
    return step;
}

void Worker::received(Endpoint &endpoint, Submissions &io, const Received &got) {
    Slot &slot = slotOf(endpoint);
    after(slot, http::received(slot.connection, ctx_, io, got));
}

void Worker::sent(Endpoint &endpoint, Submissions &io, IoResult result) {
    Slot &slot = slotOf(endpoint);
    after(slot, http::sent(slot.connection, ctx_, io, result));
}

void Worker::closed(Endpoint &endpoint) {
    endpoint.fd = -1;
    open_.fetch_sub(1, std::memory_order_relaxed);
}

void Worker::release(Endpoint &endpoint) {
    Slot &slot = slotOf(endpoint);
    retire(slot.connection, ctx_);
    slot.fd = -1;
    slot.loopState = 0;
    ++slot.generation;
    closed_.push_back(&slot);
}

// What accepting told this worker (to rest, or to stop watching) takes effect before its loop
// arms the listener again.
void Worker::listenerReady() {
    if (owner_ != nullptr) {
        owner_->acceptReady(index_);
        drainMailbox();
    }
}

void Worker::expireLingering(TimePoint now) {
    while (!lingering_.empty() && lingering_.front().deadline <= now) {
        const Lingering entry = lingering_.front();
        lingering_.pop_front();
        if (entry.slot->generation == entry.generation && entry.slot->fd >= 0) {
            loop_->close(*entry.slot);
        }
    }
}

// Not before the batch is done: a later event of it may still name a slot closed in it.
void Worker::reclaim() {
    free_.insert(free_.end(), closed_.begin(), closed_.end());
    closed_.clear();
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

void Worker::closeAll() {
    // The loop goes first: a ring cancels what it has in flight before the sockets close.
    loop_.reset();
    for (auto &slab : slabs_) {
        for (std::size_t i = 0; i < slabSize; ++i) {
            if (slab[i].fd >= 0) {
                (void)::close(slab[i].fd);
                slab[i].fd = -1;
                retire(slab[i].connection, ctx_);
            }
        }
    }
    const std::lock_guard lock(mailboxMutex_);
    for (const Message &message : mailbox_) {
        if (message.kind == Message::Kind::socket) {
            (void)::close(message.fd);
        }
    }
    mailbox_.clear();
}

} // namespace http

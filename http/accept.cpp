#include "http/accept.hpp"

#include "http/diag.hpp"
#include "http/worker.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace http {

namespace {

// Accepts per wake-up of a worker before its connections get their turn again.
constexpr std::size_t maxAcceptsPerWake = 16;

} // namespace

AcceptFailure classifyAcceptError(int error) {
    switch (error) {
    // A connection that failed before it was accepted, or a signal: nothing is wrong with the
    // listener (accept(2) asks for these to be treated like EAGAIN).
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM: // a firewall rule refused the connection
        return AcceptFailure::retry;
    // Out of descriptors or memory: closing connections will free them.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::backoff;
    default:
        return AcceptFailure::fatal;
    }
}

std::chrono::milliseconds nextRetryDelay(std::chrono::milliseconds previous) {
    using std::chrono::milliseconds;
    if (previous.count() == 0) {
        return milliseconds(5);
    }
    return std::min(previous * 2, milliseconds(1000));
}

std::string formatDelay(std::chrono::milliseconds delay) {
    if (delay.count() % 1000 == 0) {
        return std::to_string(delay.count() / 1000) + "s";
    }
    return std::to_string(delay.count()) + "ms";
}

Error acceptLoop(const Listener &listener, const std::function<void(int fd)> &handOff,
                 AcceptMode mode) {
    std::chrono::milliseconds delay(0);
    const int fd = listener.fd.get();
    for (;;) {
        const int connection = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (connection >= 0) {
            delay = std::chrono::milliseconds(0);
            handOff(connection);
            if (mode == AcceptMode::untilAccepted) {
                return {};
            }
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (mode == AcceptMode::untilAccepted) {
                return {};
            }
            pollfd ready{fd, POLLIN, 0};
            (void)::poll(&ready, 1, -1); // whatever it reports, accept4 says what it means
            continue;
        }
        const std::string context = "accept tcp " + listener.name + ": accept4";
        switch (classifyAcceptError(error)) {
        case AcceptFailure::retry:
            continue;
        case AcceptFailure::backoff: {
            delay = nextRetryDelay(delay);
            logDiagnostic("http: Accept error: " + osError(context, error).message +
                          "; retrying in " + formatDelay(delay));
            std::this_thread::sleep_for(delay);
            continue;
        }
        case AcceptFailure::fatal:
            return osError(context, error);
        }
    }
}

Acceptor::Acceptor(const Listener &listener, std::span<const std::unique_ptr<Worker>> workers)
    : listener_(listener), workers_(workers),
      resting_(std::make_unique<std::atomic<bool>[]>(workers.size())) {
    for (const auto &worker : workers_) {
        worker->acceptFor(*this, listener_.fd.get());
    }
}

Error Acceptor::run() {
    reports_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!reports_.valid()) {
        return osError("eventfd", errno);
    }
    const auto handOff = [this](int fd) {
        place(fd, turn_.fetch_add(1, std::memory_order_relaxed) % workers_.size(), nullptr);
    };
    // The workers accept for themselves: a connection costs no wake-up of a thread that does
    // nothing else (measured: about a fifth more connections per second when each carries one
    // request).
    bool workersAccept = letWorkersIn();
    for (;;) {
        if (!workersAccept) {
            // No worker can watch the listener: this thread accepts for them all.
            return acceptLoop(listener_, handOff);
        }
        waitForReport();
        if (Error error = acceptLoop(listener_, handOff, AcceptMode::untilAccepted)) {
            return error;
        }
        workersAccept = letWorkersIn();
    }
}

void Acceptor::acceptReady(Worker &worker) {
    // One worker accepts at a time: two at once queue on the listener's lock in the kernel, and
    // the one that waits sleeps (measured on bursts of 2,000 connections: 1.5 % of the workers'
    // time switching tasks and 1.7 % spinning on that lock, against 0.1 % and none). One that finds
    // another accepting leaves the connections to it and rests until that one lets go.
    std::size_t self = 0;
    while (workers_[self].get() != &worker) {
        ++self;
    }
    if (accepting_.load(std::memory_order_relaxed) || accepting_.exchange(true)) {
        rest(self);
        return;
    }
    std::array<int, maxAcceptsPerWake> taken{};
    std::size_t count = 0;
    bool failed = false;
    while (count < taken.size()) {
        const int fd =
            ::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            taken[count++] = fd;
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        }
        if (classifyAcceptError(errno) != AcceptFailure::retry) {
            failed = true;
            break;
        }
    }
    // Placed after letting go: a hand-off to another worker's queue is a system call, and the
    // next worker can accept meanwhile. (With the one-at-a-time rule, measured with bench/run, 5
    // rounds: bursts 0.87 -> 0.90 of the ceiling, a new connection per request 1.02 -> 1.06.)
    accepting_.store(false);
    wakeResting();
    for (std::size_t i = 0; i < count; ++i) {
        place(taken[i], self, &worker);
    }
    if (failed) {
        // The serving thread's accept loop waits and reports as it should, then lets the
        // workers back in.
        worker.unwatchListener();
        reportStopped();
    }
}

// A worker that found another accepting stops watching the listener until that one lets go:
// watching it level-triggered, it would be told of the same connections again at once, over and
// over while they are taken (measured on bursts: the same rate with the server's cores 85 %
// busy instead of 91 %).
void Acceptor::rest(std::size_t self) {
    workers_[self]->unwatchListener();
    resting_[self].store(true);
    restingCount_.fetch_add(1);
    // The accepting worker may have let go before it could see this one resting.
    if (!accepting_.load()) {
        wakeResting();
    }
}

void Acceptor::wakeResting() {
    if (restingCount_.load() == 0) {
        return;
    }
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        if (resting_[i].exchange(false)) {
            restingCount_.fetch_sub(1);
            (void)workers_[i]->watchListener(); // one that cannot is still covered by the others
        }
    }
}

void Acceptor::place(int fd, std::size_t accepting, Worker *onThread) {
    const std::size_t target =
        balance(workers_.size(), accepting, [this](std::size_t i) { return workers_[i]->load(); });
    Worker &worker = *workers_[target];
    if (&worker == onThread) {
        worker.adopt(fd);
    } else {
        worker.post(fd);
    }
}

bool Acceptor::letWorkersIn() {
    bool any = false;
    for (const auto &worker : workers_) {
        any = worker->watchListener() || any;
    }
    return any;
}

void Acceptor::reportStopped() {
    const std::uint64_t one = 1;
    // Cannot fail before 2^64 - 2 reports while the descriptor is open, which it is until the
    // serving thread returns.
    if (::write(reports_.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        std::abort(); // the serving thread could never learn that accepting stopped
    }
}

void Acceptor::waitForReport() {
    std::uint64_t count = 0;
    while (::read(reports_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
}

} // namespace http

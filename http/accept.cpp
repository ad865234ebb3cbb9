#include "http/accept.hpp"

#include "http/deadline.hpp"
#include "http/diag.hpp"
#include "http/wake.hpp"
#include "http/worker.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>

namespace http {

namespace {

// Accepts per wake-up of a worker before its connections get their turn again.
constexpr std::size_t maxAcceptsPerWake = 16;

// Waits for `fd` to be readable (-1: for nothing), until `deadline` at the latest (none: no
// limit); true when `stopFd` turned readable and `stop` says to stop. Either descriptor may be
// -1, which poll ignores. Whatever poll reports otherwise, accept4 says what it means; an
// interrupted poll only ends the wait early.
bool waitOrStop(int fd, int stopFd, const std::function<bool()> &stop, Deadline deadline) {
    for (;;) {
        pollfd ready[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        (void)::poll(ready, 2, timeoutMilliseconds(deadline));
        if ((ready[1].revents & POLLIN) == 0) {
            return false;
        }
        if (!stop || stop()) {
            return true;
        }
        // Not a reason to stop: the wait goes on, neither cut short nor begun again.
        if ((ready[0].revents & POLLIN) != 0 ||
            (deadline && std::chrono::steady_clock::now() >= *deadline)) {
            return false;
        }
    }
}

// A connection the listener did not pass its options on to gets them itself; one the system
// refuses them costs only their effect, as a listener's own would.
void prepare(const Listener &listener, int fd) {
    if (listener.setsOptions) {
        (void)setConnectionOptions(fd);
    }
}

} // namespace

Error acceptLoop(const Listener &listener, const std::function<void(int fd)> &handOff,
                 AcceptMode mode, int stopFd, const std::function<bool()> &stop) {
    std::chrono::milliseconds delay(0);
    const int fd = listener.fd.get();
    for (;;) {
        const int connection = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (connection >= 0) {
            prepare(listener, connection);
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
            if (waitOrStop(fd, stopFd, stop, std::nullopt)) {
                return {};
            }
            continue;
        }
        const std::string context = "accept tcp " + listener.name + ": accept4";
        switch (classifyAcceptError(error)) {
        case Failure::retry:
            continue;
        case Failure::backoff: {
            delay = nextRetryDelay(delay);
            logDiagnostic("http: Accept error: " + osError(context, error).message +
                          "; retrying in " + formatDelay(delay));
            if (waitOrStop(-1, stopFd, stop, std::chrono::steady_clock::now() + delay)) {
                return {};
            }
            continue;
        }
        case Failure::fatal:
            return osError(context, error);
        }
    }
}

Acceptor::Acceptor(const Listener &listener, std::span<const std::unique_ptr<Worker>> workers)
    : listener_(listener), workers_(workers), reports_(::eventfd(0, EFD_CLOEXEC)),
      reportsError_(reports_.valid() ? 0 : errno),
      listening_(std::make_unique<Listening[]>(workers.size())),
      drainStarted_(std::make_unique<std::atomic<bool>[]>(workers.size())) {
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        listening_[i] = Listening::off;
        workers_[i]->serveFor(*this, i, listener_.fd.get());
    }
}

Error Acceptor::run() {
    if (reportsError_ != 0) {
        return osError("eventfd", reportsError_);
    }
    const auto handOff = [this](int fd) {
        place(fd, turn_.fetch_add(1, std::memory_order_relaxed) % workers_.size(), false);
    };
    // The workers accept for themselves: a connection costs no wake-up of a thread that does
    // nothing else (bench/run --only close).
    letWorkersIn();
    if (!waitForReport()) {
        return failure();
    }
    for (;;) {
        // No worker can watch the listener: this thread accepts for them all.
        const AcceptMode mode =
            unable_.load() == workers_.size() ? AcceptMode::forever : AcceptMode::untilAccepted;
        // Another worker that meets the same failure reports it while this thread waits it
        // out: that wait, and the doubling of the waits, go on.
        bool modeChanged = false;
        const auto stop = [&] {
            if (!waitForReport()) {
                return true;
            }
            modeChanged = mode == AcceptMode::untilAccepted && unable_.load() == workers_.size();
            return modeChanged;
        };
        if (Error error = acceptLoop(listener_, handOff, mode, reports_.get(), stop)) {
            return error;
        }
        if (failed_.load() || stopping_.load()) {
            return failure();
        }
        if (modeChanged) {
            continue;
        }
        letWorkersIn();
        if (!waitForReport()) {
            return failure();
        }
    }
}

void Acceptor::fail(Error error) {
    {
        const std::lock_guard lock(failureMutex_);
        if (failed_.load()) {
            return;
        }
        failure_ = std::move(error);
        failed_.store(true);
    }
    report();
}

void Acceptor::cannotListen(std::size_t worker) {
    {
        const std::lock_guard lock(listeningMutex_);
        tell(worker, Listening::unable);
        unable_.fetch_add(1);
    }
    report();
}

Error Acceptor::failure() {
    const std::lock_guard lock(failureMutex_);
    return failure_;
}

void Acceptor::acceptReady(std::size_t self) {
    // One worker accepts at a time: two at once queue on the listener's lock in the kernel, and
    // the one that waits sleeps (bench/run --only burst). One that finds another accepting
    // leaves the connections to it and rests until that one lets go.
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
            prepare(listener_, fd);
            taken[count++] = fd;
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        }
        if (classifyAcceptError(errno) != Failure::retry) {
            failed = true;
            break;
        }
    }
    // Placed after letting go: a hand-off to another worker's queue is a system call, and the
    // next worker can accept meanwhile (bench/run --only burst,close).
    accepting_.store(false);
    wakeResting();
    for (std::size_t i = 0; i < count; ++i) {
        place(taken[i], self, true);
    }
    if (failed) {
        // The serving thread's accept loop waits and reports as it should, then lets the
        // workers back in.
        {
            const std::lock_guard lock(listeningMutex_);
            tell(self, Listening::off);
        }
        report();
    }
}

void Acceptor::tell(std::size_t worker, Listening state) {
    if (listening_[worker] == Listening::resting) {
        restingCount_.fetch_sub(1);
    }
    if (state == Listening::resting) {
        restingCount_.fetch_add(1);
    }
    listening_[worker] = state;
    workers_[worker]->listen(state == Listening::on);
}

// A worker that found another accepting stops watching the listener until that one lets go:
// watching it level-triggered, it would be told of the same connections again at once, over and
// over while they are taken (bench/run --only burst).
void Acceptor::rest(std::size_t self) {
    {
        const std::lock_guard lock(listeningMutex_);
        tell(self, Listening::resting);
    }
    // The accepting worker may have let go before it could see this one resting.
    if (!accepting_.load()) {
        wakeResting();
    }
}

void Acceptor::wakeResting() {
    if (restingCount_.load() == 0) {
        return;
    }
    const std::lock_guard lock(listeningMutex_);
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        if (listening_[i] == Listening::resting) {
            tell(i, Listening::on);
        }
    }
}

void Acceptor::place(int fd, std::size_t accepting, bool onThread) {
    const std::size_t target =
        balance(workers_.size(), accepting, [this](std::size_t i) { return workers_[i]->load(); });
    Worker &worker = *workers_[target];
    if (onThread && target == accepting) {
        worker.adopt(fd);
    } else {
        worker.post(fd);
    }
}

// Every worker watches but those whose loops cannot.
void Acceptor::letWorkersIn() {
    const std::lock_guard lock(listeningMutex_);
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        if (listening_[i] != Listening::unable) {
            tell(i, Listening::on);
        }
    }
}

void Acceptor::report() {
    // Cannot fail while the descriptor is open, which it is until the serving thread returns.
    if (poke(reports_.get()) != 0) {
        std::abort(); // the serving thread could never learn that accepting stopped
    }
}

// False once a worker failed or accepting is to stop.
bool Acceptor::waitForReport() {
    std::uint64_t count = 0;
    while (::read(reports_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    return !failed_.load() && !stopping_.load();
}

bool Acceptor::awaitReport(std::chrono::steady_clock::time_point deadline) {
    const int timeout = timeoutMilliseconds(deadline);
    if (timeout == 0) {
        return false;
    }
    pollfd ready{reports_.get(), POLLIN, 0};
    if (::poll(&ready, 1, timeout) == 1) {
        std::uint64_t count = 0;
        (void)!::read(reports_.get(), &count, sizeof count);
    }
    return true;
}

void Acceptor::drainReport(std::size_t worker) {
    if (!drainStarted_[worker].exchange(true)) {
        stoppedAccepting_.fetch_add(1);
    }
    report();
}

void Acceptor::stopAccepting(std::chrono::steady_clock::time_point deadline) {
    for (const auto &worker : workers_) {
        worker->drain();
    }
    while (stoppedAccepting_.load() < workers_.size()) {
        if (!awaitReport(deadline)) {
            return; // a worker that cannot be reached holds the listener no more than the rest
        }
    }
    if (listener_.inherited) {
        return;
    }
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd =
            ::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            prepare(listener_, fd);
            place(fd, turn_.fetch_add(1, std::memory_order_relaxed) % workers_.size(), false);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK ||
                   classifyAcceptError(errno) != Failure::retry) {
            return; // none waiting, or none to be had
        }
    }
}

void Acceptor::awaitDrained(std::chrono::steady_clock::time_point deadline) {
    const auto empty = [this] {
        return std::all_of(workers_.begin(), workers_.end(),
                           [](const auto &worker) { return worker->load() == 0; });
    };
    while (!empty() && awaitReport(deadline)) {
    }
}

// Only an atomic store and a write: also from a signal handler.
void Acceptor::stop() {
    stopping_.store(true);
    report();
}

} // namespace http

#pragma once

#include "http/error.hpp"
#include "http/fd.hpp"
#include "http/listener.hpp"
#include "http/retry.hpp"
#include "http/worker.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace http {

enum class AcceptMode : std::uint8_t {
    forever,       // until serving fails for good
    untilAccepted, // until one connection is accepted, or none is waiting
};

// Accepts connections until a failure that is neither temporary nor passing, and returns it
// (or, in untilAccepted mode, returns no error once it has accepted one or found none waiting).
// Each accepted socket (non-blocking, close-on-exec) goes to `handOff`. Temporary failures are
// retried after a growing wait, each announced by a diagnostic line on standard error. Whenever
// `stopFd` (when not -1) turns readable, also while waiting, `stop` is asked (it must make
// `stopFd` unreadable again): when it says so, or is empty, this returns no error; otherwise it
// carries on where it was, its wait and the growth of its waits included.
Error acceptLoop(const Listener &listener, const std::function<void(int fd)> &handOff,
                 AcceptMode mode = AcceptMode::forever, int stopFd = -1,
                 const std::function<bool()> &stop = {});

// Which of `count` workers takes a new connection, given each one's connection count: the one
// that accepted it unless another holds fewer, then the first of those holding fewest. A worker
// that happens to take every wake-up of the listener so still spreads its connections, while in
// the common case no socket crosses to another CPU.
template <typename LoadOf>
std::size_t balance(std::size_t count, std::size_t accepting, const LoadOf &loadOf) {
    std::size_t target = accepting;
    int fewest = loadOf(accepting);
    for (std::size_t i = 0; i < count; ++i) {
        if (const int load = loadOf(i); load < fewest) {
            target = i;
            fewest = load;
        }
    }
    return target;
}

// The whole accept policy for workers that share one listener. The workers accept in their own
// event loops (a new connection wakes one of them), one at a time: a worker told of connections
// while another accepts leaves them to it and stops watching the listener until that one lets
// go of it. Each socket then goes where balance() says: kept by the worker that accepted it, or
// put on another worker's queue. When a worker meets an accept failure it does not handle
// (descriptors or memory ran out, the listener went), it stops watching the listener, and the
// accept loop on the serving thread takes over by its rules (waits, diagnostics, the end of
// serving) until it accepts a connection; then the workers accept again. A worker that cannot
// go on ends serving the same way as a fatal accept failure.
class Acceptor final : public WorkerOwner {
  public:
    // Tells each worker to accept for this acceptor: before the workers start.
    Acceptor(const Listener &listener, std::span<const std::unique_ptr<Worker>> workers);

    // On the serving thread: accepts as above until accepting fails for good or a worker
    // fails, and returns why; or until stop(), and returns no error.
    Error run();
    // Makes run() return, from any thread or a signal handler; the workers go on as they are.
    void stop();
    // A graceful stop, on the serving thread once run() has returned from stop(): tells every
    // worker to drain and returns once none will accept again (or at `deadline`). From a
    // listener of this process's own, which no one else holds, it then takes the connections
    // still queued, which closing it would reset, and hands them to the workers: they are
    // answered like the rest. A supervisor's listener keeps its queue for the next process.
    // Then the caller closes the listener.
    void stopAccepting(std::chrono::steady_clock::time_point deadline);
    // Then: waits until no worker holds a connection, or `deadline`.
    void awaitDrained(std::chrono::steady_clock::time_point deadline);
    // On the thread of worker number `worker`, after Worker::drain().
    void drainReport(std::size_t worker) override;
    // On the thread of worker number `self`, when the listener is readable: accepts what is
    // waiting, a few at a time.
    void acceptReady(std::size_t self) override;
    // On the thread of worker number `worker`: it cannot watch the listener, and is not asked
    // again; when none can, the serving thread accepts for them all.
    void cannotListen(std::size_t worker) override;
    // Any thread: serving ends with `error`, the first one given.
    void fail(Error error) override;

  private:
    // Whether a worker watches the listener, as this module last told it (through the
    // worker's mailbox, the only way it changes).
    enum class Listening : std::uint8_t {
        off,     // the serving thread accepts, or serving ends
        on,      // watching
        resting, // left the listener to a worker that accepts, until that one lets go
        unable,  // its loop cannot watch the listener
    };

    // `accepting` is the index of the worker whose thread accepted `fd`, or none for this one.
    void place(int fd, std::size_t accepting, bool onThread);
    // With listeningMutex_ held.
    void tell(std::size_t worker, Listening state);
    void rest(std::size_t self);
    void wakeResting();
    void letWorkersIn();
    void report();
    bool waitForReport();
    // A report, or `deadline`: false once it has passed.
    bool awaitReport(std::chrono::steady_clock::time_point deadline);
    Error failure();

    const Listener &listener_;
    std::span<const std::unique_ptr<Worker>> workers_;
    Fd reports_; // counts workers that stopped accepting or failed
    int reportsError_ = 0;
    std::atomic<std::size_t> turn_{0};
    alignas(64) std::atomic<bool> accepting_{false}; // a worker is accepting
    // Orders each change of a worker's listening state with the message that tells it, so that
    // the last one a worker gets is the state it is in.
    std::mutex listeningMutex_;
    std::unique_ptr<Listening[]> listening_; // by worker
    std::atomic<std::size_t> restingCount_{0};
    std::atomic<std::size_t> unable_{0}; // workers that cannot watch the listener
    std::mutex failureMutex_;
    Error failure_; // why a worker could not go on
    std::atomic<bool> failed_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> stoppedAccepting_{0};      // workers that drain and accept no more
    std::unique_ptr<std::atomic<bool>[]> drainStarted_; // by worker
    static_assert(std::atomic<bool>::is_always_lock_free);
};

} // namespace http

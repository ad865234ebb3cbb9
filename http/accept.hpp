#pragma once

#include "http/error.hpp"
#include "http/fd.hpp"
#include "http/listener.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace http {

class Worker;

// How the accept loop treats a failed accept.
enum class AcceptFailure : std::uint8_t {
    retry,   // the connection died in the queue, or a signal: try again at once
    backoff, // resources ran out for now: wait, then try again
    fatal,   // the listener itself is unusable: serving ends
};
AcceptFailure classifyAcceptError(int error);

// The wait after a run of temporary failures: 5 ms, doubling, at most 1 s. Zero means none yet.
std::chrono::milliseconds nextRetryDelay(std::chrono::milliseconds previous);
// A wait as the diagnostic prints it: "5ms", "640ms", "1s".
std::string formatDelay(std::chrono::milliseconds delay);

enum class AcceptMode : std::uint8_t {
    forever,       // until serving fails for good
    untilAccepted, // until one connection is accepted, or none is waiting
};

// Accepts connections until a failure that is neither temporary nor passing, and returns it
// (or, in untilAccepted mode, returns no error once it has accepted one or found none waiting).
// Each accepted socket (non-blocking, close-on-exec) goes to `handOff`. Temporary failures are
// retried after a growing wait, each announced by a diagnostic line on standard error.
Error acceptLoop(const Listener &listener, const std::function<void(int fd)> &handOff,
                 AcceptMode mode = AcceptMode::forever);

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
// serving) until it accepts a connection; then the workers accept again.
class Acceptor {
  public:
    // Tells each worker to accept for this acceptor: before the workers start.
    Acceptor(const Listener &listener, std::span<const std::unique_ptr<Worker>> workers);

    // On the serving thread: accepts as above until accepting fails for good, and returns why.
    Error run();
    // On `worker`'s thread, when the listener is readable: accepts what is waiting, a few at a
    // time.
    void acceptReady(Worker &worker);

  private:
    // `accepting` is the index of the worker whose thread accepted `fd`, or none for this one.
    void place(int fd, std::size_t accepting, Worker *onThread);
    void rest(std::size_t self);
    void wakeResting();
    bool letWorkersIn();
    void reportStopped();
    void waitForReport();

    const Listener &listener_;
    std::span<const std::unique_ptr<Worker>> workers_;
    Fd reports_; // counts workers that stopped accepting
    std::atomic<std::size_t> turn_{0};
    alignas(64) std::atomic<bool> accepting_{false}; // a worker is accepting
    std::unique_ptr<std::atomic<bool>[]> resting_;   // by worker: waits for accepting_ to clear
    std::atomic<std::size_t> restingCount_{0};
};

} // namespace http

#pragma once

#include "http/connection.hpp"
#include "http/error.hpp"
#include "http/fd.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class Worker;

// Gives each accepted socket to the worker with the fewest connections, preferring the one that
// accepted it, and tells the accept loop on the main thread when a worker had to stop
// accepting. Thread-safe.
class Dispatcher {
  public:
    Dispatcher(std::vector<std::unique_ptr<Worker>> &workers, int listenFd);
    Error start();
    // `accepting` is the worker whose thread accepted `fd`, or null for the main thread.
    void dispatch(int fd, Worker *accepting = nullptr);
    // A worker met a failure it does not handle itself (descriptors ran out, the listener went).
    void reportStopped();
    // Blocks until a worker has reported.
    void waitForReport();
    // Lets every worker that stopped accept again; false when none can.
    bool resumeAll();

  private:
    std::vector<std::unique_ptr<Worker>> &workers_;
    int listenFd_;
    std::atomic<std::size_t> next_{0};
    Fd reports_;
};

// One event loop on a thread of its own, owning its connections outright. Sockets reach it
// through add(), from whichever thread accepted them; everything else happens on the worker's
// thread without locks. While serving, a worker also accepts from the shared listening socket
// itself, so that a busy worker takes new connections in the same loop as its requests.
class Worker {
  public:
    explicit Worker(const RouteTable &routes, ClockFunction clock = realTime);
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Creates the event loop and starts its thread, kept on `cpu` when that is not -1.
    Error start(int cpu = -1);
    // Takes over a connected, non-blocking socket. Callable from any thread.
    void add(int fd);
    // Starts accepting from the non-blocking listening socket `fd`, handing what it accepts to
    // `dispatcher`; again after it stopped (callable from any thread). False when the listener
    // cannot be watched.
    bool acceptFrom(int fd, Dispatcher &dispatcher);
    // Ends the loop, closes every connection and joins the thread.
    void stop();
    // stop() in steps, for workers that hand sockets to each other: ask them all, join them
    // all, and only then close their connections. requestStop() is callable from any thread.
    void requestStop();
    void join();
    void closeAll();
    // Connections this worker holds, lingering ones included; a hint, read from any thread.
    int load() const {
        return open_.load(std::memory_order_relaxed);
    }

  private:
    // Each lingering connection has exactly one entry, and its slot is not reused before the
    // entry expires.
    struct Lingering {
        std::chrono::steady_clock::time_point deadline;
        Connection *connection;
    };

    void run();
    void drive(Connection &c, std::uint32_t events);
    bool flush(Connection &c);
    void finishIfDone(Connection &c);
    void watch(Connection &c);
    void linger(Connection &c);
    void drainLingering(Connection &c);
    void expireLingering();
    void close(Connection &c);
    Connection *allocate();
    void acceptSome();

    ServeContext ctx_;
    Fd epoll_;
    Fd wake_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    // Slots are taken by the accept thread and given back by the worker; both under mutex_,
    // which is never held on the request path.
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection[]>> slabs_; // guarded by mutex_ while serving
    std::vector<Connection *> free_;                   // guarded by mutex_
    std::vector<Connection *> closed_; // freed once the current batch of events is done
    std::deque<Lingering> lingering_;

    int listenFd_ = -1;
    Dispatcher *dispatcher_ = nullptr;
    std::atomic<bool> accepting_{false};
    char listenTag_ = 0; // its address marks the listener's events
    alignas(64) std::atomic<int> open_{0};
};

} // namespace http

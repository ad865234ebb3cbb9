#pragma once

#include "http/connection.hpp"
#include "http/driver.hpp"
#include "http/error.hpp"
#include "http/fd.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace http {

class Acceptor;
class RingLoop;

// One connection's place in its worker: the session and the bookkeeping of its socket. Only the
// worker that owns the slot reads or writes it.
struct alignas(64) Slot {
    Connection connection;
    int fd = -1;
    // Counts the connections this slot has held, so that a lingering entry never acts on a later
    // one. Wrapping would take 16 million connections through one slot within one lingering time.
    std::uint32_t generation : 24 = 0;
    std::uint32_t interest : 8 = 0; // what the event loop watches or has in flight now
};
// An idle connection costs its worker one cache line and nothing else.
static_assert(sizeof(Slot) == 64);

// One event loop on a thread of its own, owning its connections and their slots outright. A
// socket reaches it from its own accepts or, from another thread, through its queue; everything
// else happens on the worker's thread without locks. The loop is io_uring's (http/ring_loop)
// where the kernel allows it, chosen when the worker starts, and epoll otherwise.
class Worker {
  public:
    explicit Worker(const RouteTable &routes, ClockFunction clock = realTime);
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Before start(): the listening socket this worker accepts from, for `acceptor`.
    void acceptFor(Acceptor &acceptor, int listenFd);
    // Creates the event loop and starts its thread, kept on `cpu` when that is not -1.
    Error start(int cpu = -1);

    // Takes over a connected, non-blocking socket; on the worker's own thread.
    void adopt(int fd);
    // Hands a connected, non-blocking socket to this worker from any thread: it joins the
    // worker's queue, and the worker is woken to take it.
    void post(int fd);
    // Starts watching the listener (any thread; again after it stopped). False when it cannot.
    bool watchListener();
    // Stops watching the listener; on the worker's own thread.
    void unwatchListener();

    // Ends the loop, closes every connection and joins the thread.
    void stop();
    // stop() in steps, for stopWorkers(). requestStop() is callable from any thread.
    void requestStop();
    void join();
    void closeAll();
    // Connections this worker holds or has been handed, lingering ones included; a hint, read
    // from any thread.
    int load() const {
        return open_.load(std::memory_order_relaxed);
    }

  private:
    friend class RingLoop;

    // Each lingering connection has one entry; one whose slot has moved on is ignored.
    struct Lingering {
        std::chrono::steady_clock::time_point deadline;
        Slot *slot;
        std::uint32_t generation;
    };

    void run();
    void handle(Slot &slot, std::uint32_t events);
    void apply(Slot &slot, Step step);
    void watch(Slot &slot, bool input, bool output);
    void attach(int fd);
    void adoptPosted();
    void close(Slot &slot);
    void expireLingering();
    Slot *allocate();

    ServeContext ctx_;
    Fd epoll_;
    Fd wake_; // posted sockets and stop requests
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    std::vector<std::unique_ptr<Slot[]>> slabs_;
    std::vector<Slot *> free_;
    std::vector<Slot *> closed_; // freed once the current batch of events is done
    std::deque<Lingering> lingering_;

    std::mutex postedMutex_; // guards posted_ alone, never held on the request path
    std::vector<int> posted_;
    std::vector<int> adopting_;

    Acceptor *acceptor_ = nullptr;
    int listenFd_ = -1;
    std::atomic<bool> watchingListener_{false};
    char listenTag_ = 0;             // its address marks the listener's events
    std::unique_ptr<RingLoop> ring_; // set from start() on when the worker runs on io_uring
    alignas(64) std::atomic<int> open_{0};
};

// Stops workers that hand sockets to each other: asks them all, joins them all, and only then
// closes their connections, so that none is handed to a worker already gone.
void stopWorkers(std::span<const std::unique_ptr<Worker>> workers);

} // namespace http

#pragma once

#include "http/connection.hpp"
#include "http/error.hpp"
#include "http/fd.hpp"
#include "http/loop.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace http {

// Whom a worker tells what its loop cannot decide alone: the accept policy (http/accept). On
// the worker's thread, except fail(), which any thread may call.
class WorkerOwner {
  public:
    // The listener is readable for the worker with this index.
    virtual void acceptReady(std::size_t worker) = 0;
    // The worker's loop cannot watch the listener: the others, or the serving thread, accept.
    virtual void cannotListen(std::size_t worker) = 0;
    // A worker cannot go on: serving ends with `error` ("epoll_wait: bad file descriptor").
    virtual void fail(Error error) = 0;
    // After drain(): the worker watches the listener no more and never will (once), or it holds
    // no connection any more (each time its last one goes).
    virtual void drainReport(std::size_t worker) = 0;

  protected:
    WorkerOwner() = default;
    WorkerOwner(const WorkerOwner &) = default;
    WorkerOwner &operator=(const WorkerOwner &) = default;
    ~WorkerOwner() = default;
};

// One connection's place in its worker: its descriptor as the loop sees it, and its session.
// Only the worker that owns the slot reads or writes it.
struct alignas(64) Slot : Endpoint {
    Connection connection;
};
// An idle connection costs its worker one cache line and nothing else.
static_assert(sizeof(Slot) == 64);

// Makes a worker's event loop on its thread, calling back into `owner`, woken by `wakeFd` and
// watching `listenFd` when told to; for the tests, which put a loop of their own under a
// worker. Null with `error` set when it cannot.
using LoopMaker =
    std::function<std::unique_ptr<Loop>(LoopOwner &owner, int wakeFd, int listenFd, Error &error)>;

// The worker core: one event loop on a thread of its own, owning its connections and their
// slots outright. The loop is io_uring's (http/ring_loop) where the kernel allows it, chosen
// when the worker starts, and epoll's (http/epoll_loop) otherwise; the core drives either the
// same way: wait until the next lingering deadline, drain the mailbox, expire what lingered too
// long, take back the slots closed meanwhile, and once a second, while its buffer pool or its
// loop keeps memory beyond what traffic used, give that back. Other threads reach a worker only
// through its mailbox (sockets handed over, listening on or off, stop): one eventfd, one drain.
class Worker final : private LoopOwner {
  public:
    explicit Worker(const RouteTable &routes, ClockFunction clock = realTime);
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Before start(): the worker is number `index` of `owner`, which it tells when the listener
    // `listenFd` is readable or when it fails.
    void serveFor(WorkerOwner &owner, std::size_t index, int listenFd);
    // Creates the event loop and starts the thread, kept on `cpu` when that is not -1. The loop
    // is `make`'s when given.
    Error start(int cpu = -1, const LoopMaker &make = {});

    // Takes over a connected, non-blocking socket; on the worker's own thread.
    void adopt(int fd);
    // Hands a connected, non-blocking socket to this worker from any thread.
    void post(int fd);
    // Starts or stops watching the listener, from any thread; in order with everything else
    // posted, at the worker's next drain.
    void listen(bool on);

    // Begins a graceful stop, from any thread: the worker stops watching the listener for good,
    // answers every request from then on with a reply that closes its connection, and closes
    // connections still idle after a short grace; it tells its owner (drainReport) once it
    // cannot accept any more and whenever its last connection has gone.
    void drain();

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
    // Why the worker's loop ended on its own, once joined; empty when it did not.
    const Error &failure() const {
        return failure_;
    }

  private:
    struct Message {
        enum class Kind : std::uint8_t { socket, listen, unlisten, drain, stop };
        Kind kind;
        int fd;
    };
    // Each lingering connection has one entry; one whose slot has moved on is ignored.
    struct Lingering {
        std::chrono::steady_clock::time_point deadline;
        Slot *slot;
        std::uint32_t generation;
    };

    // LoopOwner
    Step ready(Endpoint &endpoint, Transport &transport, Readiness readiness) override;
    void received(Endpoint &endpoint, Submissions &io, const Received &got) override;
    void sent(Endpoint &endpoint, Submissions &io, IoResult result) override;
    void closed(Endpoint &endpoint) override;
    void release(Endpoint &endpoint) override;
    void listenerReady() override;

    // The driver said what comes next: with linger, the lingering close's clock starts.
    void after(Slot &slot, Next next);

    void run();
    bool onOwnThread() const;
    // False when the worker could not be woken to take it.
    bool deliver(Message message);
    void drainMailbox();
    void startDraining();
    void closeIdle();
    void reportDrained();
    void attach(int fd);
    void expireLingering(TimePoint now);
    void reclaim();
    Slot *allocate();
    void fail(Error error);

    ServeContext ctx_;
    Fd wake_;
    std::unique_ptr<Loop> loop_; // made and used on the worker's thread
    std::thread thread_;
    std::thread::id id_;
    WorkerOwner *owner_ = nullptr;
    std::size_t index_ = 0;
    int listenFd_ = -1;
    Error failure_;
    bool serving_ = true;          // until the mailbox brings a stop
    bool stopping_ = false;        // a graceful stop began
    bool drainedReported_ = false; // no connection since the last report
    Deadline graceEnd_;            // idle connections close then

    std::vector<std::unique_ptr<Slot[]>> slabs_;
    std::vector<Slot *> free_;
    std::vector<Slot *> closed_; // freed once the current batch of events is done
    std::deque<Lingering> lingering_;

    std::mutex mailboxMutex_; // guards mailbox_ alone, never held on the request path
    std::vector<Message> mailbox_;
    std::vector<Message> draining_;
    std::atomic<bool> mail_{false}; // mailbox_ may hold messages: drain it
    alignas(64) std::atomic<int> open_{0};
};

// Stops workers that hand sockets to each other: asks them all, joins them all, and only then
// closes their connections, so that none is handed to a worker already gone.
void stopWorkers(std::span<const std::unique_ptr<Worker>> workers);

} // namespace http

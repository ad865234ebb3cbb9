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

// One event loop on a thread of its own, owning its connections outright. The accept loop hands
// it sockets through add(), the only step that crosses threads; everything else happens on the
// worker's thread without locks.
class Worker {
  public:
    explicit Worker(const RouteTable &routes, ClockFunction clock = realTime);
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Creates the event loop and starts its thread, kept on `cpu` when that is not -1.
    Error start(int cpu = -1);
    // Takes over a connected, non-blocking socket. Called from the accept thread alone.
    void add(int fd);
    // Ends the loop, closes every connection and joins the thread.
    void stop();

  private:
    struct Lingering {
        std::chrono::steady_clock::time_point deadline;
        Connection *connection;
        std::uint32_t id;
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
    void closeAll();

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
    std::uint32_t nextId_ = 0; // the accept thread's
};

} // namespace http

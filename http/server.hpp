#pragma once

// The serving layer's public face: everything a program on top needs to build a route table and
// serve it.
#include "http/diag.hpp"
#include "http/error.hpp"
#include "http/format.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

#include <atomic>
#include <string>

namespace http {

class Acceptor;

// An HTTP/1.1 server: plain TCP, no time limits, every request answered by the route table.
class Server {
  public:
    // `routes` must outlive serve().
    Server(std::string address, const RouteTable &routes, ClockFunction clock = realTime);

    // Listens on the address and serves until serving fails for good, then stops every worker
    // and returns why. It never returns without an error. A listening socket passed by systemd's
    // protocol is served instead of the address (inheritedListener()).
    Error serve();

    // Makes a running serve() return, from any thread (for tests and embedding).
    void close();
    // The port serve() listens on once it is accepting, or 0 before; from any thread. For an
    // address with port 0, which the system chooses.
    int port() const {
        return port_.load();
    }

  private:
    std::string address_;
    const RouteTable &routes_;
    ClockFunction clock_;
    std::atomic<int> listenFd_{-1};             // a listener of its own, for close()
    std::atomic<Acceptor *> acceptor_{nullptr}; // with a supervisor's listener, for close()
    std::atomic<int> port_{0};
    std::atomic<bool> closed_{false};
};

} // namespace http

#pragma once

#include "http/fd.hpp"
#include "http/loop.hpp"

#include <cstdint>

namespace http {

// A worker's event loop on epoll: level-triggered readiness reported to the core with the
// socket's non-blocking calls, and what the core answers turned into the interest each socket
// is watched with.
class EpollLoop final : public Loop {
  public:
    // `wakeFd` is the core's wake-up descriptor, `listenFd` the listener (or -1).
    EpollLoop(LoopOwner &owner, int wakeFd, int listenFd);

    // Creates the epoll set and watches the wake-up descriptor.
    Error open();

    void attach(Endpoint &endpoint) override;
    void close(Endpoint &endpoint) override;
    bool listen(bool on) override;
    Error wait(Deadline deadline, TimePoint now) override;

  private:
    void handle(Endpoint &endpoint, std::uint32_t events);
    void watch(Endpoint &endpoint, bool input, bool output);

    LoopOwner &owner_;
    Fd epoll_;
    int wakeFd_;
    int listenFd_;
    bool listening_ = false;
    char listenTag_ = 0; // its address marks the listener's events
};

} // namespace http

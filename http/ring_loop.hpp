#pragma once

#include "http/fd.hpp"
#include "http/loop.hpp"
#include "http/pages.hpp"
#include "http/ring.hpp"
#include "http/ring_buffers.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace http {

// A worker's event loop on io_uring: the operations the core's driver asks for submitted, and
// their completions reported back to the core. One ring per worker, submitted to by the worker's
// thread alone. An active connection waits for input on one multishot receive, armed once for
// all its requests after the first; one that received nothing for a whole trim tick is parked
// on one multishot poll request, the cheapest wait io_uring has (bench/armed), each report of
// input bringing a receive that never waits, until it receives again (http/ring_idle). Receives
// take provided buffers (http/ring_buffers) that go back as soon as the core has their bytes, so
// that an idle connection holds none. Per connection at most one receive and one send are in
// flight.
class RingLoop final : public Loop {
  public:
    // `wakeFd` is the core's wake-up descriptor, `listenFd` the listener (or -1).
    RingLoop(LoopOwner &owner, int wakeFd, int listenFd);
    ~RingLoop() override;

    // On the worker's thread, which then owns the ring: sets up the ring and its buffers, and
    // arms the read of the wake-up descriptor. An error when the kernel refuses.
    Error open();

    void attach(Endpoint &endpoint) override;
    void close(Endpoint &endpoint) override;
    bool listen(bool on) override;
    Error wait(Deadline deadline, TimePoint now) override;
    bool spare() const override;
    void trim() override;

  private:
    enum class Op : std::uint8_t { receive, send, close, cancel, wake, listen, unlisten, poll };
    class Io;

    static std::uint64_t tag(Op op, const Endpoint *endpoint);
    std::uint64_t listenTag() const;
    io_uring_sqe *nextSqe();
    int enter(unsigned waitFor, Deadline deadline, TimePoint now);
    void complete(const io_uring_cqe &cqe);
    void listenerReady();
    void receiveDone(Endpoint &endpoint, const io_uring_cqe &cqe, std::string_view bytes);
    void sendDone(Endpoint &endpoint, int result);
    void armWake();
    void armListener();
    void armReceive(Endpoint &endpoint, bool once = false);
    void park();
    bool buffersAtRest() const;
    std::uint8_t skipSuccess() const;
    void pollDone(Endpoint &endpoint, const io_uring_cqe &cqe);
    void cancel(Op op, Endpoint &endpoint, std::uint8_t flags);
    void submitSend(Endpoint &endpoint, std::string_view bytes);
    void releaseEndpoint(Endpoint &endpoint);
    bool reopenDue() const;
    void reopen();

    LoopOwner &owner_;
    int wakeFd_;
    int listenFd_;
    io_uring ring_{};
    bool ringUp_ = false;
    ProvidedBuffers buffers_;
    unsigned unadvanced_ = 0;       // completions handled and not yet given back to the kernel
    std::size_t attached_ = 0;      // connections in slots that name this loop
    std::size_t peakAttached_ = 0;  // the most at once since the ring was made
    unsigned receivesInFlight_ = 0; // submitted (or queued) and not yet completed
    bool deferred_ = false;         // the ring runs completion work only when entered to wait
    bool entered_ = false;          // entered since the wait handled its completions
    std::uint64_t wakeCount_ = 0;   // the wake-up read lands here
    int wakeResult_ = 0;            // a failed wake-up read, reported by wait()
    std::uint32_t listenGen_ = 0;   // a listener completion of an earlier watch is ignored
    bool listening_ = false;
    bool listenArmed_ = false;
    Fd listenWatch_;            // the epoll set the listener is watched through, polled by the ring
    bool multishotPoll_ = true; // false on a kernel that has only one-shot polls
    bool multishotReceive_ = true;       // false on a kernel that has only one-shot receives
    Error submitFailure_;                // an operation could not be submitted: the wait reports it
    std::unique_ptr<io_uring_sqe> lost_; // where such an operation was written instead
    std::vector<Endpoint *>
        retry_; // receives that found no free buffer, armed again after the batch
    struct Listed {
        Endpoint *endpoint;
        std::uint32_t generation;
    };
    // Connections with waiting receives, for the tick to park. In pages of its own: it grows
    // with an arrival, and a list freed amid the heap would leave pages resident there.
    PageList<Listed> active_;
};

} // namespace http

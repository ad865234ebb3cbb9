#pragma once

#include "http/fd.hpp"
#include "http/loop.hpp"
#include "http/pages.hpp"
#include "http/ring.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace http {

// A worker's event loop on io_uring: the driver's completion entry (received(), sent()) and
// what it returns turned into submissions. One ring per worker, submitted to by the worker's
// thread alone. An active connection waits for input on one multishot receive, armed once for
// all its requests after the first; one that received nothing for a whole trim tick is parked
// on one multishot poll request, the cheapest wait io_uring has (bench/armed), each report of
// input bringing a receive that never waits, until it receives again. Receives take provided
// buffers that go back as soon as the connection has their bytes, so that an idle connection
// holds none; bytes that come while a send is in flight stay in their buffer until it is done,
// and the receive stops until then. Per connection at most one receive and one send are in
// flight. The provided buffers in circulation grow when a batch runs out of them and shrink at
// the core's trim tick to what recent batches used.
class RingLoop final : public Loop {
  public:
    // `wakeFd` is the core's wake-up descriptor, `listenFd` the listener (or -1).
    RingLoop(LoopOwner &owner, int wakeFd, int listenFd);
    ~RingLoop() override;

    // On the worker's thread, which then owns the ring: sets up the ring and its buffers, and
    // arms the read of the wake-up descriptor. An error when the kernel refuses.
    Error open();

    void attach(Slot &slot) override;
    void close(Slot &slot) override;
    bool listen(bool on) override;
    Error wait(Deadline deadline) override;
    bool spare() const override;
    void trim() override;

  private:
    enum class Op : std::uint8_t { receive = 1, send, close, cancel, wake, listen, unlisten, poll };

    static std::uint64_t tag(Op op, const Slot *slot);
    std::uint64_t listenTag() const;
    io_uring_sqe *nextSqe();
    void complete(const io_uring_cqe &cqe);
    void listenerReady();
    void receiveDone(Slot &slot, const io_uring_cqe &cqe);
    void sendDone(Slot &slot, int result);
    void apply(Slot &slot, const Action &action);
    void armWake();
    void armListener();
    void armReceive(Slot &slot, bool once = false);
    void hold(Slot &slot, const io_uring_cqe &cqe);
    Action replayHeld(Slot &slot, Action action);
    void dropHeld(Slot &slot);
    void park();
    bool buffersAtRest() const;
    void dropBufferPages();
    std::uint8_t skipSuccess() const;
    void pollDone(Slot &slot, const io_uring_cqe &cqe);
    void cancel(Op op, Slot &slot, std::uint8_t flags);
    void circulate(unsigned count);
    int registerBuffers(unsigned count);
    void submitSend(Slot &slot, std::string_view bytes);
    void giveBack(std::uint16_t id);
    void publishBuffers();
    void releaseSlot(Slot &slot);
    bool reopenDue() const;
    void reopen();

    LoopOwner &owner_;
    ServeContext &ctx_;
    int wakeFd_;
    int listenFd_;
    io_uring ring_{};
    bool ringUp_ = false;
    io_uring_buf_ring *buffers_ = nullptr;
    char *bufferBase_ = nullptr;
    int returned_ = 0;              // buffers handed back since the last publishBuffers
    unsigned unadvanced_ = 0;       // completions handled and not yet given back to the kernel
    unsigned circulating_ = 0;      // buffers below this number go back to the ring after use
    unsigned takenInBatch_ = 0;     // buffers that receives took in this batch
    unsigned peakBatch_ = 0;        // the most one batch took since the last trim
    bool ranOut_ = false;           // a receive of this batch found no buffer
    std::size_t attached_ = 0;      // connections in slots that name this loop
    std::size_t peakAttached_ = 0;  // the most at once since the ring was made
    bool touched_ = false;          // buffer pages written since they were last handed back
    bool registered_ = false;       // the buffer ring is the kernel's
    unsigned receivesInFlight_ = 0; // submitted (or queued) and not yet completed
    bool deferred_ = false;         // the ring runs completion work only when entered to wait
    bool entered_ = false;          // entered since the wait handled its completions
    std::vector<bool> inRing_;      // by buffer number: in the ring, for the kernel to take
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
    std::vector<Slot *> retry_; // receives that found no free buffer, armed again after the batch
    struct Listed {
        Slot *slot;
        std::uint32_t generation;
    };
    // Connections with waiting receives, for the tick to park. In pages of its own: it grows
    // with an arrival, and a list freed amid the heap would leave pages resident there.
    PageList<Listed> active_;
    // What a multishot receive brought while the connection's send was in flight, in order: a
    // buffer, or the end of the stream (result 0). Handed to the connection once the send is
    // done; here rather than in the slot, so that a connection costs nothing for it otherwise.
    struct Held {
        Slot *slot;
        int result;
        std::uint16_t buffer;
    };
    std::vector<Held> held_;
};

} // namespace http

#pragma once

#include "http/loop.hpp"
#include "http/ring.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace http {

// A worker's event loop on io_uring: the driver's completion entry (received(), sent()) and
// what it returns turned into submissions. One ring per worker, submitted to by the worker's
// thread alone. Per connection at most one receive and one send are in flight; receives take
// provided buffers, so that an idle connection holds none.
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

  private:
    enum class Op : std::uint8_t { receive = 1, send, close, cancel, wake, listen, unlisten };

    static std::uint64_t tag(Op op, const Slot *slot);
    std::uint64_t listenTag() const;
    io_uring_sqe *nextSqe();
    void complete(const io_uring_cqe &cqe);
    void listenerReady(const io_uring_cqe &cqe);
    void receiveDone(Slot &slot, const io_uring_cqe &cqe);
    void sendDone(Slot &slot, int result);
    void apply(Slot &slot, const Action &action);
    void armWake();
    void armListener();
    void armReceive(Slot &slot);
    void submitSend(Slot &slot, std::string_view bytes);
    void giveBack(std::uint16_t id);
    void publishBuffers();

    LoopOwner &owner_;
    ServeContext &ctx_;
    int wakeFd_;
    int listenFd_;
    io_uring ring_{};
    bool ringUp_ = false;
    io_uring_buf_ring *buffers_ = nullptr;
    char *bufferBase_ = nullptr;
    int returned_ = 0;            // buffers handed back since the last publishBuffers
    unsigned unadvanced_ = 0;     // completions handled and not yet given back to the kernel
    std::uint64_t wakeCount_ = 0; // the wake-up read lands here
    int wakeResult_ = 0;          // a failed wake-up read, reported by wait()
    std::uint32_t listenGen_ = 0; // a listener completion of an earlier watch is ignored
    bool listening_ = false;
    bool listenArmed_ = false;
    bool exclusive_ = true;
    Error submitFailure_;                // an operation could not be submitted: the wait reports it
    std::unique_ptr<io_uring_sqe> lost_; // where such an operation was written instead
    std::vector<Slot *> retry_; // receives that found no free buffer, armed again after the batch
};

} // namespace http

#pragma once

#include "http/driver.hpp"
#include "http/ring.hpp"

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

namespace http {

class Worker;
struct Slot;

// A worker's event loop on io_uring: the same slots, session and driver rules as the epoll loop
// (through the driver's completion entry), the same queue of posted sockets, lingering deadlines
// and accept policy; only the way bytes move differs. One ring per worker, submitted to by the
// worker's thread alone. Per connection at most one receive and one send are in flight;
// receives take provided buffers, so that an idle connection holds none.
class RingLoop {
  public:
    explicit RingLoop(Worker &worker);
    ~RingLoop();
    RingLoop(const RingLoop &) = delete;
    RingLoop &operator=(const RingLoop &) = delete;

    // On the worker's thread, which then owns the ring: sets up the ring and its buffers. False
    // when the kernel refuses; the worker then runs on epoll.
    bool init();
    void run();
    // On the worker's thread.
    void attach(int fd);
    // Any thread: the worker's thread arms the watch once woken.
    bool watchListener();
    // On the worker's thread.
    void unwatchListener();

  private:
    enum class Op : std::uint8_t { receive = 1, send, close, cancel, wake, listen, unlisten };

    static std::uint64_t tag(Op op, const Slot *slot);
    std::uint64_t listenTag() const;
    io_uring_sqe *nextSqe();
    void complete(const io_uring_cqe &cqe);
    void woken(int result);
    void listenerReady(const io_uring_cqe &cqe);
    void receiveDone(Slot &slot, const io_uring_cqe &cqe);
    void sendDone(Slot &slot, int result);
    void apply(Slot &slot, const Demand &demand);
    void armWake();
    void armListener();
    void armReceive(Slot &slot);
    void closeSlot(Slot &slot);
    void release(Slot &slot);
    void expireLingering();
    void giveBack(std::uint16_t id);
    void publishBuffers();

    Worker &worker_;
    io_uring ring_{};
    bool ringUp_ = false;
    io_uring_buf_ring *buffers_ = nullptr;
    char *bufferBase_ = nullptr;
    int returned_ = 0;            // buffers handed back since the last publishBuffers
    std::uint64_t wakeCount_ = 0; // the wake-up read lands here
    std::uint32_t listenGen_ = 0; // a listener completion of an earlier watch is ignored
    bool listenArmed_ = false;
    bool exclusive_ = true;
    std::atomic<bool> listenWanted_{false};
    std::vector<Slot *> retry_; // receives that found no free buffer, armed again after the batch
    bool stopped_ = false;
};

} // namespace http

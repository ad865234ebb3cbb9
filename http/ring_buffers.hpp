#pragma once

#include "http/error.hpp"
#include "http/ring.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace http {

// The provided buffers a ring's receives land in: registered with the kernel as a buffer ring,
// each handed back as soon as the driver has copied its bytes, so the buffers a batch needs are
// the receives it completes. A worker starts with a few in circulation, doubles them whenever a
// batch runs out (that receive is submitted again after the batch), and at the core's trim tick
// goes back to twice what the busiest recent batch took, handing the pages of the rest back to
// the system. The memory is reserved for the most there can be and touched only as the kernel
// writes into it.
class ProvidedBuffers {
  public:
    static constexpr std::uint16_t group = 0;    // the buffer group receives select from
    static constexpr unsigned maxBuffers = 2048; // a power of two, as the kernel requires
    static constexpr unsigned minBuffers = 64;
    static constexpr std::size_t bufferSize = 2048;

    ProvidedBuffers() = default;
    ~ProvidedBuffers();
    ProvidedBuffers(const ProvidedBuffers &) = delete;
    ProvidedBuffers &operator=(const ProvidedBuffers &) = delete;

    // Reserves the memory and registers the first buffers with `ring`.
    Error open(io_uring &ring);
    // A new ring: the buffers start over on it, their pages handed back.
    void moveTo(io_uring &ring);

    // Inline, as the two calls of every receive (bench/run --only keepalive256).
    // A receive took buffer `id`, which holds `bytes` of its input.
    std::string_view take(std::uint16_t id, std::size_t bytes) {
        inRing_[id] = false;
        ++takenInBatch_;
        return {base_ + std::size_t{id} * bufferSize, bytes};
    }
    // A buffer a receive took, back to the ring unless it is out of circulation now.
    void giveBack(std::uint16_t id) {
        if (id >= circulating_ || inRing_[id]) {
            return;
        }
        inRing_[id] = true;
        io_uring_buf_ring_add(ring_, base_ + std::size_t{id} * bufferSize, bufferSize, id,
                              io_uring_buf_ring_mask(maxBuffers), returned_++);
    }
    // A receive found no buffer: the batch's end puts more in circulation.
    void ranOut() {
        ranOut_ = true;
    }
    // The batch's completions are handled: its peak noted, more buffers when it ran out, and
    // the buffers handed back published to the kernel.
    void endBatch(io_uring &ring) {
        peakBatch_ = std::max(peakBatch_, takenInBatch_);
        touched_ = touched_ || takenInBatch_ != 0;
        takenInBatch_ = 0;
        if (ranOut_) {
            grow(ring);
        }
        publish();
    }

    // Whether trim() would give anything back now or at a later tick.
    bool spare() const;
    // Back to what recent batches used. `atRest`: no receive can have taken a buffer whose
    // completion is still to come.
    void trim(io_uring &ring, bool atRest);

  private:
    int registerOn(io_uring &ring, unsigned count);
    void grow(io_uring &ring);
    void circulate(unsigned count);
    // One release store for all the buffers handed back in a batch.
    void publish() {
        if (returned_ != 0) {
            io_uring_buf_ring_advance(ring_, returned_);
            returned_ = 0;
        }
    }
    void dropPages();

    io_uring_buf_ring *ring_ = nullptr;
    char *base_ = nullptr;
    std::vector<bool> inRing_;  // by buffer number: in the ring, for the kernel to take
    int returned_ = 0;          // buffers handed back since the last publish
    unsigned circulating_ = 0;  // buffers below this number go back to the ring after use
    unsigned takenInBatch_ = 0; // buffers that receives took in this batch
    unsigned peakBatch_ = 0;    // the most one batch took since the last trim
    bool ranOut_ = false;       // a receive of this batch found no buffer
    bool touched_ = false;      // pages written since they were last handed back
    bool registered_ = false;   // the buffer ring is the kernel's
};

} // namespace http

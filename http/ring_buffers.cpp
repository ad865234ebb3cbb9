#include "http/ring_buffers.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cerrno>

namespace http {

ProvidedBuffers::~ProvidedBuffers() {
    if (ring_ != nullptr) {
        ::munmap(ring_, maxBuffers * sizeof(io_uring_buf));
    }
    if (base_ != nullptr) {
        ::munmap(base_, maxBuffers * bufferSize);
    }
}

Error ProvidedBuffers::open(io_uring &ring) {
    // Set up by hand: this liburing has io_uring_register_buf_ring but not the helper that
    // allocates and registers in one call.
    void *ringMemory = ::mmap(nullptr, maxBuffers * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ringMemory == MAP_FAILED) {
        return osError("mmap", errno);
    }
    ring_ = static_cast<io_uring_buf_ring *>(ringMemory);
    void *bufferMemory = ::mmap(nullptr, maxBuffers * bufferSize, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (bufferMemory == MAP_FAILED) {
        return osError("mmap", errno);
    }
    base_ = static_cast<char *>(bufferMemory);
    inRing_.assign(maxBuffers, false);
    if (const int result = registerOn(ring, minBuffers); result != 0) {
        return osError("io_uring_register", -result);
    }
    return {};
}

void ProvidedBuffers::moveTo(io_uring &ring) {
    dropPages();
    // Should registering fail (short of memory), receives end with ENOBUFS, and the batch that
    // sees one registers again.
    (void)registerOn(ring, minBuffers);
}

// A fresh, empty buffer ring registered with the kernel, the buffers below `count` in it.
// Returns 0 or a negated errno.
int ProvidedBuffers::registerOn(io_uring &ring, unsigned count) {
    io_uring_buf_ring_init(ring_);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uintptr_t>(ring_);
    reg.ring_entries = maxBuffers;
    reg.bgid = group;
    const int result = io_uring_register_buf_ring(&ring, &reg, 0);
    registered_ = result == 0;
    std::fill(inRing_.begin(), inRing_.end(), false);
    returned_ = 0;
    circulating_ = 0;
    circulate(count);
    publish();
    return result;
}

// Puts the buffers below `count` in circulation; those the ring still holds from an earlier
// round stay where they are, so that no buffer is in it twice.
void ProvidedBuffers::circulate(unsigned count) {
    const unsigned from = circulating_;
    circulating_ = count;
    for (unsigned id = from; id < count; ++id) {
        giveBack(static_cast<std::uint16_t>(id));
    }
}

void ProvidedBuffers::grow(io_uring &ring) {
    ranOut_ = false;
    if (registered_) {
        circulate(std::min(circulating_ * 2, maxBuffers));
    } else {
        (void)registerOn(ring, minBuffers);
    }
}

bool ProvidedBuffers::spare() const {
    return circulating_ > minBuffers || touched_;
}

void ProvidedBuffers::dropPages() {
    (void)::madvise(base_, std::size_t{circulating_} * bufferSize, MADV_DONTNEED);
    touched_ = false;
}

// Buffers beyond the new number leave circulation only once the ring is the kernel's no more:
// while the buffers are at rest, the ring is unregistered, their pages handed back, and the ring
// registered again with the buffers below it. Otherwise the next tick tries again.
//
// After a tick in which no receive took a buffer, the pages of those still in circulation go
// back too, so that a worker whose connections all went idle keeps none of them. At rest no
// receive is about to write into one, and a later write only faults its page in afresh.
void ProvidedBuffers::trim(io_uring &ring, bool atRest) {
    const bool quiet = peakBatch_ == 0;
    const unsigned want =
        std::clamp(std::bit_ceil(std::max(2 * peakBatch_, 1U)), minBuffers, maxBuffers);
    peakBatch_ = 0;
    if (want < circulating_ && atRest && io_uring_unregister_buf_ring(&ring, group) == 0) {
        (void)::madvise(base_ + std::size_t{want} * bufferSize,
                        std::size_t{circulating_ - want} * bufferSize, MADV_DONTNEED);
        // Should registering fail (short of memory), receives end with ENOBUFS, and the batch
        // that sees one registers again.
        (void)registerOn(ring, want);
    }
    if (quiet && touched_ && atRest) {
        dropPages();
    }
}

} // namespace http

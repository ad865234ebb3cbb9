#include "http/buffer.hpp"

#include <algorithm>
#include <cstring>

namespace http {

namespace {

// Buffers up to this size go back to the pool; larger ones (a long head, a big reply) are freed
// so that one burst does not pin memory for the life of the worker.
constexpr std::size_t poolableCapacity = std::size_t{64} * 1024;
constexpr std::size_t maxPooled = 256;
constexpr std::size_t minCapacity = 4096;
// Buffer memory freed at once that says a burst has ended: its buffers' own records, in the heap
// amid what stays, are then worth walking the allocator's heaps for.
constexpr std::size_t returnToSystem = std::size_t{64} * 1024;

} // namespace

void Buffer::reserveBack(std::size_t n) {
    if (capacity() - end_ >= n) {
        return;
    }
    const std::size_t used = size();
    if (capacity() - used >= n && begin_ >= used) {
        // Enough room once the contents move to the front, and the move is cheap next to the
        // bytes already consumed.
        std::memmove(data_.get(), data(), used);
        begin_ = 0;
        end_ = used;
        return;
    }
    std::size_t grownSize = std::max(capacity() * 2, minCapacity);
    while (grownSize - used < n) {
        grownSize *= 2;
    }
    PageMemory grown(grownSize);
    if (used > 0) {
        std::memcpy(grown.get(), data(), used);
    }
    data_ = std::move(grown);
    begin_ = 0;
    end_ = used;
}

void Buffer::appendSlow(std::string_view bytes) {
    reserveBack(bytes.size());
    std::memcpy(data_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

std::span<char> Buffer::space(std::size_t atLeast) {
    reserveBack(atLeast);
    return {data_.get() + end_, capacity() - end_};
}

void Buffer::consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
}

void Buffer::release() {
    data_ = PageMemory();
    begin_ = end_ = 0;
}

std::unique_ptr<Buffer> BufferPool::acquire() {
    peak_ = std::max(peak_, ++inUse_);
    if (free_.empty()) {
        return std::make_unique<Buffer>();
    }
    auto buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
}

void BufferPool::release(std::unique_ptr<Buffer> buffer) {
    if (!buffer) {
        return;
    }
    --inUse_;
    buffer->clear();
    buffer->headProgress = {};
    if (buffer->capacity() > poolableCapacity) {
        buffer->release();
    }
    if (free_.size() < maxPooled) {
        free_.push_back(std::move(buffer));
    }
}

std::size_t BufferPool::trim() {
    const std::size_t keep = peak_ - inUse_;
    peak_ = inUse_;
    std::size_t freed = 0;
    while (free_.size() > keep) {
        freed += free_.back()->capacity();
        free_.pop_back();
    }
    if (freed >= returnToSystem) {
        returnFreedMemory();
    }
    return freed;
}

} // namespace http

#include "http/buffer.hpp"

#include <algorithm>
#include <cstring>
#include <malloc.h>

namespace http {

namespace {

// Buffers up to this size go back to the pool; larger ones (a long head, a big reply) are freed
// so that one burst does not pin memory for the life of the worker.
constexpr std::size_t poolableCapacity = std::size_t{64} * 1024;
constexpr std::size_t maxPooled = 256;
constexpr std::size_t minCapacity = 4096;
// Freed buffer memory worth walking the allocator's heaps for.
constexpr std::size_t returnToSystem = std::size_t{64} * 1024;

// The sanitizers replace the allocator; glibc's trim then walks arenas that were never set up,
// and crashes (seen under TSan).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool glibcAllocates = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool glibcAllocates = false;
#else
constexpr bool glibcAllocates = true;
#endif
#else
constexpr bool glibcAllocates = true;
#endif

} // namespace

void Buffer::reserveBack(std::size_t n) {
    if (capacity_ - end_ >= n) {
        return;
    }
    const std::size_t used = size();
    if (capacity_ - used >= n && begin_ >= used) {
        // Enough room once the contents move to the front, and the move is cheap next to the
        // bytes already consumed.
        std::memmove(data_.get(), data(), used);
        begin_ = 0;
        end_ = used;
        return;
    }
    std::size_t capacity = std::max(capacity_ * 2, minCapacity);
    while (capacity - used < n) {
        capacity *= 2;
    }
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (used > 0) {
        std::memcpy(grown.get(), data(), used);
    }
    data_ = std::move(grown);
    capacity_ = capacity;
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
    return {data_.get() + end_, capacity_ - end_};
}

void Buffer::consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
}

void Buffer::release() {
    data_.reset();
    capacity_ = begin_ = end_ = 0;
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
        returnFreedMemory(); // a burst's buffers are interleaved with what stays
    }
    return freed;
}

void returnFreedMemory() {
    if (glibcAllocates) {
        (void)::malloc_trim(0);
    }
}

} // namespace http

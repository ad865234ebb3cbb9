#include "http/buffer.hpp"

#include <algorithm>
#include <cstring>

namespace http {

namespace {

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

void buffersFreed(std::size_t bytes) {
    if (bytes >= returnToSystem) {
        returnFreedMemory();
    }
}

} // namespace http

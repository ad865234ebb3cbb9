#pragma once

#include "http/pages.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// A byte buffer with room at both ends: bytes are appended at the back, consumed from the front,
// and a reader can write straight into its spare capacity. Memory is not zeroed; it is whole
// pages, given back to the system when freed.
class Buffer {
  public:
    std::size_t size() const {
        return end_ - begin_;
    }
    bool empty() const {
        return end_ == begin_;
    }
    std::size_t capacity() const {
        return data_.size();
    }
    const char *data() const {
        return data_.get() + begin_;
    }
    std::string_view view() const {
        return {data(), size()};
    }

    // Inline: a reply head is a dozen small appends, and the room is nearly always there
    // (bench/micro clockReply with the head cache off).
    void append(std::string_view bytes) {
        if (capacity() - end_ >= bytes.size()) {
            if (!bytes.empty()) {
                std::memcpy(data_.get() + end_, bytes.data(), bytes.size());
            }
            end_ += bytes.size();
        } else {
            appendSlow(bytes);
        }
    }
    void append(char byte) {
        if (capacity() == end_) {
            reserveBack(1);
        }
        data_.get()[end_++] = byte;
    }
    // Writable space of at least `atLeast` bytes after the last byte; valid until the next
    // call that changes the buffer. commit() makes `n` of those bytes part of the contents.
    std::span<char> space(std::size_t atLeast);
    void commit(std::size_t n) {
        end_ += n;
    }
    void consume(std::size_t n);
    void truncate(std::size_t newSize) {
        end_ = begin_ + newSize;
    }
    void clear() {
        begin_ = end_ = 0;
    }
    // Frees the memory, as when the buffer is not worth keeping in a pool.
    void release();
    // Trades contents and memory with `other`: bytes change owner without being copied.
    void swap(Buffer &other) noexcept {
        data_.swap(other.data_);
        std::swap(begin_, other.begin_);
        std::swap(end_, other.end_);
    }

  private:
    void reserveBack(std::size_t n);
    void appendSlow(std::string_view bytes);

    PageMemory data_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Buffers up to this size go back to the pool; larger ones (a long head, a big reply) are freed
// so that one burst does not pin memory for the life of the worker.
inline constexpr std::size_t poolableCapacity = std::size_t{64} * 1024;

// Empties `buffer` for its next use from a pool, freeing memory not worth keeping there.
inline void renew(Buffer &buffer) {
    buffer.clear();
    if (buffer.capacity() > poolableCapacity) {
        buffer.release();
    }
}
// A pool freed `bytes` of buffer memory at once: after a burst, worth handing back.
void buffersFreed(std::size_t bytes);
inline constexpr std::size_t maxPooledBuffers = 256;

// Buffers handed to connections only while they hold bytes: a partial request or reply bytes the
// socket would not take. An idle connection holds none. Owned by one worker; not thread-safe.
// `T` is Buffer or a type made of one, renewed by a renew() of its own.
//
// The pool keeps what steady traffic reuses and gives the rest back: trim(), called by the loop
// at a steady tick while spare() says there is something to give back, keeps as many free
// buffers as were in use at once since the last trim beyond those still out, and frees the
// others, handing their pages back to the system. So a burst's buffers (a wave of slow clients,
// each holding a partial request) are gone two ticks after it, while traffic whose peak repeats
// tick after tick finds its buffers waiting and allocates nothing.
template <class T> class Pool {
  public:
    std::unique_ptr<T> acquire() {
        peak_ = std::max(peak_, ++inUse_);
        if (free_.empty()) {
            return std::make_unique<T>();
        }
        auto item = std::move(free_.back());
        free_.pop_back();
        return item;
    }
    void release(std::unique_ptr<T> item) {
        if (!item) {
            return;
        }
        --inUse_;
        renew(*item);
        if (free_.size() < maxPooledBuffers) {
            free_.push_back(std::move(item));
        }
    }

    // Whether trim() has anything to do now or at a later tick with no traffic in between.
    bool spare() const {
        return !free_.empty() || peak_ > inUse_;
    }
    // Frees the free buffers beyond this tick's need; returns the bytes of buffer memory freed.
    std::size_t trim() {
        const std::size_t keep = peak_ - inUse_;
        peak_ = inUse_;
        std::size_t bytes = 0;
        while (free_.size() > keep) {
            bytes += static_cast<const Buffer &>(*free_.back()).capacity();
            free_.pop_back();
        }
        buffersFreed(bytes);
        return bytes;
    }

    std::size_t pooled() const {
        return free_.size();
    }
    std::size_t inUse() const {
        return inUse_;
    }

  private:
    std::vector<std::unique_ptr<T>> free_;
    std::size_t inUse_ = 0; // acquired and not released
    std::size_t peak_ = 0;  // most in use at once since the last trim
};

using BufferPool = Pool<Buffer>;

} // namespace http

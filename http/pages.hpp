#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace http {

// Storage taken from the system in whole pages and given back to it when freed. What a burst
// takes and then drops (reply buffers in flight, a long list of connections) stays out of the
// allocator's heap, where a freed block amid blocks still in use leaves its edge pages resident
// for good (bench/idle on io_uring). Where the system refuses a mapping (at its limit of
// mappings per process) the storage comes from the heap instead; under a sanitizer always, so
// that its bounds are checked. Where it refuses to unmap freed storage (at the same limit), the
// pages go back and the address range is kept: the next storage that fits takes it, and
// returnFreedMemory() unmaps what is left once the system allows. Move-only; empty when
// default-made.
class PageMemory {
  public:
    PageMemory() = default;
    // At least `bytes` (rounded up to whole pages); throws std::bad_alloc as new does.
    explicit PageMemory(std::size_t bytes);
    ~PageMemory() {
        giveBack();
    }
    PageMemory(PageMemory &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          heap_(other.heap_) {
    }
    PageMemory &operator=(PageMemory &&other) noexcept {
        if (this != &other) {
            giveBack();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            heap_ = other.heap_;
        }
        return *this;
    }
    PageMemory(const PageMemory &) = delete;
    PageMemory &operator=(const PageMemory &) = delete;
    void swap(PageMemory &other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(heap_, other.heap_);
    }

    char *get() const {
        return data_;
    }
    std::size_t size() const {
        return size_;
    }
    // Whether the storage is the heap's (the fallback), for tests.
    bool fromHeap() const {
        return heap_;
    }

  private:
    void giveBack() noexcept;

    char *data_ = nullptr;
    std::size_t size_ = 0;
    bool heap_ = false;
};

// Hands the pages of freed heap memory back to the system, and unmaps the address ranges of freed
// storage that could not be unmapped when it was freed. The allocator keeps freed memory for
// reuse, and what lies between blocks still in use stays resident until asked for this way.
void returnFreedMemory();

// The call that unmaps freed storage (munmap unless replaced), so that a test can fail it as the
// system does at its limit of mappings; returns the one it replaces. Not for serving threads.
using UnmapFunction = int (*)(void *address, std::size_t length);
UnmapFunction replaceUnmap(UnmapFunction unmap);

// Bytes of address space that freed storage keeps mapped for now, for tests and diagnostics.
std::size_t keptAddressSpace();

// A list of trivially copyable values in PageMemory: grows by doubling, and shrink() gives the
// pages beyond what it holds back to the system.
template <class T> class PageList {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    std::size_t size() const {
        return size_;
    }
    bool empty() const {
        return size_ == 0;
    }
    std::size_t capacity() const {
        return memory_.size() / sizeof(T);
    }
    T *begin() const {
        return reinterpret_cast<T *>(memory_.get());
    }
    T *end() const {
        return begin() + size_;
    }
    T &operator[](std::size_t i) const {
        return begin()[i];
    }
    void push(const T &value) {
        if (size_ == capacity()) {
            reallocate(size_ == 0 ? 1 : 2 * size_);
        }
        std::memcpy(static_cast<void *>(begin() + size_), &value, sizeof(T));
        ++size_;
    }
    // Keeps the first `n` values; n <= size().
    void truncate(std::size_t n) {
        size_ = n;
    }
    void shrink() {
        reallocate(size_);
    }

  private:
    void reallocate(std::size_t count) {
        PageMemory grown = count == 0 ? PageMemory() : PageMemory(count * sizeof(T));
        if (size_ > 0) {
            std::memcpy(grown.get(), memory_.get(), size_ * sizeof(T));
        }
        memory_ = std::move(grown);
    }

    PageMemory memory_;
    std::size_t size_ = 0;
};

} // namespace http

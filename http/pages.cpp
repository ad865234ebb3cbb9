#include "http/pages.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <new>

namespace http {

namespace {

// The sanitizers replace the allocator: their heap checks bounds, and glibc's trim would walk
// arenas that were never set up, and crash (seen under TSan).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

std::size_t wholePages(std::size_t bytes) {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

std::atomic<UnmapFunction> unmapFunction{::munmap};

// Address ranges of freed storage that are still mapped, with their pages given back: unmapping
// them failed, as it does at the limit of mappings, where the ranges would otherwise pile up
// with every burst freed there. Shared by every thread; touched only while ranges are kept.
class KeptRanges {
  public:
    // Keeps [data, data + size), joined with kept neighbours, so that a burst freed at the limit
    // makes few entries. False when the table is full: the range then stays mapped for good.
    bool keep(char *data, std::size_t size) noexcept {
        const std::lock_guard lock(mutex_);
        Range *before = nullptr;
        Range *after = nullptr;
        for (std::size_t i = 0; i < count_; ++i) {
            Range &range = ranges_[i];
            if (range.data + range.size == data) {
                before = &range;
            } else if (data + size == range.data) {
                after = &range;
            }
        }
        if (before != nullptr) {
            before->size += size;
            if (after != nullptr) {
                before->size += after->size;
                remove(*after);
            }
            return true;
        }
        if (after != nullptr) {
            after->data = data;
            after->size += size;
            return true;
        }
        if (count_ == ranges_.size()) {
            return false;
        }
        ranges_[count_] = {data, size};
        count_.store(count_ + 1, std::memory_order_relaxed);
        return true;
    }

    // The first `size` bytes of the smallest kept range that holds them, no longer kept; nullptr
    // when none does.
    char *take(std::size_t size) noexcept {
        if (count_.load(std::memory_order_relaxed) == 0) {
            return nullptr;
        }
        const std::lock_guard lock(mutex_);
        Range *best = nullptr;
        for (std::size_t i = 0; i < count_; ++i) {
            Range &range = ranges_[i];
            if (range.size >= size && (best == nullptr || range.size < best->size)) {
                best = &range;
            }
        }
        if (best == nullptr) {
            return nullptr;
        }
        char *const taken = best->data;
        best->data += size;
        best->size -= size;
        if (best->size == 0) {
            remove(*best);
        }
        return taken;
    }

    // Unmaps every kept range that the system now lets go.
    void unmapAll(UnmapFunction unmap) noexcept {
        if (count_.load(std::memory_order_relaxed) == 0) {
            return;
        }
        const std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < count_;) {
            if (unmap(ranges_[i].data, ranges_[i].size) == 0) {
                remove(ranges_[i]);
            } else {
                ++i;
            }
        }
    }

    std::size_t bytes() const noexcept {
        const std::lock_guard lock(mutex_);
        std::size_t total = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            total += ranges_[i].size;
        }
        return total;
    }

  private:
    struct Range {
        char *data;
        std::size_t size;
    };

    // Under the lock.
    void remove(Range &range) noexcept {
        const std::size_t last = count_ - 1;
        range = ranges_[last];
        count_.store(last, std::memory_order_relaxed);
    }

    mutable std::mutex mutex_;
    // Written under the lock; read without it only to skip the lock when nothing is kept.
    std::atomic<std::size_t> count_{0};
    std::array<Range, 4096> ranges_{};
};

constinit KeptRanges kept;

} // namespace

PageMemory::PageMemory(std::size_t bytes) : size_(wholePages(bytes)) {
    if (!sanitized) {
        if (char *const reused = kept.take(size_)) {
            data_ = reused;
            return;
        }
        void *mapped =
            ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped != MAP_FAILED) {
            data_ = static_cast<char *>(mapped);
            return;
        }
    }
    data_ = new char[size_];
    heap_ = true;
}

void PageMemory::giveBack() noexcept {
    if (data_ == nullptr) {
        return;
    }
    if (heap_) {
        delete[] data_;
    } else if (unmapFunction.load(std::memory_order_relaxed)(data_, size_) != 0) {
        // Unmapping part of a mapping splits it, which fails at the limit of mappings: the pages
        // go back all the same, and the range is kept for storage that fits, or a later unmap.
        (void)::madvise(data_, size_, MADV_DONTNEED);
        (void)kept.keep(data_, size_); // a full table leaves the range mapped for good
    }
    data_ = nullptr;
    size_ = 0;
}

void returnFreedMemory() {
    kept.unmapAll(unmapFunction.load(std::memory_order_relaxed));
    if (!sanitized) {
        (void)::malloc_trim(0);
    }
}

UnmapFunction replaceUnmap(UnmapFunction unmap) {
    return unmapFunction.exchange(unmap);
}

std::size_t keptAddressSpace() {
    return kept.bytes();
}

} // namespace http

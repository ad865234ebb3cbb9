#include "http/pages.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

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

} // namespace

PageMemory::PageMemory(std::size_t bytes) : size_(wholePages(bytes)) {
    if (!sanitized) {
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
    } else if (::munmap(data_, size_) != 0) {
        // Unmapping part of a mapping splits it, which fails at the limit of mappings: the
        // address range stays taken, its pages go back all the same.
        (void)::madvise(data_, size_, MADV_DONTNEED);
    }
    data_ = nullptr;
    size_ = 0;
}

void returnFreedMemory() {
    if (!sanitized) {
        (void)::malloc_trim(0);
    }
}

} // namespace http

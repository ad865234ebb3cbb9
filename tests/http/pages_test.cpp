#include "http/pages.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

using http::PageList;
using http::PageMemory;

const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// Whether the page at `address` is mapped at all: mincore fails on an unmapped range.
bool mapped(const void *address) {
    unsigned char resident = 0;
    const auto start = reinterpret_cast<std::uintptr_t>(address) / page * page;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the address of a page, for the kernel
    return ::mincore(reinterpret_cast<void *>(start), page, &resident) == 0;
}

TEST(PageMemory, WholePagesThatGoBackToTheSystemWhenFreed) {
    PageMemory memory(page + 1);
    ASSERT_NE(memory.get(), nullptr);
    EXPECT_EQ(memory.size(), 2 * page);
    memory.get()[0] = 'a';
    memory.get()[memory.size() - 1] = 'z';
    if (memory.fromHeap()) {
        GTEST_SKIP() << "a sanitizer's heap holds the storage";
    }
    const char *first = memory.get();
    const char *last = first + memory.size() - 1;
    PageMemory moved = std::move(memory);
    // The moved-from owner must not give the pages back a second time.
    EXPECT_EQ(memory.get(), nullptr); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(memory.size(), 0U);
    EXPECT_EQ(moved.get(), first);
    EXPECT_TRUE(mapped(first));
    moved = PageMemory();
    EXPECT_FALSE(mapped(first));
    EXPECT_FALSE(mapped(last));
}

// A process at its limit of mappings still gets storage: from the heap, freed there.
TEST(PageMemory, FromTheHeapWhenTheSystemRefusesAMapping) {
    if (PageMemory(1).fromHeap()) {
        GTEST_SKIP() << "a sanitizer's heap holds the storage";
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room in the heap first, then no new address space at all: every mapping fails.
        void *room = std::malloc(std::size_t{64} * 1024);
        std::free(room);
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        statm >> pages;
        const rlimit limit{pages * page, pages * page};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) {
            ::_exit(2);
        }
        void *refused = ::mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (refused != MAP_FAILED) {
            ::_exit(3);
        }
        {
            PageMemory memory(page);
            memory.get()[page - 1] = 'x';
            if (!memory.fromHeap() || memory.size() != page) {
                ::_exit(4);
            }
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no limit, 3: mapped anyway, 4: not the heap's";
}

TEST(PageList, KeepsItsValuesAcrossGrowthAndShrinking) {
    PageList<std::uint64_t> list;
    EXPECT_TRUE(list.empty());
    const std::size_t count = 3 * page / sizeof(std::uint64_t) + 5;
    for (std::uint64_t i = 0; i < count; ++i) {
        list.push(i * 7);
    }
    ASSERT_EQ(list.size(), count);
    EXPECT_GE(list.capacity(), count);
    std::uint64_t expected = 0;
    for (const std::uint64_t value : list) {
        EXPECT_EQ(value, expected);
        expected += 7;
    }
    list.truncate(10);
    list.shrink();
    EXPECT_EQ(list.size(), 10U);
    EXPECT_EQ(list.capacity(), page / sizeof(std::uint64_t));
    EXPECT_EQ(list[9], 63U);
    list.push(1);
    EXPECT_EQ(list[10], 1U);
    list.truncate(0);
    list.shrink();
    EXPECT_EQ(list.capacity(), 0U);
    EXPECT_EQ(list.begin(), nullptr);
}

} // namespace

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
#include <string>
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

// The process's address space in bytes (VmSize).
std::size_t addressSpace() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) {
            return std::stoul(line.substr(7)) * 1024;
        }
    }
    return 0;
}

// munmap as it fails at the limit of mappings, when unmapping would split a mapping.
int refuseToUnmap(void * /*address*/, std::size_t /*length*/) {
    errno = ENOMEM;
    return -1;
}

// Storage freed while the system refuses to unmap it keeps its address range only until other
// storage takes it or the system allows the unmap: waves of bursts freed at the limit do not
// pile up address space, and it all comes back.
TEST(PageMemory, AddressSpaceFreedAtTheLimitOfMappingsComesBack) {
    if (PageMemory(1).fromHeap()) {
        GTEST_SKIP() << "a sanitizer's heap holds the storage";
    }
    constexpr std::size_t count = 256;
    const std::size_t bytes = 16 * page;
    const std::size_t wave = count * bytes;
    const std::size_t start = addressSpace();
    std::vector<char *> firstWave;
    const http::UnmapFunction real = http::replaceUnmap(refuseToUnmap);
    for (int round = 0; round < 3; ++round) {
        {
            std::vector<PageMemory> burst;
            for (std::size_t i = 0; i < count; ++i) {
                burst.emplace_back(bytes);
                burst.back().get()[0] = 'x';
                burst.back().get()[bytes - 1] = 'y';
                if (round == 0) {
                    firstWave.push_back(burst.back().get());
                }
            }
        }
        SCOPED_TRACE(round);
        EXPECT_EQ(http::keptAddressSpace(), wave) << "every range stays mapped, and kept";
        // The vector and the test's own heap move the figure a little; a wave is 16 MiB.
        EXPECT_LT(addressSpace(), start + wave + wave / 4) << "each wave reuses the last's ranges";
    }
    EXPECT_TRUE(mapped(firstWave.front()));
    http::returnFreedMemory();
    EXPECT_EQ(http::keptAddressSpace(), wave) << "still refused: still kept";
    (void)http::replaceUnmap(real);
    http::returnFreedMemory();
    EXPECT_EQ(http::keptAddressSpace(), 0U);
    EXPECT_LT(addressSpace(), start + wave / 4) << "the address space came back";
    for (const char *range : firstWave) {
        EXPECT_FALSE(mapped(range));
        EXPECT_FALSE(mapped(range + bytes - 1));
    }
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

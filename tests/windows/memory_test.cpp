// Big blocks on Windows: reservations of their own, placed for the size they are to reach, that
// grow in place where the range after them is free, move with their bytes where it is not, and
// are released whole, however many reservations they grew by.
#include "platform/memory.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

namespace bgfetch::platform {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// True when [from, from + size) is free address space, in one region.
bool IsFree(const char* from, std::size_t size)
{
    MEMORY_BASIC_INFORMATION region;
    return VirtualQuery(from, &region, sizeof region) != 0 && region.State == MEM_FREE &&
           static_cast<const char*>(region.BaseAddress) + region.RegionSize >= from + size;
}

TEST(BigBlock, GrowsInPlaceToItsFinalSizeWhileTheHostAllocatesAndIsReleasedWhole)
{
    constexpr std::size_t kFinal = 96 * kMiB + 4097;
    char* block = GrowBlock(nullptr, 0, kMiB, kFinal);
    ASSERT_NE(block, nullptr);
    // What it is to grow into stays free: the host's own allocations go below it.
    EXPECT_TRUE(IsFree(block + kMiB, kFinal - kMiB));
    void* host[8];
    for (void*& taken : host) {
        taken = VirtualAlloc(nullptr, 4 * kMiB, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        ASSERT_NE(taken, nullptr);
    }
    std::memset(block, 'a', kMiB);
    std::size_t size = kMiB;
    while (size < kFinal) {
        const std::size_t next = 2 * size < kFinal ? 2 * size : kFinal;
        ASSERT_EQ(GrowBlock(block, size, next, kFinal), block) << next;
        size = next;
    }
    block[kFinal - 1] = 'z';
    EXPECT_EQ(block[kMiB - 1], 'a');
    FreeBlock(block, kFinal);
    EXPECT_TRUE(IsFree(block, kFinal));
    for (void* taken : host) VirtualFree(taken, 0, MEM_RELEASE);
}

TEST(BigBlock, MovesWithItsBytesWhereTheRangeAfterItIsTaken)
{
    struct Case {
        const char* name;
        std::size_t finalSize;
    };
    const Case cases[] = {
        {"final size unknown", 0},
        {"final size announced", 16 * kMiB},
        {"final size beyond any free block", 4000000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char* block = GrowBlock(nullptr, 0, kMiB + 5, c.finalSize);
        ASSERT_NE(block, nullptr);
        for (std::size_t i = 0; i < kMiB + 5; ++i) block[i] = static_cast<char>(i % 251);
        // The granule right after the block's reservation (1 MiB and 64 KiB) taken, by this
        // test where nothing else holds it already.
        char* const after = block + kMiB + (64 << 10);
        void* neighbour = VirtualAlloc(after, 64 << 10, MEM_RESERVE, PAGE_NOACCESS);
        ASSERT_FALSE(IsFree(after, 64 << 10));
        char* grown = GrowBlock(block, kMiB + 5, 4 * kMiB, c.finalSize);
        ASSERT_NE(grown, nullptr);
        EXPECT_NE(grown, block);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < kMiB + 5; ++i) wrong += grown[i] != static_cast<char>(i % 251);
        EXPECT_EQ(wrong, 0u);
        EXPECT_TRUE(IsFree(block, kMiB));  // the old block given back
        grown[4 * kMiB - 1] = 'z';
        FreeBlock(grown, 4 * kMiB);
        EXPECT_TRUE(IsFree(grown, 4 * kMiB));
        if (neighbour != nullptr) VirtualFree(neighbour, 0, MEM_RELEASE);
    }
}

}  // namespace
}  // namespace bgfetch::platform

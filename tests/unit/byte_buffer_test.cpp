// The receive buffer across the sizes where its block changes kind: from the C heap's arena to a
// block of its own (a mapping grown by remapping on Linux, from 32 MiB at the latest; from 1 MiB
// on Windows, reservations grown in place), with its pages made ready ahead of the writes. Every
// byte written must survive each move, and the capacity follows the announced length.
#include "http/byte_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace bgfetch::http {
namespace {

char PatternByte(std::size_t i)
{
    return static_cast<char>(i % 251);
}

TEST(ByteBuffer, KeepsEveryByteAsItGrowsPastTheHeapIntoMappedBlocks)
{
    constexpr std::size_t kTotal = (40u << 20) + 123;  // heap, then mapped, then remapped
    struct Case {
        const char* name;
        std::size_t expected;  // the announced length, 0 for none
        std::size_t step;      // bytes per write, as a receive brings them
    };
    const Case cases[] = {
        {"length unknown: doubling", 0, 4096},
        {"length announced", kTotal + 1, 4096},
        {"odd-sized writes", 0, 65521},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer buffer(std::size_t{1} << 30);
        while (buffer.size() < kTotal) {
            const std::size_t n = std::min(c.step, kTotal - buffer.size());
            ASSERT_EQ(buffer.ReserveMore(n, c.expected), Failure::None);
            char* at = buffer.end();
            for (std::size_t i = 0; i < n; ++i) at[i] = PatternByte(buffer.size() + i);
            buffer.Commit(n);
        }
        if (c.expected != 0) {
            EXPECT_LE(buffer.capacity(), c.expected);
        }
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < kTotal; ++i) wrong += buffer.data()[i] != PatternByte(i);
        EXPECT_EQ(wrong, 0u);
    }
}

// The growth rule for a body of an announced length, from a first reservation of 1 MiB as the
// client makes it: the capacity doubles, never past the announced size. So an announcement alone
// takes no more than that first reservation, the buffer never holds twice what has arrived, and
// a body that really comes reaches its size in a logarithmic number of steps.
TEST(ByteBuffer, DoublesTowardsTheAnnouncedSizeHoldingLittleAheadOfTheBytes)
{
    constexpr std::size_t kFirst = std::size_t{1} << 20;
    struct Case {
        const char* name;
        std::size_t announced;
        std::size_t arrives;
        int steps;  // capacities after the first reservation
    };
    const Case cases[] = {
        {"the whole body arrives", (40u << 20) + 1, (40u << 20) + 1, 6},  // 2, 4, ... 32, 40 MiB
        {"4000000000 announced, 3 MiB arrive", 4000000001u, 3u << 20, 2},
        {"4000000000 announced, one byte arrives", 4000000001u, 1, 0},
        {"announced below the first reservation", 1000, 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer buffer(UINT32_MAX);
        const std::size_t first = std::min(c.announced, kFirst);
        ASSERT_TRUE(buffer.Reserve(first, c.announced));
        EXPECT_EQ(buffer.capacity(), first);
        int steps = 0;
        while (buffer.size() < c.arrives) {
            const std::size_t n = std::min<std::size_t>(4096, c.arrives - buffer.size());
            const std::size_t before = buffer.capacity();
            ASSERT_EQ(buffer.ReserveMore(n, c.announced), Failure::None);
            if (buffer.capacity() != before) {
                ++steps;
                EXPECT_LT(buffer.capacity(), 2 * (buffer.size() + n));
            }
            buffer.end()[n - 1] = 'x';  // the bytes themselves do not matter here
            buffer.Commit(n);
        }
        EXPECT_EQ(steps, c.steps);
        EXPECT_LE(buffer.capacity(), c.announced);
        EXPECT_LE(buffer.capacity(), std::max(first, 2 * c.arrives));
    }
}

TEST(ByteBuffer, RefusesToGrowPastItsLimitAndKeepsItsContents)
{
    ByteBuffer buffer(40u << 20);
    ASSERT_EQ(buffer.ReserveMore(36u << 20), Failure::None);
    std::memset(buffer.end(), 'a', 36u << 20);
    buffer.Commit(36u << 20);
    EXPECT_EQ(buffer.ReserveMore(5u << 20), Failure::ResponseTooLarge);
    EXPECT_EQ(buffer.ReserveMore(4u << 20), Failure::None);
    EXPECT_EQ(buffer.size(), 36u << 20);
    EXPECT_EQ(buffer.data()[(36u << 20) - 1], 'a');
}

}  // namespace
}  // namespace bgfetch::http

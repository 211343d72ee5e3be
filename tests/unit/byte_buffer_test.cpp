// The receive buffer across the sizes where its block changes kind: from the C heap's arena to a
// mapping of its own (from 32 MiB at the latest), grown by remapping, with its pages made ready
// ahead of the writes. Every byte written must survive each move, and the capacity follows the
// announced length.
#include "http/byte_buffer.h"

#include <gtest/gtest.h>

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

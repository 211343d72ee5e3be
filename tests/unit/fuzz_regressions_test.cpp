// Inputs the fuzz targets found, each kept with the fault it showed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "http/content_length.h"

namespace bgfetch::http {
namespace {

// A run of digits longer than 64 bits holds wrapped around to a small length, so a response
// announcing 2^64 + 3 bytes was read as a 3-byte body. The responses themselves are catalogue
// cases (content-length-beyond-64-bits, -2-to-the-64, -largest-64-bit, -leading-zeros), run at
// the framing and the client level; here the parser with its bound.
TEST(FuzzRegressions, ContentLengthBeyond64BitsIsRefusedNotWrapped)
{
    struct Case {
        const char* value;
        bool accepted;
        std::uint64_t length;
    };
    const Case cases[] = {
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},  // 2^64
        {"18446744073709551619", false, 0},  // 2^64 + 3
        {"3333333333333333333333333333333", false, 0},
        {"000000000000000000000000000000042", true, 42},
    };
    for (const Case& c : cases) {
        std::uint64_t length = 0;
        EXPECT_EQ(ParseContentLength(c.value, UINT64_MAX, &length), c.accepted) << c.value;
        if (c.accepted) {
            EXPECT_EQ(length, c.length) << c.value;
        }
    }
    std::uint64_t length = 0;
    EXPECT_FALSE(ParseContentLength("10", 9, &length));
    EXPECT_TRUE(ParseContentLength("9", 9, &length));
    EXPECT_FALSE(ParseContentLength("1", 0, &length));
    EXPECT_TRUE(ParseContentLength("0", 0, &length));
}

}  // namespace
}  // namespace bgfetch::http

// Content-Length as announced to the host (as atoi reads it) and as used to frame the body.
#include "http/content_length.h"

#include <gtest/gtest.h>

#include <string>

namespace bgfetch::http {
namespace {

// Two readers of the same header value are checked side by side. AnnouncedLength gives a signed
// 32-bit number held at its ends, while ParseContentLength gives a 64-bit length for the body or
// refuses the value. The first test feeds both the same values with no effective limit, and the
// second moves the limit around the value. A value can therefore announce a number and still frame
// nothing.
TEST(ContentLength, AnnouncedAndFramed)
{
    struct Case {
        const char* value;
        std::int32_t announced;
        bool frames;
        std::uint64_t length;  // when it frames
    };
    // A list frames only if its elements agree: "7, 7 ,7" gives 7, while "7,8" announces 7 and is
    // refused as a length. A minus sign is refused even in "-0".
    const Case cases[] = {
        {"42", 42, true, 42},
        {"0", 0, true, 0},
        {"42abc", 42, true, 42},
        {"007", 7, true, 7},
        {" 7", 7, true, 7},
        {"\t\r\n\v\f 7", 7, true, 7},
        {"+7", 7, true, 7},
        {"7,7", 7, true, 7},
        {"7, 7 ,7", 7, true, 7},
        {"7,8", 7, false, 0},
        {"7,abc", 7, false, 0},
        {"7,", 7, false, 0},
        {"abc", 0, false, 0},
        {"", 0, false, 0},
        {" ", 0, false, 0},
        {"+", 0, false, 0},
        {"+-7", 0, false, 0},
        {"-1", -1, false, 0},
        {"-0", 0, false, 0},
        {" -12x", -12, false, 0},
        {"2147483647", INT32_MAX, true, 2147483647u},
        {"2147483648", INT32_MAX, true, 2147483648u},  // announced held to 32 bits
        {"4294967296", INT32_MAX, true, 4294967296u},
        {"-2147483648", INT32_MIN, false, 0},
        {"-2147483649", INT32_MIN, false, 0},
        {"18446744073709551615", INT32_MAX, true, UINT64_MAX},
        {"18446744073709551616", INT32_MAX, false, 0},  // 2^64 must not wrap to 0
        {"18446744073709551626", INT32_MAX, false, 0},
        {"184467440737095516150", INT32_MAX, false, 0},
        {"99999999999999999999999999", INT32_MAX, false, 0},
        {"-99999999999999999999999999", INT32_MIN, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.value)));
        EXPECT_EQ(AnnouncedLength(c.value), c.announced);
        // No row has the length 12345, so finding it afterwards proves that a refusal leaves the
        // output alone.
        std::uint64_t length = 12345;
        EXPECT_EQ(ParseContentLength(c.value, UINT64_MAX, &length), c.frames);
        EXPECT_EQ(length, c.frames ? c.length : 12345u);
    }
}

TEST(ContentLength, FramingLimitHoldsExactlyAtItsBoundary)
{
    struct Case {
        const char* value;
        std::uint64_t limit;
        bool frames;
    };
    // The limit is inclusive and applies to the value, not to its digits: "0001000" fits 1000. In
    // "1000,1001" the first element fits, yet the list is refused.
    const Case cases[] = {
        {"1000", 1000, true},
        {"0001000", 1000, true},
        {"1001", 1000, false},
        {"1000,1001", 1000, false},
        {"0", 0, true},
        {"1", 0, false},
        {"4294967295", UINT32_MAX, true},
        {"4294967296", UINT32_MAX, false},
        {"18446744073709551614", UINT64_MAX - 1, true},
        {"18446744073709551615", UINT64_MAX - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " within " + std::to_string(c.limit));
        std::uint64_t length = 0;
        EXPECT_EQ(ParseContentLength(c.value, c.limit, &length), c.frames);
    }
}

}  // namespace
}  // namespace bgfetch::http

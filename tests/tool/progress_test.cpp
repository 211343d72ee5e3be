// The tool's drawing from tables: sizes, durations, the rate meter and whole bar lines for a width.
#include "progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace bgfetch::tool {
namespace {

// The end lines are made with Format: a long URL and its cause come out whole.
TEST(ProgressTest, FormatKeepsLongTextWhole)
{
    const std::string url = "127.0.0.1:1/" + std::string(3000, 'p');
    const std::string line = Format("%s: not delivered: %s", url.c_str(), "404 Not Found");
    EXPECT_EQ(line, url + ": not delivered: 404 Not Found");
    EXPECT_EQ(Format("%d%s", 7, ""), "7");
    EXPECT_EQ(Format("%s", ""), "");
}

TEST(ProgressTest, FormatSize)
{
    const struct {
        double bytes;
        const char* text;
    } kCases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {999, "999 B"},
        {999.4, "999 B"},
        {999.6, "1.0 KiB"},  // rounds to 1000: past three figures of bytes
        {1000, "1.0 KiB"},
        {1024, "1.0 KiB"},
        {12345, "12.1 KiB"},
        {1023948, "999.9 KiB"},
        {1023959, "1.0 MiB"},  // 999.96 KiB: rounded first, then the unit
        {1048576, "1.0 MiB"},
        {1048523571, "999.9 MiB"},
        {1048576000, "1.0 GiB"},  // 1000.0 MiB
        {4294967295.0, "4.0 GiB"},
        {1e13, "9.1 TiB"},
        {-5, "0 B"},
        {std::numeric_limits<double>::quiet_NaN(), "0 B"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
    }
}

// Below the last unit no size prints more than five figures, whatever the value.
TEST(ProgressTest, FormatSizeKeepsToFiveFigures)
{
    for (double bytes = 1; bytes < 1024.0 * 1024 * 1024 * 1024; bytes = bytes * 1.0007 + 1) {
        std::string text = FormatSize(bytes);
        int figures = 0;
        for (char c : text) {
            figures += c >= '0' && c <= '9';
        }
        ASSERT_LE(figures, 5) << bytes << " prints as " << text;
        ASSERT_LT(std::strtod(text.c_str(), nullptr), 1000) << bytes << " prints as " << text;
    }
}

TEST(ProgressTest, FormatDuration)
{
    const struct {
        double seconds;
        const char* text;
    } kCases[] = {
        {0, "0:00"},       {0.4, "0:00"},         {0.5, "0:01"},     {7, "0:07"},
        {59.5, "1:00"},    {754, "12:34"},        {3599.4, "59:59"}, {3599.5, "1:00:00"},
        {3723, "1:02:03"}, {360000, "100:00:00"}, {-3, "0:00"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
    }
}

TEST(ProgressTest, RateMeter)
{
    const struct {
        const char* what;
        std::vector<std::pair<double, std::uint32_t>> samples;
        double rate;
    } kCases[] = {
        {"no samples", {}, 0},
        {"one sample", {{0, 500}}, 0},
        {"too short a span", {{0, 0}, {0.2, 1000}}, 0},
        {"one second", {{0, 0}, {1, 1000}}, 1000},
        {"two seconds", {{0, 0}, {1, 1000}, {2, 3000}}, 1500},
        // Kept from the newest sample at least three seconds old: (2, 2000).
        {"window", {{0, 0}, {1, 1000}, {2, 2000}, {3, 3000}, {4, 10000}, {5, 11000}}, 3000},
        {"stalled", {{0, 0}, {1, 1000}, {5, 1000}}, 0},
        {"a redirect starts again", {{0, 0}, {1, 5000}, {2, 100}}, 0},
        {"and counts from there", {{0, 0}, {1, 5000}, {2, 100}, {3, 1100}}, 1000},
    };
    for (const auto& c : kCases) {
        RateMeter meter;
        for (const auto& [seconds, count] : c.samples) {
            meter.Add(seconds, count);
        }
        EXPECT_DOUBLE_EQ(meter.Rate(), c.rate) << c.what;
    }
}

BarState Waiting(double elapsed)
{
    BarState state;
    state.elapsed = elapsed;
    return state;
}

BarState Receiving(std::int32_t announced, std::uint32_t received, double rate, double elapsed)
{
    BarState state;
    state.responseBegun = true;
    state.announced = announced;
    state.received = received;
    state.rate = rate;
    state.elapsed = elapsed;
    return state;
}

// A label width of 10 on 100 columns leaves a bar of 100 - 10 - 57 = 33.
TEST(ProgressTest, RenderBar)
{
    const struct {
        const char* what;
        const char* label;
        BarState state;
        int columns;
        std::string line;
    } kCases[] = {
        {"before the response", "file.bin", Waiting(3.2), 100,
         "file.bin    waiting for the response  0:03"},
        {"a quarter of an announced length", "file.bin", Receiving(1000000, 250000, 100000, 2), 100,
         "file.bin   [========>" + std::string(24, ' ') +
             "]  25%  244.1 KiB / 976.6 KiB  97.7 KiB/s  ETA 0:08"},
        {"no rate yet: no ETA either", "file.bin", Receiving(1000000, 0, 0, 0.1), 100,
         "file.bin   [>" + std::string(32, ' ') + "]   0%  0 B / 976.6 KiB"},
        {"headers counted: held at 100%, no ETA", "file.bin", Receiving(1000, 1200, 5000, 1), 100,
         "file.bin   [" + std::string(33, '=') + "] 100%  1.2 KiB / 1.0 KiB  4.9 KiB/s"},
        // The call after the header block's last receive comes before the block is read: a body
        // that stalls then, or a chunked one, has told neither its length nor a count, and the
        // bar claims neither.
        {"chunked, or stalled after the head", "chunked", Receiving(0, 0, 0, 7), 100,
         "chunked    [" + std::string(10, ' ') + "<=>" + std::string(20, ' ') +
             "] response begun, waiting for figures  0:07"},
        {"the length once a body receive told it, though the body stalls", "stalled",
         Receiving(1000000, 300, 0, 12), 100,
         "stalled    [>" + std::string(32, ' ') + "]   0%  300 B / 976.6 KiB"},
        {"ended by close: bytes and rate", "stream", Receiving(0, 1572864, 524288, 2.75), 100,
         "stream     [" + std::string(27, ' ') + "<=>" + std::string(3, ' ') +
             "] 1.5 MiB, length unknown  512.0 KiB/s  0:03"},
        {"2 GiB or more: held length, not a percentage", "huge",
         Receiving(INT32_MAX, 1048576, 0, 0), 100,
         "huge       [<=>" + std::string(30, ' ') + "] 1.0 MiB, length unknown  0:00"},
        {"too narrow for a bar", "file.bin", Receiving(1000000, 250000, 100000, 2), 70,
         "file.bin     25%  244.1 KiB / 976.6 KiB  97.7 KiB/s  ETA 0:08"},
        {"narrower still: cut", "file.bin", Receiving(1000000, 250000, 100000, 2), 30,
         "file.bin     25%  244.1 KiB / "},
        {"a long label is cut to its width", "a-very-long-name.tar.gz", Waiting(0), 100,
         "a-very-lon  waiting for the response  0:00"},
        {"the widest bar is 40", "f", Receiving(100, 50, 0, 0), 200,
         "f          [====================>" + std::string(19, ' ') + "]  50%  50 B / 100 B"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(RenderBar(c.label, 10, c.state, c.columns), c.line) << c.what;
    }
}

// Whatever the figures, a line fits its width; where there is room for a bar, it keeps its place
// and width as the figures change, so that it never jumps while it is redrawn, and the figures of
// any real transfer are never cut.
TEST(ProgressTest, RenderBarFitsAndKeepsStill)
{
    const BarState kStates[] = {
        Waiting(5000),
        Receiving(1, 0, 0, 0),
        // 998.5 of 999.9 MiB at 999.8 MiB/s, and of 999.9 MiB with 1:23:45 to go.
        Receiving(1048471142, 1047000000, 1048366294, 1),
        Receiving(1048471142, 1000, 208651, 20000),
        Receiving(0, 0, 0, 359999),
        Receiving(0, 4294967295u, 1048471142, 359999),
        Receiving(INT32_MAX, 4294967295u, 1048471142, 0),
    };
    for (const BarState& state : kStates) {
        std::string wide = RenderBar("label", 12, state, 1000);
        std::string figures = wide.substr(wide.find(']') + 1);
        for (int columns = 1; columns <= 200; ++columns) {
            std::string line = RenderBar("label", 12, state, columns);
            ASSERT_LE(line.size(), static_cast<std::size_t>(columns)) << line;
            int barWidth = std::min(columns - 12 - kFiguresWidth, kMaxBarWidth);
            if (state.responseBegun && barWidth >= kMinBarWidth) {
                ASSERT_EQ(line.find(" ["), 12u) << line;
                ASSERT_EQ(line.find(']'), static_cast<std::size_t>(14 + barWidth)) << line;
                ASSERT_EQ(line.substr(line.find(']') + 1), figures) << columns;
            }
        }
    }
}

}  // namespace
}  // namespace bgfetch::tool

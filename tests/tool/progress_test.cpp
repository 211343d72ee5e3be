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
        // Figures are left out whole, never cut; the label goes once no figure is left to go.
        {"narrower still: the time left goes first", "file.bin",
         Receiving(1000000, 250000, 100000, 2), 60,
         "file.bin     25%  244.1 KiB / 976.6 KiB  97.7 KiB/s"},
        {"then the rate", "file.bin", Receiving(1000000, 250000, 100000, 2), 45,
         "file.bin     25%  244.1 KiB / 976.6 KiB"},
        {"then the label", "file.bin", Receiving(1000000, 250000, 100000, 2), 30,
         " 25%  244.1 KiB / 976.6 KiB"},
        {"only below the narrowest figures is a line cut", "file.bin",
         Receiving(1000000, 250000, 100000, 2), 20, " 25%  244.1 KiB / 97"},
        {"a long label is cut to its width", "a-very-long-name.tar.gz", Waiting(0), 100,
         "a-very-lon  waiting for the response  0:00"},
        {"the widest bar is 40", "f", Receiving(100, 50, 0, 0), 200,
         "f          [====================>" + std::string(19, ' ') + "]  50%  50 B / 100 B"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(RenderBar(c.label, 10, c.state, c.columns), c.line) << c.what;
    }
}

BarState Stalled(BarState state, double sinceLastByte)
{
    state.sinceLastByte = sinceLastByte;
    return state;
}

// Once no receive came for 2 s, the bar says for how long in place of the rate and time left; at
// 60 columns (59 drawn) a label of 24 still leaves every figure whole.
TEST(ProgressTest, RenderBarStalledAndNarrow)
{
    const std::string label24 = "a-twenty-four-char-label";
    const struct {
        const char* what;
        std::string label;
        std::size_t labelWidth;
        BarState state;
        int columns;
        std::string line;
    } kCases[] = {
        {"not yet 2 s: the rate and the time left", "f.bin", 10,
         Stalled(Receiving(100000, 0, 5000, 1), 1.9), 100,
         "f.bin      [>" + std::string(32, ' ') + "]   0%  0 B / 97.7 KiB  4.9 KiB/s  ETA 0:20"},
        {"stalled after the head", "f.bin", 10, Stalled(Receiving(100000, 0, 0, 6), 5.2), 100,
         "f.bin      [>" + std::string(32, ' ') + "]   0%  0 B / 97.7 KiB  stalled 5 s"},
        {"stalled in a minute's time", "f.bin", 10,
         Stalled(Receiving(100000, 50000, 0, 80), 65), 100,
         "f.bin      [================>" + std::string(16, ' ') +
             "]  50%  48.8 KiB / 97.7 KiB  stalled 1:05"},
        {"stalled, length unknown: and the time so far", "f.bin", 10,
         Stalled(Receiving(0, 2048, 0, 9), 3), 100,
         "f.bin      [" + std::string(30, ' ') + "<=>] 2.0 KiB, length unknown  stalled 3 s  0:09"},
        {"a chunked body tells nothing: no stall claimed", "f.bin", 10,
         Stalled(Receiving(0, 0, 0, 9), 9), 100,
         "f.bin      [" + std::string(30, ' ') + "<=>] response begun, waiting for figures  0:09"},
        // The figures at their widest would leave the label 4 columns: the time left goes first.
        {"60 columns: the time left goes, the label keeps the rest", label24, 24,
         Receiving(100000000, 97500000, 10000000, 9), 59,
         "a-twenty-four-cha   97%  93.0 MiB / 95.4 MiB  9.5 MiB/s"},
        {"60 columns, stalled", label24, 24, Stalled(Receiving(100000000, 1000, 0, 9), 7), 59,
         "a-twenty-four    0%  1.0 KiB / 95.4 MiB  stalled 7 s"},
        {"60 columns, waiting for figures", label24, 24, Receiving(0, 0, 0, 3), 59,
         "a-twenty-fou  response begun, waiting for figures  0:03"},
        {"60 columns, before the response", label24, 24, Waiting(3), 59,
         "a-twenty-four-char-labe  waiting for the response  0:03"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(RenderBar(c.label, c.labelWidth, c.state, c.columns), c.line) << c.what;
    }
}

// The body's bytes out of the library's calls: the header block's receives are not counted, and
// a new response (a lower count) starts the body again.
TEST(ProgressTest, BodyCounter)
{
    const struct {
        const char* what;
        std::vector<std::pair<std::int32_t, std::uint32_t>> calls;
        std::uint32_t body;
    } kCases[] = {
        {"no call", {}, 0},
        {"the head's receive: nothing counted", {{0, 0}, {0, 0}}, 0},
        {"a head of 116 bytes, then a stall", {{0, 0}, {0, 0}, {100000, 116}}, 0},
        {"then the body's receives", {{0, 0}, {0, 0}, {100000, 116}, {100000, 4212}}, 4096},
        {"a head in two receives", {{0, 0}, {0, 0}, {0, 2048}, {100000, 2200}, {100000, 6296}},
         4096},
        {"no length: from the first count", {{0, 0}, {0, 0}, {0, 116}, {0, 4212}}, 4096},
        {"a redirect's response, then the final one",
         {{0, 0}, {0, 0}, {162, 200}, {0, 0}, {0, 0}, {5000, 150}, {5000, 1150}}, 1000},
        {"a resumed download that starts over",
         {{0, 0}, {90000, 100}, {90000, 8292}, {80000, 120}, {80000, 4216}}, 4096},
    };
    for (const auto& c : kCases) {
        BodyCounter counter;
        for (const auto& [announced, received] : c.calls) {
            counter.Add(announced, received);
        }
        EXPECT_EQ(counter.Body(), c.body) << c.what;
    }
}

TEST(ProgressTest, DescribeBrokenBody)
{
    const struct {
        std::uint64_t received;
        std::int64_t length;
        const char* text;
    } kCases[] = {
        {33554432, 67108864, "received 33554432 of 67108864 bytes, 33554432 missing"},
        {0, 300000, "received 0 of 300000 bytes, 300000 missing"},
        // Beyond 32 bits, whatever the library may hold.
        {5000000000, 6000000000, "received 5000000000 of 6000000000 bytes, 1000000000 missing"},
        {1234567, -1, "received 1234567 bytes of an unknown length"},
        {0, -1, ""},  // a coding refused, or a chunked body broken right after the head
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(DescribeBrokenBody(c.received, c.length), c.text)
            << c.received << " " << c.length;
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
        Stalled(Receiving(1048471142, 1047000000, 0, 1), 35999),
        Stalled(Receiving(0, 4294967295u, 0, 35999), 35999),
    };
    for (const BarState& state : kStates) {
        std::string wide = RenderBar("label", 12, state, 1000);
        std::string figures = wide.substr(wide.find(']') + 1);
        for (int columns = 1; columns <= 200; ++columns) {
            std::string line = RenderBar("label", 12, state, columns);
            ASSERT_LE(line.size(), static_cast<std::size_t>(columns)) << line;
            // From 35 columns on, the narrowest figures fit: the last one shown is whole.
            const std::size_t gap = line.rfind("  ");
            const std::string last = gap == std::string::npos ? line : line.substr(gap + 2);
            ASSERT_TRUE(columns < 35 || !state.responseBegun ||
                        (figures + "  ").find(" " + last + "  ") != std::string::npos)
                << columns << ": " << line;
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

// The tool's drawing: pure functions of numbers and a width, so that a table tests them without a
// terminal. The listener only stores numbers; these turn them into text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace bgfetch::tool {

// printf into a string, whole however long.
std::string Format(const char* format, ...);

// "512 B", "12.3 KiB", "999.9 MiB", "1.2 GiB": at most five figures. The unit is chosen after
// rounding, so 999.96 KiB is "1.0 MiB", never "1000.0 KiB".
std::string FormatSize(double bytes);

// "0:07", "12:34", "1:02:03", rounded to the second.
std::string FormatDuration(double seconds);

// Bytes per second over the last few seconds of samples. Times are seconds since any fixed start.
class RateMeter {
public:
    static constexpr double kWindowSeconds = 3.0;
    static constexpr double kMinSpanSeconds = 0.25;  // shorter spans tell no rate

    // A count lower than the last one starts again: a redirect counts its response from 0.
    void Add(double seconds, std::uint32_t count);
    // 0 until kMinSpanSeconds of samples are in; falls to 0 over the window when nothing comes.
    double Rate() const;

private:
    std::deque<std::pair<double, std::uint32_t>> samples_;
};

// The body's bytes out of the library's progress calls, whose count is of the whole response,
// its header block too, and which report each receive before its bytes count. The body is
// counted from the first call that tells the announced length, the first of the response's body
// receives (a response without a length: from the first call with a count); the bytes that came
// in the header block's last receive are counted with the head, and the last receive before a
// break is never counted. A count lower than the last one is a new response (a redirect, a
// resumed download that starts over).
class BodyCounter {
public:
    void Add(std::int32_t announced, std::uint32_t receivedSoFar);
    std::uint32_t Body() const { return started_ ? last_ - start_ : 0; }

private:
    std::uint32_t last_ = 0;
    std::uint32_t start_ = 0;
    bool started_ = false;
    bool fromLength_ = false;  // started at the call that told the length
};

// What one bar shows of a transfer at one moment.
struct BarState {
    bool responseBegun = false;  // an OnProgress has come: the response's first bytes are in
    std::int32_t announced = 0;  // the last OnProgress's length: 0 is "not told (yet)"
    std::uint32_t received = 0;  // the body's bytes (BodyCounter)
    double rate = 0;             // bytes per second; 0 when it cannot be told
    double elapsed = 0;          // seconds since the transfer started
    double sinceLastByte = 0;    // seconds since the last receive was reported
};

// After this long without a receive a bar says "stalled" and for how long, as curl's meter does.
constexpr double kStallSeconds = 2.0;

// The longest figures of a bar, "100%  999.9 MiB / 999.9 MiB  999.9 MiB/s  ETA 9:59:59", with the
// bar's brackets and a blank on either side; the bar's own width never depends on the figures.
constexpr int kFiguresWidth = 57;
constexpr int kMinBarWidth = 10;
constexpr int kMaxBarWidth = 40;
// Without room for a bar, the label is cut to make room down to this, and figures are left out
// before it is cut further: the time left first, then the rate or the time so far.
constexpr int kMinLabelWidth = 12;

// One line of at most `columns` characters: the label cut or padded to `labelWidth`, then
//   before the response:           "waiting for the response  0:03"
//   with an announced length:      "[=====>    ]  45%  1.2 MiB / 2.7 MiB  1.1 MiB/s  ETA 0:02"
//   without, bytes counted:        "[  <=>     ] 1.2 MiB, length unknown  1.1 MiB/s  0:02"
//   without, none counted (a body that stalls after the head; a chunked body, which makes no
//   progress calls):               "[  <=>     ] response begun, waiting for figures  0:02"
// With figures, once no receive came for kStallSeconds, "stalled 5 s" takes the place of the
// rate and the time left. The bar is left out when the terminal leaves it less than
// kMinBarWidth columns; then the figures keep their width, and a line too narrow for all of them
// leaves some out whole rather than cut one (only below the narrowest figures is a line cut).
std::string RenderBar(std::string_view label, std::size_t labelWidth, const BarState& state,
                      int columns);

// How much of a body that broke off had come, for its end line, in exact bytes from the library's
// count (HttpGetBodyCount): "received 33554432 of 67108864 bytes, 33554432 missing", "received
// 1234567 bytes of an unknown length" (`length` -1); empty when nothing tells (no length and no
// byte).
std::string DescribeBrokenBody(std::uint64_t received, std::int64_t length);

}  // namespace bgfetch::tool

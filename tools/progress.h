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

// What one bar shows of a transfer at one moment.
struct BarState {
    bool responseBegun = false;  // an OnProgress has come: the response's first bytes are in
    std::int32_t announced = 0;  // the last OnProgress's numbers: 0 is "not told (yet)"
    std::uint32_t received = 0;
    double rate = 0;     // bytes per second; 0 when it cannot be told
    double elapsed = 0;  // seconds since the transfer started
};

// The longest figures of a bar, "100%  999.9 MiB / 999.9 MiB  999.9 MiB/s  ETA 1:23:45", with the
// bar's brackets and a blank on either side; the bar's own width never depends on the figures.
constexpr int kFiguresWidth = 57;
constexpr int kMinBarWidth = 10;
constexpr int kMaxBarWidth = 40;

// One line of at most `columns` characters: the label cut or padded to `labelWidth`, then
//   before the response:           "waiting for the response  0:03"
//   with an announced length:      "[=====>    ]  45%  1.2 MiB / 2.7 MiB  1.1 MiB/s  ETA 0:02"
//   without, bytes counted:        "[  <=>     ] 1.2 MiB, length unknown  1.1 MiB/s  0:02"
//   without, none counted (a body that stalls after the head; a chunked body, which makes no
//   progress calls):               "[  <=>     ] response begun, waiting for figures  0:02"
// The bar is left out when the terminal leaves it less than kMinBarWidth columns.
std::string RenderBar(std::string_view label, std::size_t labelWidth, const BarState& state,
                      int columns);

}  // namespace bgfetch::tool

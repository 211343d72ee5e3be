#include "progress.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace bgfetch::tool {
std::string Format(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text;
    if (length > 0) {
        // vsnprintf writes the terminating 0 too, into the string's own terminator.
        text.resize(static_cast<std::size_t>(length));
        std::vsnprintf(&text[0], text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

namespace {

std::string Clip(std::string line, int columns)
{
    if (columns < 0) {
        columns = 0;
    }
    if (line.size() > static_cast<std::size_t>(columns)) {
        line.resize(static_cast<std::size_t>(columns));
    }
    return line;
}

}  // namespace

std::string FormatSize(double bytes)
{
    if (!(bytes > 0)) {
        bytes = 0;  // negative, or not a number
    }
    std::string text = Format("%.0f B", bytes);
    if (std::strtod(text.c_str(), nullptr) < 1000) {
        return text;
    }
    const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    constexpr int kLastUnit = 3;
    double value = bytes / 1024;
    for (int unit = 0;; ++unit) {
        // Rounded as printed: a value that prints as 1000.0 or more takes the next unit.
        text = Format("%.1f %s", value, units[unit]);
        if (unit == kLastUnit || std::strtod(text.c_str(), nullptr) < 1000) {
            return text;
        }
        value /= 1024;
    }
}

std::string FormatDuration(double seconds)
{
    if (!(seconds > 0)) {
        seconds = 0;
    }
    auto total = static_cast<long long>(seconds + 0.5);
    if (total >= 3600) {
        return Format("%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    }
    return Format("%lld:%02lld", total / 60, total % 60);
}

void RateMeter::Add(double seconds, std::uint32_t count)
{
    if (!samples_.empty() && count < samples_.back().second) {
        samples_.clear();
    }
    samples_.emplace_back(seconds, count);
    // The oldest sample kept is the newest one at least a window old.
    while (samples_.size() > 2 && seconds - samples_[1].first >= kWindowSeconds) {
        samples_.pop_front();
    }
}

double RateMeter::Rate() const
{
    if (samples_.size() < 2) {
        return 0;
    }
    double span = samples_.back().first - samples_.front().first;
    if (span < kMinSpanSeconds) {
        return 0;
    }
    return (samples_.back().second - samples_.front().second) / span;
}

std::string RenderBar(std::string_view labelText, std::size_t labelWidth, const BarState& state,
                      int columns)
{
    std::string label(labelText.substr(0, labelWidth));
    label.resize(labelWidth, ' ');
    if (!state.responseBegun) {
        return Clip(label + "  waiting for the response  " + FormatDuration(state.elapsed),
                    columns);
    }

    // A length that the library held to the signed 32-bit range says only "2 GiB or more".
    bool known = state.announced > 0 && state.announced != INT32_MAX;
    std::string figures;
    double fraction = 0;
    if (known) {
        fraction = std::min(1.0, static_cast<double>(state.received) / state.announced);
        figures = Format("%3d%%  %s / %s", static_cast<int>(fraction * 100),
                         FormatSize(state.received).c_str(), FormatSize(state.announced).c_str());
        if (state.rate > 0) {
            figures += "  " + FormatSize(state.rate) + "/s";
            if (state.received < static_cast<std::uint32_t>(state.announced)) {
                figures +=
                    "  ETA " + FormatDuration((state.announced - state.received) / state.rate);
            }
        }
    } else if (state.received == 0) {
        // The progress call that ends the header block comes before the block is read, so a body
        // that stalls at once, and a chunked one, leave nothing to tell yet.
        figures = "response begun, waiting for figures  " + FormatDuration(state.elapsed);
    } else {
        // Still 0 may also be a header block that comes in pieces: the length may yet be told.
        figures = FormatSize(state.received) + ", length unknown";
        if (state.rate > 0) {
            figures += "  " + FormatSize(state.rate) + "/s";
        }
        figures += "  " + FormatDuration(state.elapsed);
    }

    // The bar's width depends on the terminal only, so that it keeps still as figures change.
    int barWidth = std::min(columns - static_cast<int>(labelWidth) - kFiguresWidth, kMaxBarWidth);
    if (barWidth < kMinBarWidth) {
        return Clip(label + "  " + figures, columns);
    }
    std::string bar(static_cast<std::size_t>(barWidth), ' ');
    if (known) {
        auto filled = static_cast<std::size_t>(fraction * barWidth);
        std::fill(bar.begin(), bar.begin() + static_cast<std::ptrdiff_t>(filled), '=');
        if (filled < bar.size()) {
            bar[filled] = '>';
        }
    } else {
        // No length to measure against: a marker going to and fro shows that the transfer lives.
        int span = barWidth - 3;
        auto step = static_cast<int>(state.elapsed * 10) % (2 * span);
        bar.replace(static_cast<std::size_t>(step < span ? step : 2 * span - step), 3, "<=>");
    }
    return Clip(label + " [" + bar + "] " + figures, columns);
}

}  // namespace bgfetch::tool

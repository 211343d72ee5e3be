#include "progress.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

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

void BodyCounter::Add(std::int32_t announced, std::uint32_t receivedSoFar)
{
    if (receivedSoFar < last_) {
        started_ = false;
        fromLength_ = false;
    }
    last_ = receivedSoFar;
    if (announced > 0 && !fromLength_) {
        // A header block of several receives may have started the count early: it starts again.
        start_ = receivedSoFar;
        started_ = true;
        fromLength_ = true;
    } else if (!started_ && receivedSoFar > 0) {
        start_ = receivedSoFar;
        started_ = true;
    }
}

namespace {

// One figure of a bar: its text, the widest it can be, and when it is left out for want of room
// (0: never; the highest first).
struct Figure {
    std::string text;
    int width;
    int dropRank;
};

constexpr int kGap = 2;  // the blanks between figures, and between the label and the figures

int WidthOf(const std::vector<Figure>& figures)
{
    int width = 0;
    for (const Figure& figure : figures) {
        width += figure.width + (width > 0 ? kGap : 0);
    }
    return width;
}

std::string Join(const std::vector<Figure>& figures)
{
    std::string text;
    for (const Figure& figure : figures) {
        text += (text.empty() ? "" : "  ") + figure.text;
    }
    return text;
}

// "stalled 5 s", "stalled 1:05".
std::string Stalled(double seconds)
{
    return seconds < 59.5 ? Format("stalled %d s", static_cast<int>(seconds))
                          : "stalled " + FormatDuration(seconds);
}

// The widest times the figures show: the time so far up to "99:59:59" (a longer one is cut with
// the line), the time left up to "ETA 9:59:59" (beyond, it says nothing useful and is left out).
constexpr int kElapsedWidth = 8;
constexpr int kEtaWidth = 11;
constexpr double kLongestEta = 35999.0;

}  // namespace

std::string RenderBar(std::string_view labelText, std::size_t labelWidth, const BarState& state,
                      int columns)
{
    // A length that the library held to the signed 32-bit range says only "2 GiB or more".
    const bool known = state.announced > 0 && state.announced != INT32_MAX;
    const bool stalled = state.sinceLastByte >= kStallSeconds;
    std::vector<Figure> figures;
    double fraction = 0;
    if (!state.responseBegun) {
        figures = {{"waiting for the response", 24, 0},
                   {FormatDuration(state.elapsed), kElapsedWidth, 1}};
    } else if (known) {
        fraction = std::min(1.0, static_cast<double>(state.received) / state.announced);
        figures.push_back({Format("%3d%%  %s / %s", static_cast<int>(fraction * 100),
                                  FormatSize(state.received).c_str(),
                                  FormatSize(state.announced).c_str()),
                           27, 0});
        if (stalled) {
            figures.push_back({Stalled(state.sinceLastByte), 15, 1});
        } else if (state.rate > 0) {
            figures.push_back({FormatSize(state.rate) + "/s", 11, 2});
            const double eta = (state.announced - static_cast<double>(state.received)) / state.rate;
            if (eta > 0 && eta <= kLongestEta) {
                figures.push_back({"ETA " + FormatDuration(eta), kEtaWidth, 3});
            }
        }
    } else if (state.received == 0) {
        // The progress call that ends the header block comes before the block is read, so a body
        // that stalls at once, and a chunked one, leave nothing to tell yet.
        figures = {{"response begun, waiting for figures", 35, 0},
                   {FormatDuration(state.elapsed), kElapsedWidth, 1}};
    } else {
        // Still 0 may also be a header block that comes in pieces: the length may yet be told.
        figures.push_back({FormatSize(state.received) + ", length unknown", 25, 0});
        if (stalled) {
            figures.push_back({Stalled(state.sinceLastByte), 15, 2});
        } else if (state.rate > 0) {
            figures.push_back({FormatSize(state.rate) + "/s", 11, 2});
        }
        figures.push_back({FormatDuration(state.elapsed), kElapsedWidth, 1});
    }

    // The bar's width depends on the terminal only, so that it keeps still as figures change.
    const int barWidth =
        std::min(columns - static_cast<int>(labelWidth) - kFiguresWidth, kMaxBarWidth);
    if (state.responseBegun && barWidth >= kMinBarWidth) {
        std::string label(labelText.substr(0, labelWidth));
        label.resize(labelWidth, ' ');
        std::string bar(static_cast<std::size_t>(barWidth), ' ');
        if (known) {
            auto filled = static_cast<std::size_t>(fraction * barWidth);
            std::fill(bar.begin(), bar.begin() + static_cast<std::ptrdiff_t>(filled), '=');
            if (filled < bar.size()) {
                bar[filled] = '>';
            }
        } else {
            // No length to measure against: a marker going to and fro shows that the transfer
            // lives.
            int span = barWidth - 3;
            auto step = static_cast<int>(state.elapsed * 10) % (2 * span);
            bar.replace(static_cast<std::size_t>(step < span ? step : 2 * span - step), 3, "<=>");
        }
        return Clip(label + " [" + bar + "] " + Join(figures), columns);
    }

    // No bar: the label keeps its width while the figures at their widest leave room for it, is
    // cut down to kMinLabelWidth before a figure is left out, and is cut further only once no
    // figure is left to leave out. The room depends on the widths, never on the figures' text,
    // so that the figures keep their place as they change.
    const int minLabel = std::min(static_cast<int>(labelWidth), kMinLabelWidth);
    for (;;) {
        auto last = std::max_element(figures.begin(), figures.end(),
                                     [](const Figure& a, const Figure& b) {
                                         return a.dropRank < b.dropRank;
                                     });
        if (columns - kGap - WidthOf(figures) >= minLabel || last->dropRank == 0) {
            break;
        }
        figures.erase(last);
    }
    const int room = std::min(columns - kGap - WidthOf(figures), static_cast<int>(labelWidth));
    if (room < 4) {  // no label says anything in fewer
        return Clip(Join(figures), columns);
    }
    std::string label(labelText.substr(0, static_cast<std::size_t>(room)));
    label.resize(static_cast<std::size_t>(room), ' ');
    return Clip(label + "  " + Join(figures), columns);
}

std::string DescribeBrokenBody(std::uint64_t received, std::int64_t length)
{
    const auto bytes = static_cast<unsigned long long>(received);
    if (length >= 0) {
        const auto whole = static_cast<unsigned long long>(length);
        return Format("received %llu of %llu bytes, %llu missing", bytes, whole,
                      whole > bytes ? whole - bytes : 0ULL);
    }
    if (received == 0) {
        return {};
    }
    return Format("received %llu bytes of an unknown length", bytes);
}

}  // namespace bgfetch::tool

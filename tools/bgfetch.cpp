// bgfetch: downloads every URL given at once, each on a handle of its own, and saves the bodies.
// Built against the public header and the shared library only, as any host is.
//
//   bgfetch [-o FILE] [-q] URL...
//
// One URL without -o goes to standard output; several go to files named after each URL's last
// path segment. Standard error shows a progress bar per transfer when it is a terminal, and one
// end line per transfer (-q: only the lines of what went wrong). Exit status: 0 when every body
// was delivered and written, 1 otherwise, 2 for a usage error, 130 after Ctrl-C.
#include "bgfetch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "terminal.h"

namespace bgfetch::tool {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRedrawMs = 100;    // the bars' refresh, and the loop's longest sleep
constexpr double kRateWindowSeconds = 3.0;  // the rate shown is that of the last few seconds
constexpr std::size_t kMaxLabel = 24;
constexpr std::size_t kMaxBars = 20;  // more would scroll, and the cursor could not go back up
constexpr int kMinBarWidth = 10;
constexpr int kMaxBarWidth = 40;
// The longest figures, "100%  999.9 MiB / 999.9 MiB  999.9 MiB/s  ETA 1:23:45", and the bar's
// brackets with a blank on either side.
constexpr int kFiguresWidth = 57;

constexpr int kExitDelivered = 0;
constexpr int kExitNotDelivered = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;  // as a shell reports a process ended by SIGINT

const char kUsage[] = "usage: bgfetch [-o FILE] [-q] URL...\n";
const char kHelp[] =
    "Downloads each URL over HTTP/1.1, all at once, each on a handle of its own.\n"
    "\n"
    "  -o FILE  write the body to FILE (one URL only)\n"
    "  -q       print nothing but what went wrong\n"
    "\n"
    "One URL without -o is written to standard output; several URLs are written to files\n"
    "named after each URL's last path segment, in the current directory. A URL without a\n"
    "scheme gets http://. Only a final status of 200 delivers a body.\n"
    "Exit status: 0 every body delivered, 1 otherwise, 2 usage, 130 after Ctrl-C.\n";

std::string Format(const char* format, ...)
{
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < 0) {
        return {};
    }
    return std::string(text, std::min(static_cast<std::size_t>(length), sizeof text - 1));
}

// "512 B", "12.3 KiB", "999.9 MiB", "1.2 GiB": at most five figures.
std::string Size(double bytes)
{
    if (bytes < 1000) {
        return Format("%.0f B", bytes);
    }
    const char* const units[] = {"KiB", "MiB", "GiB"};
    int unit = 0;
    bytes /= 1024;
    while (bytes >= 1000 && unit < 2) {
        bytes /= 1024;
        ++unit;
    }
    return Format("%.1f %s", bytes, units[unit]);
}

// "0:07", "12:34", "1:02:03".
std::string Duration(double seconds)
{
    auto total = static_cast<long long>(seconds + 0.5);
    if (total >= 3600) {
        return Format("%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    }
    return Format("%lld:%02lld", total / 60, total % 60);
}

// The name a body is saved under when several URLs are given: the last segment of the path,
// without query or fragment; "index.html" when there is none. Characters that no file system
// takes in a name become '_'.
std::string NameFromUrl(const std::string& url)
{
    std::string rest = url;
    std::size_t authority = rest.find("//");
    if (authority != std::string::npos) {
        rest.erase(0, authority + 2);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::size_t path = rest.find('/');
    std::string name = path == std::string::npos ? "" : rest.substr(rest.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..") {
        return "index.html";
    }
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\\:*\"<>|", c) != nullptr) {
            c = '_';
        }
    }
    return name;
}

double Seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// One transfer: the listener that the library calls on the worker thread, and what the main
// thread keeps of it. The listener's fields that both threads touch are atomics; the results of
// OnComplete are published by `completed_`.
class Transfer final : public HttpListener {
public:
    Transfer(std::string url, std::string target, std::string label)
        : url_(std::move(url)), target_(std::move(target)), label_(std::move(label))
    {
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() { Close(); }

    // Worker thread. The buffer is the library's until this returns, so the body is written out
    // here. A file that could not be written whole is removed.
    void OnComplete(const char* data, uint32_t length) override
    {
        int error = 0;
        FILE* file = ToStdout() ? stdout : std::fopen(target_.c_str(), "wb");
        if (file == nullptr) {
            error = errno != 0 ? errno : EIO;
        } else {
            if (length > 0 && std::fwrite(data, 1, length, file) != length) {
                error = errno != 0 ? errno : EIO;
            }
            int closed = file == stdout ? std::fflush(file) : std::fclose(file);
            if (closed != 0 && error == 0) {
                error = errno != 0 ? errno : EIO;
            }
            if (error != 0 && file != stdout) {
                std::remove(target_.c_str());
            }
        }
        deliveredLength_ = length;
        writeError_ = error;
        completedAt_ = Clock::now();
        completed_.store(true, std::memory_order_release);
    }

    // Worker thread, after each receive.
    void OnProgress(int32_t announcedLength, uint32_t receivedSoFar) override
    {
        announced_.store(announcedLength, std::memory_order_relaxed);
        received_.store(receivedSoFar, std::memory_order_relaxed);
        heard_.store(true, std::memory_order_relaxed);
    }

    // Worker thread, last call of a transfer that Close stopped.
    void OnCancel() override { cancelled_.store(true, std::memory_order_release); }

    // Main thread from here on.
    void Start()
    {
        start_ = Clock::now();
        handle_ = HttpOpenHandle();
        thread_ = handle_ != nullptr ? HttpRequest(handle_, url_.c_str(), this) : nullptr;
    }

    // True once the worker has ended, waiting up to `timeoutMs` for it.
    bool Ended(std::uint32_t timeoutMs) const
    {
        return thread_ == nullptr || HttpWaitThread(thread_, timeoutMs) == 1;
    }

    // Stops the transfer if it still runs; afterwards no listener call comes any more.
    void Close()
    {
        if (handle_ != nullptr) {
            HttpCloseHandle(handle_);
            handle_ = nullptr;
            thread_ = nullptr;
        }
    }

    bool Delivered() const
    {
        return completed_.load(std::memory_order_acquire) && writeError_ == 0;
    }

    // The end line; empty when `quiet` and nothing went wrong. After Close only.
    std::string EndLine(bool quiet) const
    {
        if (completed_.load(std::memory_order_acquire)) {
            std::string where = ToStdout() ? "standard output" : target_;
            if (writeError_ != 0) {
                return Format("%s: delivered %s, but writing %s failed: %s", url_.c_str(),
                              Size(deliveredLength_).c_str(), where.c_str(),
                              std::strerror(writeError_));
            }
            if (quiet) {
                return {};
            }
            double seconds = std::max(Seconds(completedAt_ - start_), 1e-3);
            return Format("%s: saved %s to %s in %.1f s (%s/s)", url_.c_str(),
                          Size(deliveredLength_).c_str(), where.c_str(), seconds,
                          Size(deliveredLength_ / seconds).c_str());
        }
        if (cancelled_.load(std::memory_order_acquire)) {
            return quiet ? std::string() : url_ + ": cancelled";
        }
        return url_ + ": not delivered";
    }

    // The progress bar, at most `columns` wide, with the label padded to `labelWidth`.
    std::string BarLine(Clock::time_point now, std::size_t labelWidth, int columns)
    {
        std::string label = label_.substr(0, labelWidth);
        label.resize(labelWidth, ' ');
        if (!heard_.load(std::memory_order_relaxed)) {
            return Clip(label + "  connecting", columns);
        }
        std::int32_t announced = announced_.load(std::memory_order_relaxed);
        std::uint32_t received = received_.load(std::memory_order_relaxed);
        double rate = Rate(now, received);
        // A length the library held to the 32-bit signed range says only "at least 2 GiB".
        bool known = announced > 0 && announced != INT32_MAX;

        std::string figures;
        double fraction = 0;
        if (known) {
            fraction = std::min(1.0, static_cast<double>(received) / announced);
            figures = Format("%3d%%  %s / %s", static_cast<int>(fraction * 100),
                             Size(received).c_str(), Size(announced).c_str());
        } else {
            figures = Size(received) + ", length not announced";
        }
        if (rate > 0) {
            figures += "  " + Size(rate) + "/s";
            if (known && received < static_cast<std::uint32_t>(announced)) {
                figures += "  ETA " + Duration((announced - received) / rate);
            }
        }

        // The bar's width depends on the terminal only, so that it keeps still as figures change.
        int barWidth =
            std::min(columns - static_cast<int>(labelWidth) - kFiguresWidth, kMaxBarWidth);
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
            // No length to measure against: a marker going to and fro shows that bytes come.
            int span = barWidth - 3;
            auto step = static_cast<int>(Seconds(now - start_) * 10) % (2 * span);
            bar.replace(static_cast<std::size_t>(step < span ? step : 2 * span - step), 3, "<=>");
        }
        return Clip(label + " [" + bar + "] " + figures, columns);
    }

    const std::string& Label() const { return label_; }

private:
    bool ToStdout() const { return target_.empty(); }

    static std::string Clip(std::string line, int columns)
    {
        if (line.size() > static_cast<std::size_t>(columns)) {
            line.resize(static_cast<std::size_t>(columns));
        }
        return line;
    }

    // Bytes per second over the last kRateWindowSeconds; 0 until it can be told.
    double Rate(Clock::time_point now, std::uint32_t received)
    {
        if (!samples_.empty() && received < samples_.back().second) {
            samples_.clear();  // a redirect: a new response is counted from 0
        }
        samples_.emplace_back(now, received);
        while (samples_.size() > 2 && Seconds(now - samples_[1].first) > kRateWindowSeconds) {
            samples_.pop_front();
        }
        double span = Seconds(now - samples_.front().first);
        return span < 0.25 ? 0 : (received - samples_.front().second) / span;
    }

    const std::string url_;
    const std::string target_;  // empty for standard output
    const std::string label_;

    std::atomic<std::int32_t> announced_{0};
    std::atomic<std::uint32_t> received_{0};
    std::atomic<bool> heard_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> completed_{false};
    std::uint32_t deliveredLength_ = 0;  // published by completed_
    int writeError_ = 0;                 // published by completed_
    Clock::time_point completedAt_{};    // published by completed_

    HttpHandle* handle_ = nullptr;
    void* thread_ = nullptr;
    Clock::time_point start_{};
    std::deque<std::pair<Clock::time_point, std::uint32_t>> samples_;
};

// Standard error: the bars of the running transfers at the bottom, redrawn in place, and the
// end lines above them. Without bars, only the lines.
class Display {
public:
    explicit Display(bool bars) : bars_(bars) {}

    void Line(const std::string& text)
    {
        std::string out;
        Erase(&out);
        out += text;
        out += '\n';
        Write(out);
    }

    void Bars(const std::vector<std::string>& lines)
    {
        if (!bars_) {
            return;
        }
        std::string out;
        Erase(&out);
        for (const std::string& line : lines) {
            out += line;
            out += '\n';
        }
        drawn_ = lines.size();
        Write(out);
    }

    bool ShowsBars() const { return bars_; }

private:
    // Moves back over the bars drawn last and clears them.
    void Erase(std::string* out)
    {
        if (drawn_ > 0) {
            *out += Format("\r\x1b[%uA\x1b[J", static_cast<unsigned>(drawn_));
            drawn_ = 0;
        }
    }

    static void Write(const std::string& out)
    {
        std::fwrite(out.data(), 1, out.size(), stderr);
        std::fflush(stderr);
    }

    const bool bars_;
    std::size_t drawn_ = 0;
};

struct Options {
    std::string output;
    bool quiet = false;
    std::vector<std::string> urls;
};

// False with `*exitStatus` set when the program ends here (help, or a usage error).
bool ParseOptions(int argc, char** argv, Options* options, int* exitStatus)
{
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (optionsEnd || argument.size() < 2 || argument[0] != '-') {
            options->urls.push_back(argument);
        } else if (argument == "--") {
            optionsEnd = true;
        } else if (argument == "-h" || argument == "--help") {
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            *exitStatus = kExitDelivered;
            return false;
        } else if (argument == "-q") {
            options->quiet = true;
        } else if (argument.compare(0, 2, "-o") == 0) {
            if (argument.size() > 2) {
                options->output = argument.substr(2);
            } else if (i + 1 < argc) {
                options->output = argv[++i];
            } else {
                std::fprintf(stderr, "bgfetch: -o needs a file name\n%s", kUsage);
                *exitStatus = kExitUsage;
                return false;
            }
        } else {
            std::fprintf(stderr, "bgfetch: unknown option %s\n%s", argument.c_str(), kUsage);
            *exitStatus = kExitUsage;
            return false;
        }
    }
    if (options->urls.empty()) {
        std::fputs(kUsage, stderr);
        *exitStatus = kExitUsage;
        return false;
    }
    if (!options->output.empty() && options->urls.size() > 1) {
        std::fprintf(stderr, "bgfetch: -o takes one URL\n%s", kUsage);
        *exitStatus = kExitUsage;
        return false;
    }
    return true;
}

std::vector<std::unique_ptr<Transfer>> MakeTransfers(const Options& options)
{
    std::vector<std::unique_ptr<Transfer>> transfers;
    std::set<std::string> taken;
    for (const std::string& url : options.urls) {
        std::string name = NameFromUrl(url);
        std::string target;
        if (options.urls.size() == 1) {
            target = options.output;  // empty: standard output
        } else {
            // Two URLs ending alike: the later ones get "name.1", "name.2", ...
            target = name;
            for (int n = 1; taken.count(target) != 0; ++n) {
                target = name + "." + std::to_string(n);
            }
            taken.insert(target);
            name = target;
        }
        transfers.push_back(std::make_unique<Transfer>(url, target, name));
    }
    return transfers;
}

int Run(const Options& options)
{
    std::vector<std::unique_ptr<Transfer>> transfers = MakeTransfers(options);
    if (options.urls.size() == 1 && options.output.empty()) {
        SetStdoutBinary();
    }
    Display display(!options.quiet && StderrIsTerminal());
    std::size_t labelWidth = 0;
    for (const auto& transfer : transfers) {
        labelWidth = std::max(labelWidth, std::min(transfer->Label().size(), kMaxLabel));
    }

    WatchInterrupt();
    BeginStartingThreads();
    for (auto& transfer : transfers) {
        transfer->Start();
    }
    EndStartingThreads();

    bool delivered = true;
    auto finish = [&](Transfer* transfer) {
        transfer->Close();
        delivered = delivered && transfer->Delivered();
        std::string line = transfer->EndLine(options.quiet);
        if (!line.empty()) {
            display.Line(line);
        }
    };

    std::vector<Transfer*> running;
    for (auto& transfer : transfers) {
        running.push_back(transfer.get());
    }
    while (!running.empty() && !Interrupted()) {
        // Sleeping on one worker lets its end wake the loop at once; the others are looked at
        // without waiting.
        running.front()->Ended(kRedrawMs);
        auto ended = std::stable_partition(running.begin(), running.end(),
                                           [](Transfer* transfer) { return !transfer->Ended(0); });
        std::for_each(ended, running.end(), finish);
        running.erase(ended, running.end());
        if (display.ShowsBars()) {
            std::vector<std::string> bars;
            Clock::time_point now = Clock::now();
            int columns = std::max(TerminalColumns() - 1, 20);  // the last column would wrap
            for (Transfer* transfer : running) {
                if (bars.size() == kMaxBars) {
                    bars.push_back(Format("+ %u more", unsigned(running.size() - kMaxBars)));
                    break;
                }
                bars.push_back(transfer->BarLine(now, labelWidth, columns));
            }
            display.Bars(bars);
        }
    }
    if (running.empty() && !Interrupted()) {
        return delivered ? kExitDelivered : kExitNotDelivered;
    }

    // Ctrl-C: every handle still open is closed, which stops its transfer at once.
    std::for_each(running.begin(), running.end(), finish);
    display.Bars({});
    if (!options.quiet) {
        display.Line("bgfetch: interrupted");
    }
    return kExitInterrupted;
}

}  // namespace
}  // namespace bgfetch::tool

int main(int argc, char** argv)
{
    bgfetch::tool::Options options;
    int exitStatus = 0;
    if (!bgfetch::tool::ParseOptions(argc, argv, &options, &exitStatus)) {
        return exitStatus;
    }
    return bgfetch::tool::Run(options);
}

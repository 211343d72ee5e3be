// bgfetch: downloads every URL given at once, each on a handle of its own, and saves the bodies.
// Built against the public header and the shared library only, as any host is.
//
//   bgfetch [-o FILE | -O] [-q] [-v] [--tries N] [--no-http-keep-alive] URL...
//
// options.cpp reads the command line, transfer.cpp holds the listener and writes the bodies,
// progress.cpp draws the bars; this file runs the transfers and owns standard error.
#include "bgfetch.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "file_system.h"
#include "options.h"
#include "progress.h"
#include "terminal.h"
#include "transfer.h"

namespace bgfetch::tool {
namespace {

constexpr std::uint32_t kRedrawMs = 100;  // the bars' refresh, and the loop's longest sleep
constexpr std::size_t kMaxLabel = 24;
constexpr std::int32_t kKeepSeconds = 60;  // how long a connection waits for the next URL
constexpr std::size_t kMaxBars = 20;  // more would scroll, and the cursor could not go back up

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

std::vector<std::unique_ptr<Transfer>> MakeTransfers(const Options& options, bool refuseBinary)
{
    std::vector<std::unique_ptr<Transfer>> transfers;
    std::set<std::string> taken;
    for (std::size_t i = 0; i < options.urls.size(); ++i) {
        const std::string& url = options.urls[i];
        Output output;
        std::string label = NameFromUrl(url);
        if (options.urls.size() > 1 || options.remoteName) {
            // Never over an existing file, nor over another transfer's: "name.1", "name.2", ...
            output.kind = Output::Kind::NewFile;
            output.path = label;
            output.firstIndex = FirstFreeIndex(label, taken);
            label = NumberedName(label, output.firstIndex);
            taken.insert(label);
        } else if (!options.output.empty() && options.output != "-") {
            output.kind = Output::Kind::File;
            output.path = options.output;
            label = options.output;
        }
        bool binary = refuseBinary && output.kind == Output::Kind::StandardOutput;
        transfers.push_back(
            std::make_unique<Transfer>(ShownUrl(url, options.requestUrls[i]),
                                       options.requestUrls[i], output, label, binary));
    }
    return transfers;
}

// True when the environment sends the library's trace to standard error, as -v does.
bool TraceOnStderr()
{
    const char* trace = std::getenv("BGFETCH_TRACE");
    return trace != nullptr && (std::strcmp(trace, "stderr") == 0 || std::strcmp(trace, "1") == 0);
}

int StopStatus(Stop stop)
{
    switch (stop) {
        case Stop::Terminate:
            return kExitTerminated;
        case Stop::HangUp:
            return kExitHungUp;
        default:
            return kExitInterrupted;
    }
}

const char* StopWords(Stop stop)
{
    switch (stop) {
        case Stop::Terminate:
            return "bgfetch: terminated";
        case Stop::HangUp:
            return "bgfetch: hung up";
        default:
            return "bgfetch: interrupted";
    }
}

int Run(const Options& options)
{
    const bool toStdout = options.ToStandardOutput();
    bool stdoutTerminal = toStdout && StdoutIsTerminal();
    if (toStdout) {
        SetStdoutBinary();
    }
    FailWritesBeyondFileSizeLimit();
    if (options.verbose) {
        // Read by the library at the first HttpOpenHandle, which is still to come.
        SetEnvironment("BGFETCH_TRACE", "stderr");
    }
    // Before any temporary file is made: a stop from here on removes them.
    WatchStops();
    // "-o -" asks for the terminal; without it a binary body is not written there, as curl does.
    std::vector<std::unique_ptr<Transfer>> transfers =
        MakeTransfers(options, stdoutTerminal && options.output.empty());
    // Every file is opened before any request starts: a path that cannot be written is told at
    // once, not after its download.
    bool opened = true;
    for (const auto& transfer : transfers) {
        if (int error = transfer->OpenDestination(); error != 0) {
            std::fprintf(stderr, "bgfetch: cannot write %s: %s\n",
                         transfer->DestinationName().c_str(), std::strerror(error));
            opened = false;
        }
    }
    if (!opened) {
        return kExitFile;  // the transfers' destinations remove what they made
    }
    if (Stopped() != Stop::None) {
        return StopStatus(Stopped());
    }
    // A body going to the terminal would run through the bars.
    // The trace's lines would run through the bars too.
    Display display(!options.quiet && !options.verbose && !TraceOnStderr() && !stdoutTerminal &&
                    StderrIsTerminal());
    std::size_t labelWidth = 0;
    for (const auto& transfer : transfers) {
        labelWidth = std::max(labelWidth, std::min(transfer->Label().size(), kMaxLabel));
    }

    // With kept connections the URLs of one origin go one after another, each taking the
    // connection that the one before left (as wget does), and those of different origins at
    // once; without, every URL at once on a connection of its own. Set either way, so that
    // BGFETCH_KEEP_CONNECTIONS is not read.
    HttpSetOption(BGFETCH_OPTION_KEEP_CONNECTIONS, options.keepAlive ? kKeepSeconds : 0);
    // A broken download goes on from where it broke, as wget's do.
    HttpSetOption(BGFETCH_OPTION_RESUME, options.tries - 1);
    std::vector<Transfer*> running;
    std::vector<Transfer*> waiting;  // for an earlier transfer of their origin to end
    auto startable = [&](const Transfer* transfer) {
        return !options.keepAlive ||
               std::none_of(running.begin(), running.end(), [&](const Transfer* other) {
                   return OriginOf(other->RequestUrl()) == OriginOf(transfer->RequestUrl());
               });
    };
    BeginStartingThreads();
    for (auto& transfer : transfers) {
        if (startable(transfer.get())) {
            transfer->Start();
            running.push_back(transfer.get());
        } else {
            waiting.push_back(transfer.get());
        }
    }
    EndStartingThreads();

    auto finish = [&](Transfer* transfer) {
        transfer->Close();
        std::string line = transfer->EndLine(options.quiet);
        if (!line.empty()) {
            display.Line(line);
        }
    };

    while (!running.empty() && Stopped() == Stop::None) {
        // Sleeping on one worker lets its end wake the loop at once; the others are looked at
        // without waiting.
        running.front()->Ended(kRedrawMs);
        auto ended = std::stable_partition(running.begin(), running.end(),
                                           [](Transfer* transfer) { return !transfer->Ended(0); });
        std::for_each(ended, running.end(), finish);
        running.erase(ended, running.end());
        // The next of each origin whose transfer ended, in the order given.
        for (auto next = waiting.begin(); next != waiting.end();) {
            if (!startable(*next)) {
                ++next;
                continue;
            }
            BeginStartingThreads();
            (*next)->Start();
            EndStartingThreads();
            running.push_back(*next);
            next = waiting.erase(next);
        }
        if (display.ShowsBars()) {
            std::vector<std::string> bars;
            Clock::time_point now = Clock::now();
            int columns = std::max(TerminalColumns() - 1, 20);  // the last column would wrap
            for (Transfer* transfer : running) {
                if (bars.size() == kMaxBars) {
                    bars.push_back(Format("+ %u more", unsigned(running.size() - kMaxBars)));
                    break;
                }
                bars.push_back(
                    RenderBar(transfer->Label(), labelWidth, transfer->Bar(now), columns));
            }
            display.Bars(bars);
        }
    }
    const Stop stop = Stopped();
    if (running.empty() && stop == Stop::None) {
        // The first URL, in the order given, that was not delivered decides.
        for (const auto& transfer : transfers) {
            if (int status = transfer->ExitStatus(); status != kExitDelivered) {
                return status;
            }
        }
        return kExitDelivered;
    }

    // A stop: every handle still open is closed, which stops its transfer at once, and every
    // temporary file is removed, those of the transfers still waiting too.
    std::for_each(running.begin(), running.end(), finish);
    for (Transfer* transfer : waiting) {
        transfer->Close();
    }
    display.Bars({});
    if (!options.quiet) {
        display.Line(StopWords(stop));
    }
    return StopStatus(stop);
}

// Every URL that the library would refuse, asked of the library before any transfer starts: one
// rule for the tool and the library. The first refusal is the usage error, with the library's
// words ("not an http URL this client can take", "user information in URLs is not supported").
bool RefusedByTheLibrary(const Options& options, Command* command)
{
    for (std::size_t i = 0; i < options.requestUrls.size(); ++i) {
        char why[512];
        if (HttpCheckUrl(options.requestUrls[i].c_str(), why, sizeof why) !=
            BGFETCH_FAILURE_NONE) {
            command->error = ShownUrl(options.urls[i], options.requestUrls[i]) + ": refused: " + why;
            return true;
        }
    }
    return false;
}

}  // namespace
}  // namespace bgfetch::tool

int main(int argc, char** argv)
{
    using namespace bgfetch::tool;
    Command command = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (command.action == Action::Run && RefusedByTheLibrary(command.options, &command)) {
        command.action = Action::Usage;
    }
    switch (command.action) {
        case Action::Help:
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            return kExitDelivered;
        case Action::Version:
            std::puts("bgfetch " BGFETCH_VERSION_STRING);
            return kExitDelivered;
        case Action::Usage:
            if (!command.error.empty()) {
                std::fprintf(stderr, "bgfetch: %s\n", command.error.c_str());
            }
            std::fputs(kUsage, stderr);
            return kExitUsage;
        case Action::Run:
            break;
    }
    return Run(command.options);
}

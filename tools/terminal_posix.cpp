#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "terminal.h"

namespace bgfetch::tool {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t stopSignal = 0;  // the first of them that came

void OnStop(int signal)
{
    if (stopSignal == 0) {
        stopSignal = signal;
    }
    // The lines that tell of the stop must not end the process half-way through removing its
    // files when their reader is gone (a closed terminal, a pipe's end that went first).
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

void MaskStops(int how)
{
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : kStopSignals) {
        sigaddset(&stops, signal);
    }
    pthread_sigmask(how, &stops, nullptr);
}

}  // namespace

bool StderrIsTerminal()
{
    const char* term = std::getenv("TERM");
    return isatty(STDERR_FILENO) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

bool StdoutIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

int TerminalColumns()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

void SetStdoutBinary() {}

void WatchStops()
{
    for (int signal : kStopSignals) {
        struct sigaction action {};
        // A process started with the signal ignored (in the background by a shell, under nohup)
        // keeps it ignored.
        if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
            continue;
        }
        action.sa_handler = OnStop;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;  // the second of a kind takes the default way out
        sigaction(signal, &action, nullptr);
    }
}

Stop Stopped()
{
    switch (stopSignal) {
        case SIGINT:
            return Stop::Interrupt;
        case SIGTERM:
            return Stop::Terminate;
        case SIGHUP:
            return Stop::HangUp;
        default:
            return Stop::None;
    }
}

// New threads inherit the signal mask of the thread that starts them.
void BeginStartingThreads()
{
    MaskStops(SIG_BLOCK);
}

void EndStartingThreads()
{
    MaskStops(SIG_UNBLOCK);
}

void SetEnvironment(const char* name, const char* value)
{
    ::setenv(name, value, 1);
}

}  // namespace bgfetch::tool

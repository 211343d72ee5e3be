#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "terminal.h"

namespace bgfetch::tool {
namespace {

volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int)
{
    interrupted = 1;
}

void MaskInterrupt(int how)
{
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(how, &interrupt, nullptr);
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

void WatchInterrupt()
{
    struct sigaction action {};
    // A process started with SIGINT ignored (in the background by a shell) keeps it ignored.
    if (sigaction(SIGINT, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
        return;
    }
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;  // the second Ctrl-C takes the default way out
    sigaction(SIGINT, &action, nullptr);
}

bool Interrupted()
{
    return interrupted != 0;
}

// New threads inherit the signal mask of the thread that starts them.
void BeginStartingThreads()
{
    MaskInterrupt(SIG_BLOCK);
}

void EndStartingThreads()
{
    MaskInterrupt(SIG_UNBLOCK);
}

void SetEnvironment(const char* name, const char* value)
{
    ::setenv(name, value, 1);
}

}  // namespace bgfetch::tool

#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <cstdlib>

#include "terminal.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace bgfetch::tool {
namespace {

volatile LONG stop = static_cast<LONG>(Stop::None);  // the first stop asked for
volatile LONG interrupts = 0;

// Runs on a thread that the system starts for the event. TRUE keeps the process alive; the
// second Ctrl-C or Ctrl-Break falls through to the default handler, which ends it.
BOOL WINAPI OnConsoleEvent(DWORD event)
{
    const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    const bool close = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
                       event == CTRL_SHUTDOWN_EVENT;
    if (!interrupt && !close) {
        return FALSE;
    }
    InterlockedCompareExchange(&stop, static_cast<LONG>(interrupt ? Stop::Interrupt : Stop::HangUp),
                               static_cast<LONG>(Stop::None));
    if (interrupt) {
        return InterlockedIncrement(&interrupts) == 1 ? TRUE : FALSE;
    }
    // The process ends as soon as this returns: it waits here while the main thread closes the
    // handles and removes the files, and ends the process (this thread too) as it returns from
    // main. The system ends it anyway after a few seconds.
    Sleep(INFINITE);
    return TRUE;
}

}  // namespace

bool StderrIsTerminal()
{
    if (!_isatty(_fileno(stderr))) {
        return false;
    }
    // A console takes the cursor sequences only with virtual terminal processing on.
    HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(console, &mode)) {
        return true;  // a terminal that is not a console (under wine, a Unix terminal)
    }
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool StdoutIsTerminal()
{
    // _isatty is true for NUL too: only a console counts.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

int TerminalColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) {
            return columns;
        }
    }
    return 80;
}

void SetStdoutBinary()
{
    _setmode(_fileno(stdout), _O_BINARY);
}

void WatchStops()
{
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

Stop Stopped()
{
    return static_cast<Stop>(InterlockedCompareExchange(&stop, 0, 0));
}

// Ctrl-C reaches a process on a thread of its own; workers are never interrupted by it.
void BeginStartingThreads() {}
void EndStartingThreads() {}

void SetEnvironment(const char* name, const char* value)
{
    ::_putenv_s(name, value);
}

}  // namespace bgfetch::tool

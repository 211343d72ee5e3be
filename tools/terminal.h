// What the command-line host needs from the terminal and the process, one implementation file per
// system (terminal_posix.cpp, terminal_win32.cpp).
#pragma once

namespace bgfetch::tool {

// True when standard error is a terminal that takes the cursor sequences of the progress bars.
bool StderrIsTerminal();
// True when standard output is a terminal (or a console).
bool StdoutIsTerminal();
// Width of standard error's terminal in columns; 80 when it cannot be told.
int TerminalColumns();
// Standard output carries bodies byte for byte (no newline translation).
void SetStdoutBinary();
// Sets an environment variable of the process, as the library's getenv sees it.
void SetEnvironment(const char* name, const char* value);

// What asked the tool to stop.
enum class Stop {
    None,
    Interrupt,  // SIGINT; on Windows Ctrl-C or Ctrl-Break
    Terminate,  // SIGTERM
    HangUp,     // SIGHUP; on Windows the console closed, the user logs off or the system shuts down
};

// From now on the first SIGINT, SIGTERM or SIGHUP (on Windows the console's events) only raises
// the flag that Stopped() reads; a second of the same ends the process as usual, for a stop that
// hangs (a name look-up cannot be woken). A signal that the process was started ignoring (nohup,
// a shell's background job) stays ignored. On Windows the console's close waits for the process
// to end by itself, for as long as the system lets it (a few seconds).
void WatchStops();
// The first stop asked for, or Stop::None.
Stop Stopped();

// Keeps the stops away from threads that the calling thread starts until EndStartingThreads, so that
// it reaches the main loop and never interrupts a worker's network wait.
void BeginStartingThreads();
void EndStartingThreads();

}  // namespace bgfetch::tool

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

// From now on the first Ctrl-C only raises the flag that Interrupted() reads; a second one ends
// the process as usual, for a stop that hangs (a name look-up cannot be woken).
void WatchInterrupt();
bool Interrupted();

// Keeps Ctrl-C away from threads that the calling thread starts until EndStartingThreads, so that
// it reaches the main loop and never interrupts a worker's network wait.
void BeginStartingThreads();
void EndStartingThreads();

}  // namespace bgfetch::tool

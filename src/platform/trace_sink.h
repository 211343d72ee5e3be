// Where the trace's lines go: standard error, the debugger's output on Windows, or a file.
#pragma once

#include <cstddef>

namespace bgfetch::platform {

// Chooses the sink from the setting's value, once: "stderr" or "1" is standard error; on Windows
// "debug" is the debugger's output (OutputDebugStringA); anything else names a file, opened to
// append to and kept open, made readable by its owner only when it is new (its lines hold URLs
// with their queries). Never waits: a FIFO without a reader, or on Windows anything but a disk
// file (a named pipe, a device), is not taken. False when the file is not taken: nothing is
// traced then.
bool OpenTraceSink(const char* setting);
// Writes one whole line, its end included and a NUL after it, in one call, so lines of several
// threads never mix. Never waits for a reader: a sink that cannot take the line at once (a FIFO
// whose reader is behind, or gone) is given up for good, and this and every later call answer
// false.
bool WriteTraceSink(const char* line, std::size_t size);

}  // namespace bgfetch::platform

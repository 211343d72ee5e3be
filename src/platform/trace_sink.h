// Where the trace's lines go: standard error, the debugger's output on Windows, or a file.
#pragma once

#include <cstddef>

namespace bgfetch::platform {

// Chooses the sink from the setting's value, once: "stderr" or "1" is standard error; on Windows
// "debug" is the debugger's output (OutputDebugStringA); anything else names a file, opened to
// append to and kept open. False when that file cannot be opened: nothing is traced then.
bool OpenTraceSink(const char* setting);
// Writes one whole line, its end included, in one call, so lines of several threads never mix.
void WriteTraceSink(const char* line, std::size_t size);

}  // namespace bgfetch::platform

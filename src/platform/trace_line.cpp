/*
 * Formats a message in a stack buffer and lends it to the trace's Line; the view dies when
 * TraceLine returns.
 */
#include "platform/trace_line.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace bgfetch::platform {

void TraceLine(Trace* trace, const char* format, ...)
{
    if (trace == nullptr) {
        return;
    }
    char line[kMaxTraceLine];
    va_list arguments;
    va_start(arguments, format);
    const int size = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (size < 0) {
        return;
    }
    std::size_t length = static_cast<std::size_t>(size);
    // vsnprintf returns the uncut length: at 1024 the NUL has already cost one character, so 1023
    // are kept, dots included.
    if (length >= sizeof line) {
        // Cut: the end says so.
        length = sizeof line - 1;
        std::memcpy(line + length - 3, "...", 3);
    }
    trace->Line(std::string_view(line, length));
}

}  // namespace bgfetch::platform

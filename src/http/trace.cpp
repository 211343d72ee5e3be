/*
 * Formats trace lines in a fixed stack buffer and hands them to a Trace; TraceLines splits a text
 * and sends each piece through TraceLine, so both limits apply.
 */
#include "http/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace bgfetch::http {

void TraceLine(Trace* trace, const char* format, ...)
{
    if (trace == nullptr) {
        return;
    }
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    const int size = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (size < 0) {
        return;
    }
    std::size_t length = static_cast<std::size_t>(size);
    // vsnprintf returns the length the whole line needed: 1023 still fits beside the terminator,
    // while 1500 is cut to 1023 bytes, the last three being dots.
    if (length >= sizeof line) {
        // Cut: the end says so.
        length = sizeof line - 1;
        std::memcpy(line + length - 3, "...", 3);
    }
    trace->Line(std::string_view(line, length));
}

void TraceLines(Trace* trace, const char* prefix, std::string_view text, std::size_t limit)
{
    if (trace == nullptr) {
        return;
    }
    const bool cut = text.size() > limit;
    if (cut) {
        text = text.substr(0, limit);
    }
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const bool last = text.empty();
        // Only an empty line at the very end is dropped; one with text after it is still traced.
        if (line.empty() && last) break;  // the blank line that ends a header block
        TraceLine(trace, "%s%.*s%s", prefix, static_cast<int>(line.size()), line.data(),
                  cut && last ? "..." : "");
    }
}

}  // namespace bgfetch::http

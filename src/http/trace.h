// Where the lines of a traced request go. The library's opt-in trace hands one to the client of
// each traced request; untraced, the client holds none and formats nothing.
#pragma once

#include <string_view>

namespace bgfetch::http {

class Trace {
public:
    // One line, without its end. Called on the request's worker thread only.
    virtual void Line(std::string_view text) = 0;

protected:
    ~Trace() = default;
};

// Formats one line (printf's rules) and hands it to `trace`, when there is one; a line beyond
// 1 KiB is cut and ends in "...". Nothing is allocated.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void TraceLine(Trace* trace, const char* format, ...);

// The lines of `text` (CR LF or LF ends), each behind `prefix`, up to `limit` bytes of text in
// all; a line cut by the limit ends in "...".
void TraceLines(Trace* trace, const char* prefix, std::string_view text, std::size_t limit);

}  // namespace bgfetch::http

// Where a layer's trace lines go: the transport's connect attempts, the client's requests and
// heads. The library's opt-in trace hands one to the client of each traced request, which passes
// it down to its transports; untraced, nobody holds one and nothing is formatted.
#pragma once

#include <cstddef>
#include <string_view>

namespace bgfetch::platform {

// The longest line a trace is handed; a longer one is cut and ends in "...".
constexpr std::size_t kMaxTraceLine = 1024;

class Trace {
public:
    // One line, without its end. Called on the request's worker thread only.
    virtual void Line(std::string_view text) = 0;

protected:
    ~Trace() = default;
};

// Formats one line (printf's rules) and hands it to `trace`, when there is one, cut at
// kMaxTraceLine. Nothing is allocated. For lines without secrets: the client traces heads and
// URLs through its own masking.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void TraceLine(Trace* trace, const char* format, ...);

}  // namespace bgfetch::platform

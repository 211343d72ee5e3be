// The opt-in trace (BGFETCH_TRACE): one line per event of every request, for a user who needs
// to know why a download failed. Off, each event site costs one load and a branch.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/trace_line.h"

namespace bgfetch::trace {

// The library's trace setting: whether lines are wanted, and progress lines too. Written once,
// by Start, before any worker of a handle opened after it; read by every event site.
extern std::atomic<bool> on;
extern std::atomic<bool> progressOn;

// Reads BGFETCH_TRACE and BGFETCH_TRACE_PROGRESS and opens the sink, the first time only.
void Start();

inline bool On()
{
    return on.load(std::memory_order_relaxed);
}

// The number of the next request, counted over all handles from 1.
std::uint32_t NextRequest();

// Writes one line: the time since the trace began, the handle, the request's number (none when
// 0), then `text`, with the user information of URLs hidden (see http::TraceText), decided on the
// whole text before the line is cut. A sink that cannot take a line at once ends the trace.
void Write(const void* handle, std::uint32_t request, std::string_view text);
// Writes `label` and then a URL as a host gave it, of any length: one without a scheme's "//"
// gets "http://" in front when it is normalised, so its user information may begin at offset 0.
void WriteUrl(const void* handle, std::uint32_t request, std::string_view label,
              std::string_view url);
// Formats a line for Write, cut at 1,200 bytes first: for short words, never a URL or a head.
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
void Printf(const void* handle, std::uint32_t request, const char* format, ...);

// The lines of one request, handed to its client.
class RequestTrace final : public platform::Trace {
public:
    void Begin(const void* handle, std::uint32_t request)
    {
        handle_ = handle;
        request_ = request;
    }
    const void* handle() const { return handle_; }
    std::uint32_t request() const { return request_; }
    void Line(std::string_view text) override { Write(handle_, request_, text); }

private:
    const void* handle_ = nullptr;
    std::uint32_t request_ = 0;
};

}  // namespace bgfetch::trace

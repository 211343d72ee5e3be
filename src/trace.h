// The opt-in trace (BGFETCH_TRACE): one line per event of every request, for a user who needs
// to know why a download failed. Off, each event site costs one load and a branch.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "http/trace.h"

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
// 0), then `text`, with cookie and credential values and the user information of URLs hidden.
void Write(const void* handle, std::uint32_t request, std::string_view text);
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
void Printf(const void* handle, std::uint32_t request, const char* format, ...);

// The lines of one request, handed to its client.
class RequestTrace final : public http::Trace {
public:
    void Begin(const void* handle, std::uint32_t request)
    {
        handle_ = handle;
        request_ = request;
    }
    std::uint32_t request() const { return request_; }
    void Line(std::string_view text) override { Write(handle_, request_, text); }

private:
    const void* handle_ = nullptr;
    std::uint32_t request_ = 0;
};

}  // namespace bgfetch::trace

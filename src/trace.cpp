#include "trace.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "http/masked_trace.h"
#include "platform/trace_sink.h"

namespace bgfetch::trace {

std::atomic<bool> on{false};
std::atomic<bool> progressOn{false};

namespace {

using Clock = std::chrono::steady_clock;

enum State { kNotStarted, kStarting, kStarted };
std::atomic<int> state{kNotStarted};
std::atomic<Clock::rep> began{0};
std::atomic<std::uint32_t> requests{0};
std::atomic_flag writing = ATOMIC_FLAG_INIT;  // whole lines, one after the other

bool Enabled(const char* value)
{
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace

void Start()
{
    int expected = kNotStarted;
    if (!state.compare_exchange_strong(expected, kStarting)) {
        // Another thread may be starting it: its setting holds once it has.
        while (state.load() != kStarted) std::this_thread::yield();
        return;
    }
    const char* setting = std::getenv("BGFETCH_TRACE");
    if (Enabled(setting) && platform::OpenTraceSink(setting)) {
        began.store(Clock::now().time_since_epoch().count());
        progressOn.store(Enabled(std::getenv("BGFETCH_TRACE_PROGRESS")));
        on.store(true);
    }
    state.store(kStarted);
}

std::uint32_t NextRequest()
{
    return requests.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

// One line: the time, the handle and the request's number, `label`, then `text` masked whole and
// cut to what the line holds.
void Emit(const void* handle, std::uint32_t request, std::string_view label, std::string_view text,
          bool urlAtStart)
{
    const Clock::duration since(Clock::now().time_since_epoch().count() - began.load());
    const double seconds = std::chrono::duration<double>(since).count();
    char line[1400];
    int head = request != 0
                   ? std::snprintf(line, sizeof line, "bgfetch %10.6f %p #%u: ", seconds, handle,
                                   static_cast<unsigned>(request))
                   : std::snprintf(line, sizeof line, "bgfetch %10.6f %p: ", seconds, handle);
    if (head < 0) return;
    // Room is kept for the line's end and a NUL after it (the debugger's sink takes C strings).
    const std::size_t start = std::min(static_cast<std::size_t>(head), sizeof line - 2);
    http::TraceText body(line + start, sizeof line - start - 2);
    body.Append(label);
    body.AppendMasked(text, urlAtStart);
    std::size_t size = start + body.size();
    line[size++] = '\n';
    line[size] = '\0';
    while (writing.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    const bool taken = platform::WriteTraceSink(line, size);
    writing.clear(std::memory_order_release);
    if (!taken) {
        // The sink gave up: no more lines are made for it.
        progressOn.store(false);
        on.store(false);
    }
}

}  // namespace

void Write(const void* handle, std::uint32_t request, std::string_view text)
{
    Emit(handle, request, std::string_view(), text, false);
}

void WriteUrl(const void* handle, std::uint32_t request, std::string_view label,
              std::string_view url)
{
    Emit(handle, request, label, url, true);
}

void Printf(const void* handle, std::uint32_t request, const char* format, ...)
{
    char text[1200];
    va_list arguments;
    va_start(arguments, format);
    const int size = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (size < 0) return;
    Write(handle, request,
          std::string_view(text, std::min(static_cast<std::size_t>(size), sizeof text - 1)));
}

}  // namespace bgfetch::trace

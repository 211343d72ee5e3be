#include "trace.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "http/ascii.h"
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

// The header fields whose values the trace never shows.
bool IsSecretField(std::string_view name)
{
    for (std::string_view secret :
         {"Set-Cookie", "Cookie", "Authorization", "Proxy-Authorization"}) {
        if (http::ascii::EqualsIgnoreCase(name, secret)) return true;
    }
    return false;
}

// `text` as the trace may show it: the value of a secret header field of a head ("< " or "> "
// lines) and the user information of a URL ("//user:password@host") become "[hidden]".
std::size_t Masked(std::string_view text, char* out, std::size_t size)
{
    std::string_view keep = text;
    std::string_view tail;
    if (text.size() > 2 && (text[0] == '<' || text[0] == '>') && text[1] == ' ') {
        const std::size_t colon = text.find(':');
        if (colon != std::string_view::npos && IsSecretField(text.substr(2, colon - 2))) {
            keep = text.substr(0, colon + 1);
            tail = " [hidden]";
        }
    }
    if (tail.empty()) {
        const std::size_t authority = text.find("://");
        if (authority != std::string_view::npos) {
            const std::size_t start = authority + 3;
            const std::size_t end = text.find_first_of("/?#@ ", start);
            if (end != std::string_view::npos && text[end] == '@') {
                const int written = std::snprintf(
                    out, size, "%.*s[hidden]%.*s", static_cast<int>(start), text.data(),
                    static_cast<int>(text.size() - end), text.data() + end);
                return written < 0 ? 0 : std::min(static_cast<std::size_t>(written), size - 1);
            }
        }
    }
    const int written = std::snprintf(out, size, "%.*s%.*s", static_cast<int>(keep.size()),
                                      keep.data(), static_cast<int>(tail.size()), tail.data());
    return written < 0 ? 0 : std::min(static_cast<std::size_t>(written), size - 1);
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

void Write(const void* handle, std::uint32_t request, std::string_view text)
{
    const Clock::duration since(Clock::now().time_since_epoch().count() - began.load());
    const double seconds = std::chrono::duration<double>(since).count();
    char line[1400];
    int head = request != 0
                   ? std::snprintf(line, sizeof line, "bgfetch %10.6f %p #%u: ", seconds, handle,
                                   static_cast<unsigned>(request))
                   : std::snprintf(line, sizeof line, "bgfetch %10.6f %p: ", seconds, handle);
    if (head < 0) return;
    std::size_t size = static_cast<std::size_t>(head);
    size += Masked(text, line + size, sizeof line - size - 1);
    line[size++] = '\n';
    line[size] = '\0';
    while (writing.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    platform::WriteTraceSink(line, size);
    writing.clear(std::memory_order_release);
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

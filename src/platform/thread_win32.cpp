#include <windows.h>

#include <new>

#include "platform/thread.h"

namespace bgfetch::platform {
namespace {

// ThreadEntry is a plain (cdecl) function; CreateThread wants a stdcall one.
struct ThreadStart {
    ThreadEntry entry;
    void* parameter;
};

DWORD WINAPI RunThread(LPVOID raw)
{
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    return start.entry(start.parameter);
}

}  // namespace

NativeThread StartThread(ThreadEntry entry, void* parameter, std::uint32_t* id)
{
    auto* start = new (std::nothrow) ThreadStart{entry, parameter};
    if (start == nullptr) {
        return nullptr;
    }
    DWORD threadId = 0;
    // Default security and stack size; the thread runs at once.
    HANDLE thread = ::CreateThread(nullptr, 0, RunThread, start, 0, &threadId);
    if (thread == nullptr) {
        delete start;
        return nullptr;
    }
    *id = threadId;
    return thread;
}

bool WaitThread(NativeThread thread, std::uint32_t timeoutMs)
{
    static_assert(kWaitForever == INFINITE);
    return ::WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
}

void CloseThread(NativeThread thread)
{
    ::CloseHandle(thread);
}

}  // namespace bgfetch::platform

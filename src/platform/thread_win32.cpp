#include <windows.h>

#include <new>

#include "platform/memory.h"
#include "platform/thread.h"

namespace bgfetch::platform {
namespace {

// ThreadEntry is a plain (cdecl) function; CreateThread wants a stdcall one.
struct ThreadStart : NoThrowNew {
    ThreadStart(ThreadEntry e, void* p) : entry(e), parameter(p) {}
    ThreadEntry entry;
    void* parameter;
};

DWORD WINAPI RunThread(LPVOID raw)
{
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    return start.entry(start.parameter);
}

static_assert(sizeof(SRWLOCK) == sizeof(void*));

PSRWLOCK AsSrwLock(void** word)
{
    return reinterpret_cast<PSRWLOCK>(word);
}

}  // namespace

NativeThread StartThread(ThreadEntry entry, void* parameter, std::atomic<NativeThread>* thread,
                         std::atomic<std::uint32_t>* id)
{
    thread->store(nullptr);
    id->store(0);
    auto* start = new (std::nothrow) ThreadStart(entry, parameter);
    if (start == nullptr) {
        return nullptr;
    }
    DWORD threadId = 0;
    // Default security and stack size: the host executable's reserve (1 MiB from Microsoft's
    // linker, 2 MiB from mingw-w64's), since the host's listener operations run on this stack too.
    // A reservation of 256 KiB was measured under wine 8, which raises any reservation below
    // 1 MiB to 1 MiB: transfers at once went from 477 to 628 in a host with a 2 MiB reserve and
    // stayed at 629 in one with 1 MiB; real Windows was not measured. Created suspended only so
    // that its handle and identifier are stored before it runs; it is resumed at once.
    HANDLE handle = ::CreateThread(nullptr, 0, RunThread, start, CREATE_SUSPENDED, &threadId);
    if (handle == nullptr) {
        delete start;
        return nullptr;
    }
    thread->store(handle);
    id->store(threadId);
    if (::ResumeThread(handle) == static_cast<DWORD>(-1)) {
        // It never ran, so `start` is still ours.
        ::TerminateThread(handle, 0);
        ::WaitForSingleObject(handle, INFINITE);
        ::CloseHandle(handle);
        delete start;
        thread->store(nullptr);
        id->store(0);
        return nullptr;
    }
    return handle;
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

void CloseOwnThread(NativeThread thread)
{
    // A thread may close its own handle; it runs on to its end all the same.
    ::CloseHandle(thread);
}

std::uint32_t CurrentThreadId()
{
    return ::GetCurrentThreadId();
}

Lock::~Lock() = default;

void Lock::Acquire()
{
    ::AcquireSRWLockExclusive(AsSrwLock(&srwLock_));
}

void Lock::Release()
{
    ::ReleaseSRWLockExclusive(AsSrwLock(&srwLock_));
}

}  // namespace bgfetch::platform

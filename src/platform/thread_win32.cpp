#include <windows.h>

#include <atomic>
#include <new>

#include "platform/memory.h"
#include "platform/thread.h"

namespace bgfetch::platform {
namespace {

// ThreadEntry is a plain (cdecl) function; CreateThread wants a stdcall one.
struct ThreadStart : NoThrowNew {
    ThreadStart(ThreadEntry e, void* p, HMODULE m) : entry(e), parameter(p), module(m) {}
    ThreadEntry entry;
    void* parameter;
    HMODULE module;  // a reference of the thread's own, or null
};

// The address space reserved for each worker's stack, whatever the executable's own reservation
// (2 MiB in a mingw-w64 host, 1 MiB in one of Microsoft's linker), so that a 32-bit host can run
// a few thousand transfers at once. The deepest use measured under wine 8 (the lowest word
// written on a worker's stack, read as the thread ends, through the TLS and proxy suites, and
// from OnComplete in 900 plain transfers at once), in the DLL as it ships and in the tests' one:
// 53,780 bytes for an HTTPS body resumed after a cut; 51,076 over plain HTTP and over HTTPS with
// Schannel and the certificate chain's check (rejected chains and redirects included); 41,200
// where the environment decides the proxy, so that the system's proxy settings are not read, a
// CONNECT tunnel and TLS included. The host's listener operations run on this stack too, with
// about 200 KiB left to them. Wine gives every thread's stack at least 1 MiB, and 1 MiB more of
// its own beside it, so a plain 32-bit host there runs about 910 workers at once (620 with the
// host's 2 MiB stacks), a large-address-aware one about 1,870.
constexpr SIZE_T kWorkerStackReserve = 256 << 10;

// Any object of this module: its address names the module.
const char kInThisModule = 0;

// A reference to the module that holds this code (the DLL, or the executable that the library is
// linked into), for a new thread: a host that unloads the DLL, as it may once the last listener
// call has returned, then never unmaps code that a worker still runs, whether or not anyone
// waits for that worker. Null for the executable, which stays until the process ends, and when
// the module cannot be told.
HMODULE HoldThisModule()
{
    const auto address = reinterpret_cast<LPCWSTR>(&kInThisModule);
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            address, &module) ||
        module == ::GetModuleHandleW(nullptr)) {
        return nullptr;
    }
    return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, address, &module) ? module
                                                                                          : nullptr;
}

DWORD WINAPI RunThread(LPVOID raw)
{
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    const DWORD result = start.entry(start.parameter);
    if (start.module != nullptr) {
        // The thread's last instruction in this module: the reference goes (with the module, when
        // the host has let it go already) and the thread ends inside the system's code.
        ::FreeLibraryAndExitThread(start.module, result);
    }
    return result;
}

static_assert(sizeof(SRWLOCK) == sizeof(void*));

PSRWLOCK AsSrwLock(void** word)
{
    return reinterpret_cast<PSRWLOCK>(word);
}

// The TLS slot of ThreadValue, taken by the first worker that sets one and given back at unload
// (ReleaseThreadValues): no TLS directory, so nothing of the DLL runs as threads start and end.
std::atomic<DWORD> valueSlot{TLS_OUT_OF_INDEXES};

DWORD ValueSlot()
{
    DWORD slot = valueSlot.load();
    if (slot != TLS_OUT_OF_INDEXES) {
        return slot;
    }
    const DWORD mine = ::TlsAlloc();
    if (mine == TLS_OUT_OF_INDEXES) {
        return mine;
    }
    if (!valueSlot.compare_exchange_strong(slot, mine)) {
        ::TlsFree(mine);  // another thread's came first
        return slot;
    }
    return mine;
}

}  // namespace

NativeThread StartThread(ThreadEntry entry, void* parameter, std::atomic<NativeThread>* thread,
                         std::atomic<std::uint32_t>* id)
{
    thread->store(nullptr);
    id->store(0);
    // Taken before the thread exists, on the host's thread, which holds a reference of its own
    // while it is inside the library; given back here when no thread comes of it.
    HMODULE module = HoldThisModule();
    auto* start = new (std::nothrow) ThreadStart(entry, parameter, module);
    if (start == nullptr) {
        if (module != nullptr) ::FreeLibrary(module);
        return nullptr;
    }
    DWORD threadId = 0;
    // Default security and a stack of the library's own size. Created suspended only so that its
    // handle and identifier are stored before it runs; it is resumed at once.
    HANDLE handle = ::CreateThread(nullptr, kWorkerStackReserve, RunThread, start,
                                   CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, &threadId);
    if (handle == nullptr) {
        delete start;
        if (module != nullptr) ::FreeLibrary(module);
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
        if (module != nullptr) ::FreeLibrary(module);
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

void ExpectOwnClose()
{
    // Nothing to count: the thread's reference to the module keeps the library's code until the
    // thread's last instruction, whoever unloads it.
}

std::uint32_t CurrentThreadId()
{
    return ::GetCurrentThreadId();
}

void SetThreadValue(void* value)
{
    const DWORD error = ::GetLastError();
    // Clearing needs no slot of its own: without one there is nothing to clear.
    const DWORD slot = value != nullptr ? ValueSlot() : valueSlot.load();
    if (slot != TLS_OUT_OF_INDEXES) {
        ::TlsSetValue(slot, value);
    }
    ::SetLastError(error);
}

void* ThreadValue()
{
    const DWORD slot = valueSlot.load();
    if (slot == TLS_OUT_OF_INDEXES) {
        return nullptr;
    }
    // TlsGetValue sets the last error even when it succeeds: the host's is kept.
    const DWORD error = ::GetLastError();
    void* value = ::TlsGetValue(slot);
    ::SetLastError(error);
    return value;
}

void ReleaseThreadValues()
{
    const DWORD slot = valueSlot.exchange(TLS_OUT_OF_INDEXES);
    if (slot != TLS_OUT_OF_INDEXES) {
        ::TlsFree(slot);
    }
}

std::uint32_t CurrentProcessId()
{
    return ::GetCurrentProcessId();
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

Condition::~Condition() = default;

void Condition::WaitMs(Lock& lock, std::uint32_t timeoutMs)
{
    static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*), "a condition is one pointer");
    ::SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&condition_),
                                AsSrwLock(&lock.srwLock_), timeoutMs, 0);
}

void Condition::WakeAll()
{
    ::WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&condition_));
}

}  // namespace bgfetch::platform

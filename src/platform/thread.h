// Worker threads as the host sees them: the library starts one per request and hands its system
// handle to the host, which may wait on it; the library waits on it and closes it. Also the
// identifier of the calling thread, and a small lock.
#pragma once

#include <atomic>
#include <cstdint>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace bgfetch::platform {

using ThreadEntry = std::uint32_t (*)(void* parameter);
using NativeThread = void*;  // the system's thread handle, as the host receives it

constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;

// Starts a thread running `entry(parameter)` (on POSIX on a stack of the library's own, of the
// default size, used again by later threads and unmapped when the library is unloaded; on
// Windows on a stack reservation of the library's own size, 256 KiB, the thread holding a
// reference to the module it runs in until its last instruction). Its
// handle and its identifier are stored into `*thread` and `*id` before it runs, so the thread may
// read them through `parameter`. Returns the handle; null (and `*thread` null, `*id` 0) on failure.
NativeThread StartThread(ThreadEntry entry, void* parameter, std::atomic<NativeThread>* thread,
                         std::atomic<std::uint32_t>* id);
// True once the thread has ended; false when `timeoutMs` passed first.
bool WaitThread(NativeThread thread, std::uint32_t timeoutMs);
// Releases the handle; the thread itself is not affected. Not called by the thread itself.
void CloseThread(NativeThread thread);
// The thread releases its own handle, which then goes once the thread has ended (on POSIX, when
// a later thread start finds it ended, or at the library's unload, which waits for that end);
// nobody waits for it or closes it afterwards. A wait that is already in progress still returns
// at the end.
void CloseOwnThread(NativeThread thread);
// Called by a thread that StartThread started, as soon as it knows that it will close its own
// handle (CloseOwnThread) unless a CloseThread comes first: from then on, unloading the library
// waits until the thread has ended, so that none of the library's code or stacks goes while it
// runs. (On Windows every such thread holds the module until its end anyway.) Nothing for any
// other thread. Threads that are not to close their own handle are never waited for.
void ExpectOwnClose();
// The calling thread's identifier, as StartThread reports it for the threads it starts: never 0,
// and distinct from that of every other thread while a handle to the thread is held.
std::uint32_t CurrentThreadId();
// One value of the calling thread's own, which the library's worker threads set to the handle they
// serve: null on every thread that set none (the host's) and when the system has no room for it.
// Leaves the system's last error as it was.
void SetThreadValue(void* value);
void* ThreadValue();
// The calling process's identifier: a forked child's differs from its parent's.
std::uint32_t CurrentProcessId();

// Registers the one function that the library runs as it is unloaded (dlclose, FreeLibrary),
// before TLS and the network are released: the release of what outlives every handle. On POSIX
// it runs at the process's exit too; on Windows not then, when nothing may be released any more.
void RunAtUnload(void (*release)());

// A lock for short sections that never throws and needs no set-up that could fail.
class Lock {
public:
    Lock() = default;
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void Acquire();
    void Release();

private:
    friend class Condition;
#if defined(_WIN32)
    void* srwLock_ = nullptr;  // an SRWLOCK: one pointer, SRWLOCK_INIT being null
#else
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
#endif
};

// A condition to wait on under a Lock, with nothing to set up that could fail.
class Condition {
public:
    Condition() = default;
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // With `lock` held: lets it go, waits for a WakeAll or at most `timeoutMs`, and takes it
    // again. It may also end early for no reason: the caller looks at what it waits for.
    void WaitMs(Lock& lock, std::uint32_t timeoutMs);
    void WakeAll();

private:
#if defined(_WIN32)
    void* condition_ = nullptr;  // a CONDITION_VARIABLE: one pointer, its initial value null
#else
    pthread_cond_t condition_ = PTHREAD_COND_INITIALIZER;
#endif
};

class LockGuard {
public:
    explicit LockGuard(Lock& lock) : lock_(lock) { lock_.Acquire(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    ~LockGuard() { lock_.Release(); }

private:
    Lock& lock_;
};

}  // namespace bgfetch::platform

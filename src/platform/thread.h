// Worker threads as the host sees them: the library starts one per request and hands its system
// handle to the host, which may wait on it; the library waits on it and closes it.
#pragma once

#include <cstdint>

namespace bgfetch::platform {

using ThreadEntry = std::uint32_t (*)(void* parameter);
using NativeThread = void*;  // the system's thread handle, as the host receives it

constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;

// Starts a thread running `entry(parameter)` at once, with the default stack size. Writes the
// system's identifier of the thread into `*id`. Null on failure.
NativeThread StartThread(ThreadEntry entry, void* parameter, std::uint32_t* id);
// True once the thread has ended; false when `timeoutMs` passed first.
bool WaitThread(NativeThread thread, std::uint32_t timeoutMs);
// Releases the handle; the thread itself is not affected.
void CloseThread(NativeThread thread);

}  // namespace bgfetch::platform

// How deep the calling thread's stack has been used so far, for hosts that measure what a worker
// takes from the stack that the library reserves for it. A new thread's stack pages start out as
// zeros (under wine the whole reservation is committed, and cleared again just before the
// thread's entry function runs; on Windows pages are committed as the stack grows): the lowest
// word that is not zero marks the deepest use since the thread began. It may read a little short
// only where the deepest frame wrote zeros alone.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// The bytes from the top of the calling thread's stack down to its deepest word in use; 0 when
// the stack cannot be read.
inline std::size_t StackDepthSoFar()
{
    const char marker = 0;
    const char* here = &marker;
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(here, &region, sizeof region) == 0) return 0;
    const void* const reservation = region.AllocationBase;
    // The lowest committed, readable part of the reservation (below it lie the pages never
    // touched and the guard pages) and its top, where the thread began.
    const char* lowest = nullptr;
    const char* top = static_cast<const char*>(reservation);
    while (VirtualQuery(top, &region, sizeof region) != 0 && region.AllocationBase == reservation) {
        if (lowest == nullptr && region.State == MEM_COMMIT &&
            (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) == 0) {
            lowest = static_cast<const char*>(region.BaseAddress);
        }
        top = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    }
    if (lowest == nullptr || here < lowest || here >= top) return 0;
    for (const char* at = lowest; at + 4 <= here; at += 4) {
        std::uint32_t word;
        std::memcpy(&word, at, 4);
        if (word != 0) return static_cast<std::size_t>(top - at);
    }
    return static_cast<std::size_t>(top - here);
}

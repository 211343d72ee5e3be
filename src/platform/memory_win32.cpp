#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/memory.h"

namespace bgfetch::platform {
namespace {

// From this size a block is reservations of its own; below it, the C heap's. The heap's realloc
// of a big block makes a new one and copies, so for a while it needs the old block and the new
// one at once: in a 32-bit process that halves the largest body that fits.
constexpr std::size_t kOwnFrom = std::size_t{1} << 20;
// Reservations start on this boundary and take whole multiples of it.
constexpr std::size_t kGranule = std::size_t{64} << 10;
// Another thread may take a place between the search and the reservation: search again.
constexpr int kPlaceAttempts = 3;

bool IsOwn(std::size_t size)
{
    return size >= kOwnFrom;
}

// The bytes reserved for a block of `size` bytes; 0 when that would not fit a size_t.
std::size_t Reserved(std::size_t size)
{
    if (size > SIZE_MAX - (kGranule - 1)) {
        return 0;
    }
    return (size + kGranule - 1) & ~(kGranule - 1);
}

// Reserved and committed at once, in one call: its pages take memory only as they are written.
char* Map(void* at, std::size_t bytes)
{
    return static_cast<char*>(VirtualAlloc(at, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

// Where a block that is to grow to `room` bytes starts: `room` bytes below the end of the free
// region in which the system itself places `room` bytes, found by reserving them for a moment.
// The system places allocations bottom-up, in the lowest region that holds them, so the host's
// later ones fill that region from below, while the range above the block stays free for it to
// grow into. Null when no free region holds `room`.
char* FindPlace(std::size_t room)
{
    void* probe = VirtualAlloc(nullptr, room, MEM_RESERVE, PAGE_NOACCESS);
    if (probe == nullptr) {
        return nullptr;
    }
    VirtualFree(probe, 0, MEM_RELEASE);
    // The free range from the probe's start on, to the end of its region.
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(probe, &region, sizeof region) == 0 || region.State != MEM_FREE ||
        region.RegionSize < room) {
        return static_cast<char*>(probe);  // wine outside its own areas tells no extent
    }
    const std::uintptr_t end =
        (reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize) &
        ~std::uintptr_t{kGranule - 1};
    return reinterpret_cast<char*>(end - room);
}

// A new block of `bytes` reserved bytes that is to grow to `finalSize`: placed so that it can
// grow there in place when a free region holds the whole of it, anywhere otherwise.
char* NewBlock(std::size_t bytes, std::size_t finalSize)
{
    const std::size_t room = Reserved(finalSize);
    if (room > bytes) {
        for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
            char* at = FindPlace(room);
            if (at == nullptr) break;
            if (char* block = Map(at, bytes)) return block;
        }
    }
    return Map(nullptr, bytes);
}

}  // namespace

// A block of kOwnFrom and more grows by reserving the range right after it, as a reservation of
// its own; only when something else holds that range does it move, by a copy, to a new block.
char* GrowBlock(char* block, std::size_t size, std::size_t newSize, std::size_t finalSize)
{
    if (!IsOwn(newSize)) {
        return static_cast<char*>(std::realloc(block, newSize));
    }
    const std::size_t wanted = Reserved(newSize);
    if (wanted == 0) {
        return nullptr;
    }
    if (block != nullptr && IsOwn(size)) {
        const std::size_t held = Reserved(size);
        if (wanted <= held || Map(block + held, wanted - held) != nullptr) {
            return block;
        }
    }
    char* moved = NewBlock(wanted, finalSize);
    if (moved == nullptr) {
        return nullptr;
    }
    if (size != 0) {
        std::memcpy(moved, block, size);
    }
    FreeBlock(block, size);
    return moved;
}

void FreeBlock(char* block, std::size_t size)
{
    if (block == nullptr || !IsOwn(size)) {
        std::free(block);
        return;
    }
    // The block is one reservation after another: each is released by its own base.
    char* const end = block + Reserved(size);
    char* at = block;
    while (at < end) {
        char* next = at;
        MEMORY_BASIC_INFORMATION region;
        while (next < end && VirtualQuery(next, &region, sizeof region) != 0 &&
               region.AllocationBase == at) {
            next = static_cast<char*>(region.BaseAddress) + region.RegionSize;
        }
        if (next == at) return;  // not the start of a reservation: nothing of ours
        VirtualFree(at, 0, MEM_RELEASE);
        at = next;
    }
}

void PrepareBlock(char* /*block*/, std::size_t /*size*/, std::size_t /*from*/, std::size_t /*to*/)
{
    // Pages fault in as the receives write them.
}

}  // namespace bgfetch::platform

// Blocks for response bodies, and the allocation of the objects that a host's call or a worker
// makes. A small block lives in the C heap, which recycles the memory of transfers that ended
// without the system zeroing it again. A big one grows without a copy where the system can: on
// Linux the C library serves it as a mapping of its own and grows it by remapping; on Windows it
// is a run of reservations of its own, each placed right after the last, in address space chosen
// so that the block can reach its expected final size there. Where the system can, a big block's
// pages are also faulted in ahead of the receives.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace bgfetch::platform {

// Grows `block` of `size` bytes (null and 0 for none yet) to `newSize` bytes, keeping its
// contents; the new bytes are not initialised. `finalSize` is the size the block is expected to
// reach (0: not known), a hint for where to place it so that later growth needs no copy. Null
// when out of memory, in which case `block` is unchanged.
char* GrowBlock(char* block, std::size_t size, std::size_t newSize, std::size_t finalSize);
// Frees a block of `size` bytes from GrowBlock (null is fine).
void FreeBlock(char* block, std::size_t size);
// Bytes [from, to) of a block of `size` bytes from GrowBlock are about to be written: where the
// system can, their pages are faulted in now, in one call, which costs far less than the fault a
// receive takes in each fresh page. Nothing for blocks below 1 MiB.
void PrepareBlock(char* block, std::size_t size, std::size_t from, std::size_t to);

// A base that makes `new (std::nothrow) T` answer null straight from the C heap when memory runs
// out. The C++ run-time's own nothrow new calls the throwing one and catches: an exception is
// thrown, and the first one a thread throws needs memory of its own, without which some
// run-times (mingw-w64's) end the process before any catch is reached. Plain `new` (tests) still
// throws; delete goes back to the C heap either way.
struct NoThrowNew {
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept
    {
        return std::malloc(size);
    }
    static void* operator new(std::size_t size)
    {
        void* block = std::malloc(size);
        if (block == nullptr) throw std::bad_alloc();
        return block;
    }
    static void operator delete(void* block) noexcept { std::free(block); }
    static void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
};

}  // namespace bgfetch::platform

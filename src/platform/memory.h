// Large blocks for response bodies. Where the system offers it, big blocks come straight from the
// virtual memory system, have their pages faulted in ahead of the receives, and grow in place or
// by remapping, never by copying.
// And the allocation of the objects that a host's call or a worker makes.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace bgfetch::platform {

// Grows `block` (of `oldSize` bytes, or null) to `newSize` bytes, keeping its contents; the new
// bytes are not initialised. Null when out of memory, in which case `block` is unchanged.
char* GrowBlock(char* block, std::size_t oldSize, std::size_t newSize);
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

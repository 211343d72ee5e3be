#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "platform/memory.h"

namespace bgfetch::platform {
namespace {

// Below this a block's pages are left to fault in as they are written: few, and often recycled.
// No huge pages are asked for: faulting small pages in ahead was never slower (bench/README.md).
constexpr std::size_t kPreparedFrom = std::size_t{1} << 20;
constexpr std::size_t kPage = 4096;

}  // namespace

// The C library keeps a block of its mapping threshold (128 KiB at first, up to 32 MiB as blocks
// are freed) and more as a mapping of its own and grows it with mremap, without a copy: the
// placement hint has nothing to add.
char* GrowBlock(char* block, std::size_t /*size*/, std::size_t newSize, std::size_t /*finalSize*/)
{
    return static_cast<char*>(std::realloc(block, newSize));
}

void FreeBlock(char* block, std::size_t /*size*/)
{
    std::free(block);
}

void PrepareBlock(char* block, std::size_t size, std::size_t from, std::size_t to)
{
#ifdef MADV_POPULATE_WRITE
    if (size < kPreparedFrom || to <= from) {
        return;
    }
    // Whole pages; those a block shares with its neighbours in the heap are only faulted in,
    // never written.
    const auto start = reinterpret_cast<std::uintptr_t>(block + from) & ~std::uintptr_t{kPage - 1};
    const auto end =
        (reinterpret_cast<std::uintptr_t>(block + to) + kPage - 1) & ~std::uintptr_t{kPage - 1};
    // Linux 5.14 and later; an older kernel refuses it, and the receives fault the pages in.
    madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
    (void)block;
    (void)size;
    (void)from;
    (void)to;
#endif
}

}  // namespace bgfetch::platform

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/memory.h"

namespace bgfetch::platform {
namespace {

// From this size on, blocks are mappings of their own: they grow by remapping, so the old and new
// copies never coexist. Below it the C heap serves them: it recycles the memory of transfers that
// ended without the system zeroing it again, which many transfers of a few MiB at once need.
// 32 MiB is also where the C library itself stops taking blocks from its heap. No huge pages are
// asked for: on the virtual machine this was measured on, their first touch cost two to three
// times as much.
constexpr std::size_t kMappedFrom = std::size_t{32} << 20;
constexpr std::size_t kPage = 4096;
// Below this a block's pages are left to fault in as they are written: few, and often recycled.
constexpr std::size_t kPreparedFrom = std::size_t{1} << 20;

std::size_t RoundToPages(std::size_t size)
{
    return (size + kPage - 1) & ~(kPage - 1);
}

char* MapBlock(std::size_t size)
{
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : static_cast<char*>(block);
}

}  // namespace

char* GrowBlock(char* block, std::size_t oldSize, std::size_t newSize)
{
    if (newSize < kMappedFrom) {
        return static_cast<char*>(std::realloc(block, newSize));
    }
    std::size_t mappedSize = RoundToPages(newSize);
    char* grown = nullptr;
    if (oldSize >= kMappedFrom) {
        void* moved = mremap(block, RoundToPages(oldSize), mappedSize, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) {
            return nullptr;
        }
        grown = static_cast<char*>(moved);
    } else {
        grown = MapBlock(mappedSize);
        if (grown == nullptr) {
            return nullptr;
        }
        if (block != nullptr) {
            // The copy lands in fresh pages: faulted in at once first, as for the receives.
            PrepareBlock(grown, mappedSize, 0, oldSize);
            std::memcpy(grown, block, oldSize);
            std::free(block);
        }
    }
    return grown;
}

void PrepareBlock(char* block, std::size_t size, std::size_t from, std::size_t to)
{
#ifdef MADV_POPULATE_WRITE
    if (size < kPreparedFrom || to <= from) {
        return;
    }
    // Whole pages; those a block from the C heap shares with its neighbours are only faulted in,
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

void FreeBlock(char* block, std::size_t size)
{
    if (block == nullptr) {
        return;
    }
    if (size >= kMappedFrom) {
        munmap(block, RoundToPages(size));
    } else {
        std::free(block);
    }
}

}  // namespace bgfetch::platform

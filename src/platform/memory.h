// Large blocks for response bodies. Where the system offers it, big blocks come straight from the
// virtual memory system, ask for huge pages, and grow in place or by remapping, never by copying.
#pragma once

#include <cstddef>

namespace bgfetch::platform {

// Grows `block` (of `oldSize` bytes, or null) to `newSize` bytes, keeping its contents; the new
// bytes are not initialised. Null when out of memory, in which case `block` is unchanged.
char* GrowBlock(char* block, std::size_t oldSize, std::size_t newSize);
// Frees a block of `size` bytes from GrowBlock (null is fine).
void FreeBlock(char* block, std::size_t size);

}  // namespace bgfetch::platform

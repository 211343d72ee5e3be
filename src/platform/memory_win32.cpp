#include <cstdlib>

#include "platform/memory.h"

namespace bgfetch::platform {

char* GrowBlock(char* block, std::size_t /*oldSize*/, std::size_t newSize)
{
    return static_cast<char*>(std::realloc(block, newSize));
}

void FreeBlock(char* block, std::size_t /*size*/)
{
    std::free(block);
}

void PrepareBlock(char* /*block*/, std::size_t /*size*/, std::size_t /*from*/, std::size_t /*to*/)
{
    // Blocks come from the C heap here.
}

}  // namespace bgfetch::platform

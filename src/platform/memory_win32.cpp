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

void DiscardPages(char* /*block*/, std::size_t /*size*/, std::size_t /*from*/, std::size_t /*to*/)
{
}

}  // namespace bgfetch::platform

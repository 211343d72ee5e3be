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

}  // namespace bgfetch::platform

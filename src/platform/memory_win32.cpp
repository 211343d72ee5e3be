#include "platform/memory.h"

namespace bgfetch::platform {

void PrepareBlock(char* /*block*/, std::size_t /*size*/, std::size_t /*from*/, std::size_t /*to*/)
{
    // Pages fault in as the receives write them.
}

}  // namespace bgfetch::platform

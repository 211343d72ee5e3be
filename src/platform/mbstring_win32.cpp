#include <mbstring.h>

#include "platform/mbstring.h"

// The run-time's multibyte functions follow its multibyte code page, which is the process's ANSI
// code page unless the host changed it.
namespace bgfetch::platform {
namespace {

const unsigned char* Bytes(const char* text)
{
    return reinterpret_cast<const unsigned char*>(text);
}

}  // namespace

std::size_t FindMultibyte(const char* text, const char* needle)
{
    const unsigned char* found = ::_mbsstr(Bytes(text), Bytes(needle));
    return found == nullptr ? kNotFound : static_cast<std::size_t>(found - Bytes(text));
}

bool EqualsIgnoreCaseMultibyte(const char* a, const char* b)
{
    return ::_mbsicmp(Bytes(a), Bytes(b)) == 0;
}

}  // namespace bgfetch::platform

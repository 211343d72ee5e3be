#include <cstring>

#include "platform/mbstring.h"

namespace bgfetch::platform {

// Without ANSI code pages, URLs are taken as single-byte text: a plain byte search and an ASCII
// case-blind comparison, which give the same results as any code page for ASCII URLs.
std::size_t FindMultibyte(const char* text, const char* needle)
{
    const char* found = std::strstr(text, needle);
    return found == nullptr ? kNotFound : static_cast<std::size_t>(found - text);
}

bool EqualsIgnoreCaseMultibyte(const char* a, const char* b)
{
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    for (;; ++a, ++b) {
        if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b))) {
            return false;
        }
        if (*a == '\0') {
            return true;
        }
    }
}

}  // namespace bgfetch::platform

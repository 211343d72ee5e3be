#include "normalise_url.h"

#include <cstring>

#include "platform/mbstring.h"

namespace bgfetch {

bool NormaliseUrl(const char* url, HeapString* out)
{
    constexpr char kPrefix[] = "http://";
    constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;

    // Searching a C string: a NUL inside the URL ends it, as it does for the host.
    const std::size_t slashes = platform::FindMultibyte(url, "//");
    if (slashes == platform::kNotFound || slashes == 0) {
        return out->Assign(kPrefix, url);
    }
    char scheme[kPrefixLength + 1] = {};
    std::strncpy(scheme, url, kPrefixLength);
    if (platform::EqualsIgnoreCaseMultibyte(scheme, kPrefix)) {
        return out->Assign(url);
    }
    return out->Assign("http:", url + slashes);
}

}  // namespace bgfetch

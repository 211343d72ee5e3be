#include "normalise_url.h"

#include "platform/mbstring.h"

namespace bgfetch {

void NormaliseUrl(std::string* url)
{
    constexpr char kPrefix[] = "http://";
    constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;

    // Searching a C string: a NUL inside the URL ends it, as it does for the host.
    std::size_t slashes = platform::FindMultibyte(url->c_str(), "//");
    if (slashes == platform::kNotFound || slashes == 0) {
        url->insert(0, kPrefix);
        return;
    }
    std::string scheme = url->substr(0, kPrefixLength);
    if (platform::EqualsIgnoreCaseMultibyte(scheme.c_str(), kPrefix)) {
        return;
    }
    url->replace(0, slashes, "http:");
}

}  // namespace bgfetch

// NormaliseUrl: the result begins with "http://" in some letter case, keeps everything after the
// first "//" as it was, and stays as it is when normalised again.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "normalise_url.h"

namespace {

bool StartsWithHttpIgnoringCase(const std::string& text)
{
    static const char kPrefix[] = "http://";
    if (text.size() < 7) return false;
    for (std::size_t i = 0; i < 7; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != kPrefix[i]) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string url(reinterpret_cast<const char*>(data), size);
    std::string normalised = url;
    bgfetch::NormaliseUrl(&normalised);
    FUZZ_CHECK(StartsWithHttpIgnoringCase(normalised));

    // The URL is a C string to the library: a NUL ends the search for "//".
    const std::size_t slashes = std::string(url.c_str()).find("//");
    if (slashes == std::string::npos || slashes == 0) {
        FUZZ_CHECK(normalised == "http://" + url);
    } else {
        FUZZ_CHECK(normalised.size() >= url.size() - slashes);
        FUZZ_CHECK(normalised.compare(5, std::string::npos, url, slashes) == 0);
    }

    std::string again = normalised;
    bgfetch::NormaliseUrl(&again);
    FUZZ_CHECK(again == normalised);
    return 0;
}

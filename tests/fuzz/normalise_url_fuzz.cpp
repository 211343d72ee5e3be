// NormaliseUrl: the result begins with "http://" in some letter case, or is the URL itself when it
// begins with "https://"; it keeps everything after the first "//" as it was, and stays as it is
// when normalised again.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "normalise_url.h"
#include "url_checks.h"

namespace {

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The URL is a C string to the library: a NUL ends it.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string url(bytes.c_str());
    bgfetch::HeapString held;
    FUZZ_CHECK(bgfetch::NormaliseUrl(bytes.c_str(), &held));
    const std::string normalised(held.c_str(), held.size());
    const std::size_t slashes = url.find("//");
    if (StartsWithIgnoringCase(url, "https://")) {
        FUZZ_CHECK(normalised == url);
    } else if (slashes == std::string::npos || slashes == 0) {
        FUZZ_CHECK(normalised == "http://" + url);
    } else {
        FUZZ_CHECK(normalised.size() >= url.size() - slashes);
        FUZZ_CHECK(StartsWithIgnoringCase(normalised, "http://"));
        FUZZ_CHECK(normalised.compare(5, std::string::npos, url, slashes) == 0);
    }

    // Traced as given, the URL shows no user information that the client would see.
    fuzz::CheckUserInfoHidden(url, true);
    fuzz::CheckUserInfoHidden(normalised, true);

    bgfetch::HeapString again;
    FUZZ_CHECK(bgfetch::NormaliseUrl(normalised.c_str(), &again));
    FUZZ_CHECK(normalised == again.c_str());
    return 0;
}

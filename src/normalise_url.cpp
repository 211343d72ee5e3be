#include "normalise_url.h"

#include <cstring>

#include "http/transfer_settings.h"
#include "http/url.h"
#include "platform/mbstring.h"

namespace bgfetch {

namespace {

// The longest "scheme://" of the spoken schemes, with room for its 0 byte.
constexpr std::size_t kMaxPrefix = 16;

// "scheme://" of a spoken scheme, into `out`.
void PutPrefix(const http::Scheme& scheme, char (&out)[kMaxPrefix])
{
    const std::size_t length = scheme.name.copy(out, kMaxPrefix - 4);
    std::memcpy(out + length, "://", 4);
}

// Whether `url` begins with "scheme://" of a spoken scheme, in any letter case.
bool BeginsWithSpokenScheme(const char* url)
{
    for (const http::Scheme& scheme : http::kSchemes) {
        char prefix[kMaxPrefix];
        PutPrefix(scheme, prefix);
        // The URL is a byte string in the process's code page: its first bytes, as many as the
        // prefix has, are compared as that code page's case-blind comparison compares them.
        char start[kMaxPrefix] = {};
        std::strncpy(start, url, std::strlen(prefix));
        if (platform::EqualsIgnoreCaseMultibyte(start, prefix)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool NormaliseUrl(const char* url, HeapString* out)
{
    char prefix[kMaxPrefix];  // "http://"
    PutPrefix(http::kDefaultScheme, prefix);
    // Searching a C string: a NUL inside the URL ends it, as it does for the host.
    const std::size_t slashes = platform::FindMultibyte(url, "//");
    if (slashes == platform::kNotFound || slashes == 0) {
        return out->Assign(prefix, url);
    }
    if (BeginsWithSpokenScheme(url)) {
        return out->Assign(url);
    }
    // "http:" in place of everything before the first "//".
    return out->Assign(std::string_view(prefix, http::kDefaultScheme.name.size() + 1),
                       url + slashes);
}

Failure CheckRequestUrl(const char* url, http::HostRefusal* refusal)
{
    HeapString normalised;
    if (!NormaliseUrl(url != nullptr ? url : "", &normalised)) {
        return Failure::OutOfMemory;
    }
    http::Url split;
    Failure why = Failure::None;
    http::SplitUrl(std::string_view(normalised.c_str(), normalised.size()),
                   http::TransferSettings{}.defaultPort, &split, &why, refusal);
    return why;
}

}  // namespace bgfetch

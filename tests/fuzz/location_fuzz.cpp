// Resolution of a redirect's "Location" against the URL that answered with it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "url_checks.h"

using namespace bgfetch::http;

namespace {

std::string Trim(std::string text)
{
    const char* blanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool StartsWithHttp(const std::string& text)
{
    if (text.size() < 7) return false;
    std::string scheme = text.substr(0, 7);
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return scheme == "http://";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    Url current;
    const std::string base = provider.ConsumeRandomLengthString(300);
    if (!SplitUrl(base, 80, &current)) {
        FUZZ_CHECK(SplitUrl("http://example.test:8080/a/b/c?q#f", 80, &current));
    }
    const std::string location = provider.ConsumeRemainingBytesAsString();

    Url next;
    next.host = "untouched";
    if (!ResolveLocation(current, location, &next)) {
        FUZZ_CHECK(next.host == "untouched");  // a refused location leaves the result alone
        const std::string trimmed = Trim(location);
        // A relative location within the limits is always taken.
        if (trimmed.find("://") == std::string::npos && trimmed.size() < 1000) {
            FUZZ_CHECK(false);
        }
        return 0;
    }
    fuzz::CheckSplitUrl(next);
    FUZZ_CHECK(next.port != 0);

    const std::string trimmed = Trim(location);
    if (StartsWithHttp(trimmed)) {
        return 0;  // a whole URL of its own, checked above
    }
    if (trimmed.find("://") == std::string::npos) {
        // Relative: same server; from the root, or beside the current path's last segment.
        FUZZ_CHECK(next.host == current.host && next.port == current.port);
        const std::string expected =
            !trimmed.empty() && trimmed[0] == '/'
                ? trimmed
                : current.path.substr(0, current.path.rfind('/') + 1) + trimmed;
        FUZZ_CHECK(next.path + next.rest == expected);
    }
    return 0;
}

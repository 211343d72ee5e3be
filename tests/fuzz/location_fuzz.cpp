// Resolution of a redirect's "Location" against the URL that answered with it, against a reading
// of RFC 3986 5.2 written here another way (dot segments through a stack of segments).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "url_checks.h"

using namespace bgfetch::http;
using bgfetch::Failure;

namespace {

std::string Trim(std::string text)
{
    const char* blanks = " \t\n\v\f\r";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool IsAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True when `text` begins with a scheme and its colon.
bool HasScheme(const std::string& text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !IsAlpha(text[0])) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        if (!IsAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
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
    const std::string trimmed = Trim(location);
    const bool relative = !HasScheme(trimmed) && trimmed.compare(0, 2, "//") != 0;

    // As a head's line shows it, the Location holds no user information.
    fuzz::CheckUserInfoHidden(location, false);

    Url next;
    next.host.Assign("untouched");
    if (!ResolveLocation(current, location, &next)) {
        FUZZ_CHECK(next.host == "untouched");  // a refused location leaves the result alone
        // A relative location within the limits is always taken: the current path, escaped
        // from at most 300 bytes, and the location fit in the path limit together.
        FUZZ_CHECK(!relative || trimmed.size() >= 1000);
        return 0;
    }
    fuzz::CheckSplitUrl(next);
    fuzz::CheckResolvedUrl(current, next);

    if (!relative) {
        return 0;  // a whole URL of its own, checked above
    }
    // Same server; the path resolved as RFC 3986 5.2.2 says, the fragment dropped.
    FUZZ_CHECK(next.host == current.host.view() && next.port == current.port);
    const std::size_t fragmentAt = std::min(trimmed.find('#'), trimmed.size());
    const std::size_t queryAt = std::min(trimmed.find('?'), fragmentAt);
    const std::string path = trimmed.substr(0, queryAt);
    const std::string query = trimmed.substr(queryAt, fragmentAt - queryAt);
    std::string expected;
    if (path.empty()) {
        const std::string rest(current.rest.view());
        const std::string currentQuery =
            rest.empty() || rest[0] != '?' ? std::string() : rest.substr(0, rest.find('#'));
        expected = std::string(current.path.view()) + (queryAt < fragmentAt ? query : currentQuery);
    } else if (path[0] == '/') {
        expected = fuzz::StackRemoveDots(path) + query;
    } else {
        const std::string currentPath(current.path.view());
        expected =
            fuzz::StackRemoveDots(currentPath.substr(0, currentPath.rfind('/') + 1) + path) + query;
    }
    FUZZ_CHECK(std::string(next.path.view()) + std::string(next.rest.view()) == expected);
    return 0;
}

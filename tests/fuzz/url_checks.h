// Checks shared by the URL targets: what a split URL, its request target and its request look
// like whatever went in.
#pragma once

#include <algorithm>
#include <string>

#include "fuzz_check.h"
#include "http/request_writer.h"
#include "http/transfer_settings.h"
#include "http/url.h"

namespace fuzz {

inline bool BreaksLine(unsigned char c)
{
    return c <= 0x20 || c == 0x7F;
}

inline void CheckSplitUrl(const bgfetch::http::Url& url)
{
    using namespace bgfetch::http;
    FUZZ_CHECK(!url.host.empty() && url.host.size() <= kMaxHost);
    FUZZ_CHECK(url.host.find_first_of(":/?#") == std::string::npos);
    for (char c : url.host) FUZZ_CHECK(!BreaksLine(static_cast<unsigned char>(c)));
    FUZZ_CHECK(!url.path.empty() && url.path[0] == '/' && url.path.size() <= kMaxPath);
    FUZZ_CHECK(url.path.find_first_of("?#") == std::string::npos);
    FUZZ_CHECK(url.rest.size() <= kMaxRest);
    FUZZ_CHECK(url.rest.empty() || url.rest[0] == '?' || url.rest[0] == '#');

    // The target is the path and the query, never the fragment, and nothing in it ends the line.
    const std::string target = RequestTarget(url);
    FUZZ_CHECK(target.size() <= 3 * (kMaxPath + kMaxRest));
    FUZZ_CHECK(target.find('#') == std::string::npos);
    FUZZ_CHECK(!target.empty() && target[0] == '/');
    for (char c : target) FUZZ_CHECK(!BreaksLine(static_cast<unsigned char>(c)));

    // The library's GET: exactly the request line, Host, User-Agent and the blank line.
    TransferSettings settings;
    const std::string request = WriteRequest(url, settings);
    std::string expected = "GET " + target + " HTTP/1.1\r\nHost: " + url.host;
    if (url.port != 80) expected += ":" + std::to_string(url.port);
    expected += "\r\nUser-Agent: bgfetch/1.0\r\n\r\n";
    FUZZ_CHECK(request == expected);
}

// True when `path` has a "." or ".." segment.
inline bool HasDotSegment(const std::string& path)
{
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t end = std::min(path.find('/', at + 1), path.size());
        const std::string segment = path.substr(at + 1, end - at - 1);
        if (segment == "." || segment == "..") return true;
        at = end;
    }
    return false;
}

// What every resolved Location looks like: a port, no fragment, and no dot segment unless the
// path is the current one, kept as it was.
inline void CheckResolvedUrl(const bgfetch::http::Url& current, const bgfetch::http::Url& next)
{
    FUZZ_CHECK(next.port != 0);
    FUZZ_CHECK(next.rest.empty() || next.rest[0] == '?');
    FUZZ_CHECK(next.rest.find('#') == std::string::npos);
    FUZZ_CHECK(!HasDotSegment(next.path) || next.path == current.path);
}

}  // namespace fuzz

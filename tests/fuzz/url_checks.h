// Checks shared by the URL targets: what a split URL, its request target and its request look
// like whatever went in.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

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
    const std::string_view host = url.host;
    const std::string_view path = url.path;
    const std::string_view rest = url.rest;
    FUZZ_CHECK(!host.empty() && host.size() <= kMaxHost);
    FUZZ_CHECK(host.find_first_of(":/?#") == std::string::npos);
    for (char c : host) FUZZ_CHECK(!BreaksLine(static_cast<unsigned char>(c)));
    FUZZ_CHECK(!path.empty() && path[0] == '/' && path.size() <= kMaxPath);
    FUZZ_CHECK(path.find_first_of("?#") == std::string::npos);
    FUZZ_CHECK(rest.size() <= kMaxRest);
    FUZZ_CHECK(rest.empty() || rest[0] == '?' || rest[0] == '#');

    // The target is the path and the query, never the fragment, and nothing in it ends the line.
    std::string target(RequestTargetSize(url), '\0');
    FUZZ_CHECK(WriteRequestTarget(url, target.data()) == target.data() + target.size());
    FUZZ_CHECK(target.size() <= 3 * (kMaxPath + kMaxRest));
    FUZZ_CHECK(target.find('#') == std::string::npos);
    FUZZ_CHECK(!target.empty() && target[0] == '/');
    for (char c : target) FUZZ_CHECK(!BreaksLine(static_cast<unsigned char>(c)));

    // The library's GET: exactly the request line, Host, User-Agent and the blank line.
    TransferSettings settings;
    ByteBuffer written(SIZE_MAX);
    FUZZ_CHECK(WriteRequest(url, settings, &written) == Failure::None);
    const std::string request(written.data(), written.size());
    std::string expected = "GET " + target + " HTTP/1.1\r\nHost: " + std::string(host);
    if (url.port != 80) expected += ":" + std::to_string(url.port);
    expected += "\r\nUser-Agent: bgfetch/1.0\r\n\r\n";
    FUZZ_CHECK(request == expected);
}

// True when `path` has a "." or ".." segment.
inline bool HasDotSegment(std::string_view path)
{
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t end = std::min(path.find('/', at + 1), path.size());
        const std::string_view segment = path.substr(at + 1, end - at - 1);
        if (segment == "." || segment == "..") return true;
        at = end;
    }
    return false;
}

// What every resolved Location looks like: a port, no fragment, and no dot segment unless the
// path is the current one, kept as it was.
inline void CheckResolvedUrl(const bgfetch::http::Url& current, const bgfetch::http::Url& next)
{
    const std::string_view rest = next.rest;
    FUZZ_CHECK(next.port != 0);
    FUZZ_CHECK(rest.empty() || rest[0] == '?');
    FUZZ_CHECK(rest.find('#') == std::string::npos);
    FUZZ_CHECK(!HasDotSegment(next.path) || next.path == current.path.view());
}

}  // namespace fuzz

// Checks shared by the URL targets: what a split URL, its request target and its request look
// like whatever went in.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/masked_trace.h"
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
    using namespace bgfetch;
    using namespace bgfetch::http;
    const std::string_view host = url.host;
    const std::string_view path = url.path;
    const std::string_view rest = url.rest;
    FUZZ_CHECK(!host.empty() && host.size() <= kMaxHost);
    if (host[0] == '[') {
        // An IP literal: an IPv6 address as the system reads one, in brackets; the socket layer
        // gets it without them.
        FUZZ_CHECK(host.size() > 2 && host.back() == ']');
        const std::string address(host.substr(1, host.size() - 2));
        FUZZ_CHECK(bgfetch::WithoutBrackets(host) == address);
        FUZZ_CHECK(url.hostKind == bgfetch::HostKind::Ipv6);
        in6_addr parsed;
        FUZZ_CHECK(inet_pton(AF_INET6, address.c_str(), &parsed) == 1);
    } else {
        FUZZ_CHECK(host.find_first_of(":/?#") == std::string::npos);
        FUZZ_CHECK(bgfetch::WithoutBrackets(host) == host);
        FUZZ_CHECK(url.hostKind != bgfetch::HostKind::Ipv6);
    }
    FUZZ_CHECK(host.find('@') == std::string::npos);  // user information is refused, not sent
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
    if (url.port != url.scheme->defaultPort) expected += ":" + std::to_string(url.port);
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

// The trace's mask of `text` (a URL as a host gave it when `urlAtStart`, else any line): wherever
// an authority may begin (after each "//", and at offset 0 for a host's URL, which gets "http://"
// in front without a "//"), the user information that the client would see, read as RFC 3986
// does (up to the last "@" before the first "/", "?" or "#"), begins and ends in "[hidden]" once
// masked (it is exactly that unless the mask took more), and no "/" is added (the mask may take
// some: a lenient reader finds a "/" in a password).
inline void CheckUserInfoHidden(std::string_view text, bool urlAtStart)
{
    std::string buffer(text.size() * 5 + 16, '\0');
    bgfetch::http::TraceText out(buffer.data(), buffer.size());
    out.AppendMasked(text, urlAtStart);
    const std::string masked(out.view());
    FUZZ_CHECK(masked.size() < buffer.size());  // never cut here
    std::size_t start = urlAtStart ? 0 : masked.find("//");
    if (!urlAtStart && start != std::string::npos) start += 2;
    while (start != std::string::npos) {
        const std::size_t end = std::min(masked.find_first_of("/?#", start), masked.size());
        const std::size_t at = masked.rfind('@', end == 0 ? 0 : end - 1);
        // The mask may reach further than RFC 3986 does (a "/" in a password, "\" for "/"),
        // so other hidden or shown bytes may stand between; the user information begins and
        // ends hidden.
        if (at != std::string::npos && at >= start && at < end) {
            FUZZ_CHECK(masked.compare(start, 8, "[hidden]") == 0);
            FUZZ_CHECK(at - start >= 8 && masked.compare(at - 8, 8, "[hidden]") == 0);
        }
        const std::size_t next = masked.find("//", start);
        start = next == std::string::npos ? next : next + 2;
    }
    FUZZ_CHECK(std::count(masked.begin(), masked.end(), '/') <=
               std::count(text.begin(), text.end(), '/'));
}

// remove_dot_segments for a path that begins with "/": each segment pushed or popped, a final
// "." or ".." leaving the path ending in "/".
inline std::string StackRemoveDots(const std::string& path)
{
    std::vector<std::string> kept;
    std::size_t at = 1;
    for (;;) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string segment = path.substr(at, end - at);
        const bool last = end == path.size();
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (segment != ".") {
            kept.push_back(segment);
        }
        if (last) {
            if (segment == "." || segment == "..") kept.emplace_back();
            break;
        }
        at = end + 1;
    }
    std::string out;
    for (const std::string& segment : kept) out += "/" + segment;
    return out.empty() ? "/" : out;
}

}  // namespace fuzz

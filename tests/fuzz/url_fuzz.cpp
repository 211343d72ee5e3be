// URL escaping and splitting, against a reading of the URL written here step by step, and the
// request target and request built from what was split.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "bgfetch.h"
#include "fuzz_check.h"
#include "http/host_name.h"
#include "url_checks.h"

using namespace bgfetch;
using namespace bgfetch::http;

namespace {

bool Passes(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string("!'()*-./:_~%").find(static_cast<char>(c)) != std::string::npos;
}

// Where the authority of `url` begins, after an optional scheme and its "//"; npos for none.
std::size_t AuthorityStart(const std::string& url)
{
    std::size_t at = 0;
    const std::size_t colon = url.find(':');
    if (colon != std::string::npos && colon > 0 &&
        std::isalpha(static_cast<unsigned char>(url[0]))) {
        bool scheme = true;
        for (std::size_t i = 0; i < colon; ++i) {
            const unsigned char c = static_cast<unsigned char>(url[i]);
            scheme = scheme && (std::isalnum(c) || c == '+' || c == '-' || c == '.');
        }
        if (scheme) at = colon + 1;
    }
    return url.compare(at, 2, "//") == 0 ? at + 2 : std::string::npos;
}

std::string ReferenceEscape(const std::string& url)
{
    static const char kHex[] = "0123456789abcdef";
    // The "[" that opens the authority and the first "]" within it pass: an IP literal's.
    std::size_t open = AuthorityStart(url);
    std::size_t close = std::string::npos;
    if (open != std::string::npos && open < url.size() && url[open] == '[') {
        close = url.find(']', open);
        if (close >= url.find_first_of("/?#", open)) {
            open = close = std::string::npos;
        }
    } else {
        open = std::string::npos;
    }
    std::string out;
    bool rest = false;
    for (std::size_t i = 0; i < url.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        rest = rest || c == '?' || c == '#';
        if (rest || Passes(c) || i == open || i == close) {
            out.push_back(static_cast<char>(c));
        } else {
            out += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return out;
}

std::string Lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return text;
}

// RFC 3986 3.2.1, read on the URL as given: an "@" between the "//" after an optional scheme
// and the first "/", "?" or "#" sets user information.
bool ReferenceHasUserInfo(const std::string& url)
{
    const std::size_t at = AuthorityStart(url);
    if (at == std::string::npos) return false;
    const std::size_t end = std::min(url.find_first_of("/?#", at), url.size());
    return url.find('@', at) < end;
}

// The split as the client describes it, over the escaped URL; false where it is refused.
bool ReferenceSplit(const std::string& url, std::uint16_t defaultPort, Url* out)
{
    if (url.empty() || ReferenceHasUserInfo(url)) return false;
    const std::string escaped = ReferenceEscape(url);
    if (escaped.size() > kMaxEscapedUrl) return false;
    const std::size_t colon = escaped.find(':');
    if (colon == std::string::npos) return false;
    const std::string scheme = Lower(escaped.substr(0, colon));
    if ((scheme != "http" && scheme != "https") || escaped.compare(colon + 1, 2, "//") != 0) {
        return false;
    }
    // https has port 443 for an empty port and for 0; http its own 80, and the caller's for 0.
    const bool tls = scheme == "https";
    const unsigned long schemePort = tls ? 443 : 80;
    out->scheme = FindScheme(scheme);
    std::size_t at = colon + 3;
    std::size_t hostEnd = escaped.find_first_of(":/?#", at);
    if (hostEnd == std::string::npos) hostEnd = escaped.size();
    if (at < escaped.size() && escaped[at] == '[') {
        // An IPv6 address in brackets, as the system reads one, then nothing or a port.
        const std::size_t authorityEnd = std::min(escaped.find_first_of("/?#", at), escaped.size());
        const std::size_t close = escaped.find(']', at);
        if (close >= authorityEnd) return false;
        in6_addr parsed;
        if (inet_pton(AF_INET6, escaped.substr(at + 1, close - at - 1).c_str(), &parsed) != 1) {
            return false;
        }
        hostEnd = close + 1;
        if (hostEnd < authorityEnd && escaped[hostEnd] != ':') return false;
    }
    const std::string host = escaped.substr(at, hostEnd - at);
    if (host.empty() || !out->host.Assign(host)) return false;
    // A "[" that no "]" closes within the authority was escaped: an IP literal left open.
    if (Lower(host.substr(0, 3)) == "%5b") return false;
    at = hostEnd;
    unsigned long port = schemePort;
    if (at < escaped.size() && escaped[at] == ':') {
        std::size_t portEnd = escaped.find_first_of("/?#", at + 1);
        if (portEnd == std::string::npos) portEnd = escaped.size();
        const std::string text = escaped.substr(at + 1, portEnd - at - 1);
        if (text.size() > kMaxPortText) return false;
        // All digits, at most 65535 once the leading zeros are gone; empty is 80 and 0 the
        // default port.
        if (text.find_first_not_of("0123456789") != std::string::npos) return false;
        const std::string digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
        if (digits.size() > 5) return false;
        port = text.empty() ? schemePort : digits.empty() ? 0 : std::stoul(digits);
        if (port > 65535) return false;
        at = portEnd;
    }
    out->port = port == 0 ? (tls ? 443 : defaultPort) : static_cast<std::uint16_t>(port);
    std::size_t restAt = escaped.find_first_of("?#", at);
    if (restAt == std::string::npos) restAt = escaped.size();
    // The path goes without its dot segments.
    const std::string path = escaped.substr(at, restAt - at);
    if (!out->path.Assign(path.empty() ? "/" : fuzz::StackRemoveDots(path)) ||
        !out->rest.Assign(escaped.substr(restAt))) {
        return false;
    }
    return true;
}

// Where the host of a URL of a spoken scheme begins and how long it is, as written; false for
// none, and for an IP literal in brackets.
bool WrittenHost(const std::string& url, std::size_t* at, std::size_t* size)
{
    const std::size_t colon = url.find_first_of(":/?#");
    if (colon == std::string::npos || url[colon] != ':') return false;
    const std::string scheme = Lower(url.substr(0, colon));
    if ((scheme != "http" && scheme != "https") || url.compare(colon + 1, 2, "//") != 0) {
        return false;
    }
    *at = colon + 3;
    if (*at < url.size() && url[*at] == '[') return false;
    *size = std::min(url.find_first_of(":/?#", *at), url.size()) - *at;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const std::uint16_t defaultPort =
        provider.ConsumeBool() ? 80 : provider.ConsumeIntegral<std::uint16_t>();
    std::string url = provider.ConsumeRemainingBytesAsString();

    BoundedString<kMaxEscapedUrl> held;
    const std::string reference = ReferenceEscape(url);
    FUZZ_CHECK(EscapeUrl(url, &held) == (reference.size() <= kMaxEscapedUrl));
    if (reference.size() <= kMaxEscapedUrl) {
        FUZZ_CHECK(std::string(held.view()) == reference);
    }
    const std::string escaped = reference;
    const std::size_t restAt = url.find_first_of("?#");
    if (restAt != std::string::npos) {
        // From the first "?" or "#" on, the bytes pass unchanged.
        FUZZ_CHECK(escaped.size() >= url.size() - restAt);
        FUZZ_CHECK(escaped.compare(escaped.size() - (url.size() - restAt), std::string::npos, url,
                                   restAt) == 0);
    }

    // The host is made fit before the escaping (PrepareHost, whose rules the unit tests' table
    // holds): a host it refuses refuses the URL, one it changes stands in the URL, in ASCII.
    std::string effective = url;
    std::size_t hostAt = 0;
    std::size_t hostSize = 0;
    if (!url.empty() && !ReferenceHasUserInfo(url) && WrittenHost(url, &hostAt, &hostSize)) {
        PreparedHost prepared;
        const Failure made =
            PrepareHost(std::string_view(url).substr(hostAt, hostSize), HostText::Host, &prepared);
        if (made != Failure::None) {
            Url refused;
            Failure why = Failure::None;
            FUZZ_CHECK(!SplitUrl(url, defaultPort, &refused, &why) && why == made);
            return 0;
        }
        if (prepared.changed) {
            effective = url.substr(0, hostAt) + std::string(prepared.name.view()) +
                        url.substr(hostAt + hostSize);
            for (char c : prepared.name.view()) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
        } else {
            FUZZ_CHECK(prepared.name == std::string_view(url).substr(hostAt, hostSize));
        }
    }

    Url split;
    Url expected;
    Failure why = Failure::None;
    const bool ok = SplitUrl(url, defaultPort, &split, &why);
    FUZZ_CHECK(ok == ReferenceSplit(effective, defaultPort, &expected));
    if (!ok) {
        // Refused as a bad URL, for its user information exactly when it has some.
        FUZZ_CHECK(FailureClass(why) == BGFETCH_FAILURE_BAD_URL);
        FUZZ_CHECK((why == Failure::UserInfoInUrl) == ReferenceHasUserInfo(url));
        FUZZ_CHECK(why != Failure::BadHostName);  // PrepareHost's refusals are taken above
        return 0;
    }
    FUZZ_CHECK(split.scheme == expected.scheme);
    FUZZ_CHECK(split.host == expected.host.view() && split.port == expected.port &&
               split.path == expected.path.view() && split.rest == expected.rest.view());
    FUZZ_CHECK(split.port != 0 || defaultPort == 0);
    fuzz::CheckSplitUrl(split);
    return 0;
}

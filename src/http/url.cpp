#include "http/url.h"

namespace bgfetch::http {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsAsciiLetterOrDigit(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool PassesUnescaped(unsigned char c)
{
    if (IsAsciiLetterOrDigit(c)) {
        return true;
    }
    switch (c) {
        case '!':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '-':
        case '.':
        case '/':
        case ':':
        case '_':
        case '~':
        case '%':
            return true;
        default:
            return false;
    }
}

// Bytes that would end or split the request line, or a header line.
bool BreaksRequestLine(unsigned char c)
{
    return c <= 0x20 || c == 0x7F;
}

void AppendEscaped(std::string* out, unsigned char c)
{
    out->push_back('%');
    out->push_back(kHexDigits[c >> 4]);
    out->push_back(kHexDigits[c & 0xF]);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) {
            return false;
        }
    }
    return true;
}

// Reads the digits at the start of the port text; only the low 16 bits of the value count.
std::uint16_t PortValue(std::string_view text)
{
    std::uint16_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        value = static_cast<std::uint16_t>(value * 10u + static_cast<unsigned>(c - '0'));
    }
    return value;
}

// Splits "path?query#fragment" into path and rest, with the path limits.
bool SplitPathAndRest(std::string_view text, Url* out)
{
    std::size_t restAt = text.find_first_of("?#");
    std::string_view path = text.substr(0, restAt);
    std::string_view rest =
        restAt == std::string_view::npos ? std::string_view() : text.substr(restAt);
    if (path.size() > kMaxPath || rest.size() > kMaxRest) {
        return false;
    }
    out->path = path.empty() ? std::string("/") : std::string(path);
    out->rest = std::string(rest);
    return true;
}

// Splits an http URL (escaped or not) without applying the length limit of the whole URL.
bool SplitHttpUrl(std::string_view url, std::uint16_t defaultPort, Url* out)
{
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || !EqualsIgnoreCase(url.substr(0, colon), "http") ||
        url.substr(colon + 1, 2) != "//") {
        return false;
    }
    std::string_view rest = url.substr(colon + 3);
    // The host ends at a port, the path or the query, and at a fragment too: "#" never belongs to
    // a host name.
    std::size_t hostEnd = rest.find_first_of(":/?#");
    std::string_view host = rest.substr(0, hostEnd);
    if (host.empty() || host.size() > kMaxHost) {
        return false;
    }
    rest = hostEnd == std::string_view::npos ? std::string_view() : rest.substr(hostEnd);

    std::uint16_t port = 80;
    if (!rest.empty() && rest[0] == ':') {
        std::size_t portEnd = rest.find_first_of("/?#");
        std::string_view portText = rest.substr(
            1, portEnd == std::string_view::npos ? std::string_view::npos : portEnd - 1);
        if (portText.size() > kMaxPortText) {
            return false;
        }
        port = PortValue(portText);
        rest = portEnd == std::string_view::npos ? std::string_view() : rest.substr(portEnd);
    }
    if (port == 0) {
        port = defaultPort;
    }

    Url url2;
    if (!SplitPathAndRest(rest, &url2)) {
        return false;
    }
    url2.host = std::string(host);
    url2.port = port;
    *out = std::move(url2);
    return true;
}

bool IsSchemeChar(unsigned char c)
{
    return IsAsciiLetterOrDigit(c) || c == '+' || c == '-' || c == '.';
}

// RFC 3986 4.3: an absolute URL begins with a scheme and, for the ones this client can reach,
// "//" and an authority.
bool LooksAbsolute(std::string_view text)
{
    std::size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") {
        return false;
    }
    for (std::size_t i = 0; i < colon; ++i) {
        if (!IsSchemeChar(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

bool IsTrimmedSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::string EscapeUrl(std::string_view url)
{
    std::string out;
    out.reserve(url.size());
    std::size_t restAt = url.find_first_of("?#");
    for (std::size_t i = 0; i < url.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (i >= restAt || PassesUnescaped(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            AppendEscaped(&out, c);
        }
    }
    return out;
}

bool SplitUrl(std::string_view url, std::uint16_t defaultPort, Url* out)
{
    if (url.empty()) {
        return false;
    }
    std::string escaped = EscapeUrl(url);
    if (escaped.size() > kMaxEscapedUrl) {
        return false;
    }
    return SplitHttpUrl(escaped, defaultPort, out);
}

bool ResolveLocation(const Url& current, std::string_view location, Url* out)
{
    while (!location.empty() && IsTrimmedSpace(location.front())) {
        location.remove_prefix(1);
    }
    while (!location.empty() && IsTrimmedSpace(location.back())) {
        location.remove_suffix(1);
    }

    if (LooksAbsolute(location)) {
        // The same ceiling as for the URL the request began with; port 0 (or none written after
        // a colon) means the current port.
        Url next;
        if (location.size() > kMaxEscapedUrl || !SplitHttpUrl(location, current.port, &next)) {
            return false;
        }
        // The host goes into the Host line: bytes that would break that line are refused.
        for (char c : next.host) {
            if (BreaksRequestLine(static_cast<unsigned char>(c))) {
                return false;
            }
        }
        *out = std::move(next);
        return true;
    }

    Url next;
    next.host = current.host;
    next.port = current.port;
    if (!location.empty() && location.front() == '/') {
        if (!SplitPathAndRest(location, &next)) {
            return false;
        }
    } else {
        std::string joined = current.path.substr(0, current.path.rfind('/') + 1);
        joined.append(location);
        if (!SplitPathAndRest(joined, &next)) {
            return false;
        }
    }
    *out = std::move(next);
    return true;
}

std::string RequestTarget(const Url& url)
{
    std::string_view query = url.rest;
    query = query.substr(0, query.find('#'));
    std::string out;
    out.reserve(url.path.size() + query.size());
    for (std::string_view part : {std::string_view(url.path), query}) {
        for (char c : part) {
            if (BreaksRequestLine(static_cast<unsigned char>(c))) {
                AppendEscaped(&out, static_cast<unsigned char>(c));
            } else {
                out.push_back(c);
            }
        }
    }
    return out;
}

}  // namespace bgfetch::http

#include "http/url.h"

#include <algorithm>
#include <initializer_list>

#include "base/ascii.h"
#include "base/numbers.h"
#include "http/host_name.h"

namespace bgfetch::http {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::uint32_t kMaxPortValue = 65535;
// Room for a path while it is resolved: the current path's directory joined with a reference
// that may be as long as a whole URL, before its dot segments go.
constexpr std::size_t kMaxWorkPath = kMaxPath + kMaxEscapedUrl;
using WorkPath = BoundedString<kMaxWorkPath>;

bool PassesUnescaped(char c)
{
    if (ascii::IsLetterOrDigit(c)) {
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

// Hands each byte of `c` escaped as "%" and two lower-case hex digits to `put`.
template <class Put>
void PutEscaped(unsigned char c, Put& put)
{
    put('%');
    put(kHexDigits[c >> 4]);
    put(kHexDigits[c & 0xF]);
}

// Every byte of the request target, in turn, to `put`.
template <class Put>
void PutRequestTarget(const Url& url, Put& put)
{
    std::string_view query = url.rest;
    query = query.substr(0, query.find('#'));
    for (std::string_view part : {url.path.view(), query}) {
        for (char c : part) {
            if (BreaksRequestLine(static_cast<unsigned char>(c))) {
                PutEscaped(static_cast<unsigned char>(c), put);
            } else {
                put(c);
            }
        }
    }
}

// RFC 3986 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool IsScheme(std::string_view text)
{
    if (text.empty() || !ascii::IsLetter(text[0])) {
        return false;
    }
    for (char c : text) {
        if (!ascii::IsLetterOrDigit(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// A URI reference taken apart as RFC 3986 appendix B does, each part a view into the text.
struct Reference {
    bool hasScheme = false;
    std::string_view scheme;
    bool hasAuthority = false;
    std::string_view authority;  // after "//", up to "/", "?" or "#"
    std::string_view path;       // up to "?" or "#"
    std::string_view rest;       // from the first "?" or "#" after the path, to the end
    bool hasQuery = false;
    std::string_view query;  // with its "?", up to "#"
};

Reference ParseReference(std::string_view text)
{
    Reference ref;
    // Text before the first colon that is no scheme (a blank in it, a digit first) leaves the
    // whole reference a relative path.
    std::size_t colon = ascii::FindFirstOf(text, ":/?#");
    if (colon != std::string_view::npos && text[colon] == ':' && IsScheme(text.substr(0, colon))) {
        ref.hasScheme = true;
        ref.scheme = text.substr(0, colon);
        text.remove_prefix(colon + 1);
    }
    if (text.substr(0, 2) == "//") {
        text.remove_prefix(2);
        std::size_t end = std::min(ascii::FindFirstOf(text, "/?#"), text.size());
        ref.hasAuthority = true;
        ref.authority = text.substr(0, end);
        text.remove_prefix(end);
    }
    std::size_t restAt = std::min(ascii::FindFirstOf(text, "?#"), text.size());
    ref.path = text.substr(0, restAt);
    ref.rest = text.substr(restAt);
    if (!ref.rest.empty() && ref.rest[0] == '?') {
        ref.hasQuery = true;
        ref.query = ref.rest.substr(0, ref.rest.find('#'));
    }
    return ref;
}

// RFC 3986 3.2.3: port = *DIGIT. Anything else, or a value above 65535, is no port at all;
// leading zeros are allowed up to the length limit. An empty text reads as `ifEmpty` and 0 as
// `ifZero`.
bool ReadPort(std::string_view text, std::uint16_t ifEmpty, std::uint16_t ifZero,
              std::uint16_t* port)
{
    if (text.size() > kMaxPortText) {
        return false;
    }
    if (text.empty()) {
        *port = ifEmpty;
        return true;
    }
    std::uint64_t value = 0;
    if (!ParseDecimal(text, kMaxPortValue, &value)) {
        return false;
    }
    *port = value == 0 ? ifZero : static_cast<std::uint16_t>(value);
    return true;
}

// RFC 3986 3.2.2: where the IP-literal host ("[" IPv6address "]") at the start of `authority`
// ends, just past its "]"; 0 when the authority does not begin with "[", npos when it does but
// holds no "]". What lies between the brackets is not checked here.
std::size_t LiteralEnd(std::string_view authority)
{
    if (authority.empty() || authority[0] != '[') return 0;
    const std::size_t close = authority.find(']');
    return close == std::string_view::npos ? close : close + 1;
}

// The host and port of an authority: the host up to the first colon, or an IP literal in
// brackets, and the port after the colon that follows it. No port at all means the scheme's own.
// A literal is taken only for an IPv6 address: IPvFuture ("[v1.x]") is refused, and so is any
// text after the "]" other than a port. Failure::None, or the part that is wrong.
Failure SplitAuthority(std::string_view authority, const Scheme& scheme, std::uint16_t ifEmptyPort,
                       std::uint16_t ifZeroPort, Url* out)
{
    const std::size_t literalEnd = LiteralEnd(authority);
    if (literalEnd == std::string_view::npos ||
        (literalEnd != 0 && !IsIpv6Address(authority.substr(1, literalEnd - 2)))) {
        return Failure::BadIpLiteral;
    }
    const std::size_t colon = literalEnd != 0 ? literalEnd : authority.find(':');
    if (colon < authority.size() && authority[colon] != ':') {
        return Failure::BadIpLiteral;
    }
    std::string_view host = authority.substr(0, colon);
    if (host.empty()) {
        return Failure::NoHost;
    }
    // A "[" without its "]" was escaped with the rest: an IP literal left open.
    if (ascii::EqualsIgnoreCase(host.substr(0, 3), "%5b")) {
        return Failure::BadIpLiteral;
    }
    if (host.size() > kMaxHost) {
        return Failure::HostTooLong;
    }
    std::uint16_t port = scheme.defaultPort;
    if (colon < authority.size() &&
        !ReadPort(authority.substr(colon + 1), ifEmptyPort, ifZeroPort, &port)) {
        return Failure::BadPort;
    }
    out->host.Assign(host);
    out->hostKind = KindOfHost(host, &out->address);
    out->port = port;
    return Failure::None;
}

// Sets path and rest within their limits; an empty path becomes "/". Failure::None, or the part
// that is too long.
Failure SetPathAndRest(std::string_view path, std::string_view rest, Url* out)
{
    if (path.size() > kMaxPath) {
        return Failure::PathTooLong;
    }
    if (rest.size() > kMaxRest) {
        return Failure::QueryTooLong;
    }
    out->path.Assign(path.empty() ? std::string_view("/") : path);
    out->rest.Assign(rest);
    return Failure::None;
}

// Drops the last segment of `out` and the "/" before it.
void DropLastSegment(WorkPath* out)
{
    std::size_t slash = out->view().rfind('/');
    out->Truncate(slash == std::string_view::npos ? 0 : slash);
}

// RFC 3986 5.2.4 remove_dot_segments, step for step. Only "." and ".." as whole segments count:
// "%2e" is an encoded dot, which resolution leaves alone (2.3 treats decoding it as
// normalisation, a separate matter).
// The output is never longer than the input, so it always fits when the input does.
void RemoveDotSegments(std::string_view in, WorkPath* out)
{
    out->Clear();
    while (!in.empty()) {
        if (in.substr(0, 3) == "../") {
            in.remove_prefix(3);
        } else if (in.substr(0, 2) == "./") {
            in.remove_prefix(2);
        } else if (in.substr(0, 3) == "/./") {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.substr(0, 4) == "/../") {
            in.remove_prefix(3);
            DropLastSegment(out);
        } else if (in == "/..") {
            in = "/";
            DropLastSegment(out);
        } else if (in == "." || in == "..") {
            in = std::string_view();
        } else {
            std::size_t end = std::min(in.find('/', in[0] == '/' ? 1 : 0), in.size());
            out->Append(in.substr(0, end));
            in.remove_prefix(end);
        }
    }
}

// The query of a split URL, with its "?", without a fragment.
std::string_view QueryOf(const Url& url)
{
    std::string_view rest = url.rest;
    return !rest.empty() && rest[0] == '?' ? rest.substr(0, rest.find('#')) : std::string_view();
}

// RFC 3986 3.2.1: an "@" in the authority ends the user information before the host.
bool HoldsUserInfo(const Reference& ref)
{
    return ref.hasAuthority && ref.authority.find('@') != std::string_view::npos;
}

// Hands `failure` to the caller who asked why, and answers false.
bool Refuse(Failure failure, Failure* why)
{
    if (why != nullptr) *why = failure;
    return false;
}

}  // namespace

Endpoint EndpointOf(const Url& url)
{
    Endpoint endpoint;
    endpoint.host = url.host;
    endpoint.kind = url.hostKind;
    endpoint.address = url.address;
    endpoint.port = url.port;
    return endpoint;
}

bool HasUserInfo(std::string_view reference)
{
    return HoldsUserInfo(ParseReference(reference));
}

bool EscapeUrl(std::string_view url, BoundedString<kMaxEscapedUrl>* out)
{
    // The brackets of an IP-literal host are its delimiters, kept as they are.
    std::size_t openAt = std::string_view::npos;
    std::size_t closeAt = std::string_view::npos;
    if (const Reference ref = ParseReference(url); ref.hasAuthority) {
        const std::size_t literalEnd = LiteralEnd(ref.authority);
        if (literalEnd != 0 && literalEnd != std::string_view::npos) {
            openAt = static_cast<std::size_t>(ref.authority.data() - url.data());
            closeAt = openAt + literalEnd - 1;
        }
    }
    const auto passes = [&](std::size_t i) {
        return PassesUnescaped(url[i]) || i == openAt || i == closeAt;
    };
    // Most URLs need no escape at all: they are taken as they are.
    const std::size_t restAt = ascii::FindFirstOf(url, "?#");
    std::size_t clean = 0;
    while (clean < url.size() && clean < restAt && passes(clean)) {
        ++clean;
    }
    if (clean == url.size() || clean == restAt) {
        if (out->Assign(url)) return true;
        out->Clear();
        return false;
    }
    char escaped[kMaxEscapedUrl];
    std::size_t size = 0;
    bool fits = true;
    auto put = [&](char c) {
        if (size == sizeof escaped) {
            fits = false;
            return;
        }
        escaped[size++] = c;
    };
    for (std::size_t i = 0; i < url.size() && fits; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (i >= restAt || passes(i)) {
            put(static_cast<char>(c));
        } else {
            PutEscaped(c, put);
        }
    }
    if (!fits) {
        out->Clear();
        return false;
    }
    return out->Assign(std::string_view(escaped, size));
}

const Scheme* FindScheme(std::string_view name)
{
    for (const Scheme& scheme : kSchemes) {
        if (ascii::EqualsIgnoreCase(name, scheme.name)) {
            return &scheme;
        }
    }
    return nullptr;
}

bool NamesOtherScheme(std::string_view reference)
{
    const Reference ref = ParseReference(reference);
    return ref.hasScheme && FindScheme(ref.scheme) == nullptr;
}

bool SplitUrl(std::string_view url, std::uint16_t defaultPort, Url* out, Failure* why,
              HostRefusal* refusal)
{
    // Looked for before escaping, which would turn the "@" into "%40" inside the host.
    if (HasUserInfo(url)) {
        return Refuse(Failure::UserInfoInUrl, why);
    }
    if (url.empty()) {
        return Refuse(Failure::BadUrl, why);
    }
    // The host is made fit for the resolver before the escaping, which suits the path but would
    // turn a name's bytes into "%c3%bc": a name in any script becomes its A-labels.
    BoundedString<kMaxEscapedUrl> rebuilt;
    std::string_view written;  // the host as written, when the URL now holds another form of it
    if (const Reference raw = ParseReference(url);
        raw.hasScheme && FindScheme(raw.scheme) != nullptr && raw.hasAuthority &&
        LiteralEnd(raw.authority) == 0) {
        const std::string_view host = raw.authority.substr(0, raw.authority.find(':'));
        PreparedHost prepared;
        if (const Failure made = PrepareHost(host, HostText::Host, &prepared);
            made != Failure::None) {
            if (made == Failure::BadHostName && refusal != nullptr) {
                refusal->host.Assign(host.substr(0, refusal->host.kCapacity));
                refusal->reason.Assign(prepared.reason);
            }
            return Refuse(made, why);
        }
        if (prepared.changed) {
            const auto at = static_cast<std::size_t>(host.data() - url.data());
            if (!rebuilt.Assign(url.substr(0, at)) || !rebuilt.Append(prepared.name) ||
                !rebuilt.Append(url.substr(at + host.size()))) {
                return Refuse(Failure::UrlTooLong, why);
            }
            written = host;
            url = rebuilt;
        }
    }
    BoundedString<kMaxEscapedUrl> escaped;
    if (!EscapeUrl(url, &escaped)) {
        return Refuse(Failure::UrlTooLong, why);
    }
    Reference ref = ParseReference(escaped);
    const Scheme* scheme = ref.hasScheme ? FindScheme(ref.scheme) : nullptr;
    if (scheme == nullptr || !ref.hasAuthority) {
        return Refuse(Failure::BadUrl, why);
    }
    // RFC 3986 3.2.3: an empty port is the scheme's default, as if none were written.
    Url next;
    next.scheme = scheme;
    const std::uint16_t zeroPort = scheme == &kDefaultScheme ? defaultPort : scheme->defaultPort;
    Failure part = SplitAuthority(ref.authority, *scheme, scheme->defaultPort, zeroPort, &next);
    if (part == Failure::None) {
        // RFC 3986 6.2.2.3: the path is sent without its dot segments, as a Location's is; a
        // server need not resolve "/a/../../etc" itself, and some would do it wrongly.
        WorkPath path;
        RemoveDotSegments(ref.path, &path);
        part = SetPathAndRest(path, ref.rest, &next);
    }
    if (part != Failure::None) {
        return Refuse(part, why);
    }
    next.shownHost.Assign(written.substr(0, kMaxHost));
    *out = next;
    return true;
}

bool ResolveLocation(const Url& current, std::string_view location, Url* out, Failure* why)
{
    while (!location.empty() && ascii::IsSpace(location.front())) {
        location.remove_prefix(1);
    }
    while (!location.empty() && ascii::IsSpace(location.back())) {
        location.remove_suffix(1);
    }

    // RFC 3986 5.2.2, strict: a reference with a scheme is absolute, one with "//" is a
    // network-path reference that keeps the current scheme and brings its own authority.
    // Every path that the reference brings loses its dot segments; the fragment is dropped, as it
    // is never sent.
    Reference ref = ParseReference(location);
    if (HoldsUserInfo(ref)) {
        return Refuse(Failure::UserInfoInLocation, why);
    }
    Url next;
    WorkPath path;
    std::string_view query = ref.query;
    if (ref.hasScheme || ref.hasAuthority) {
        // The same ceiling as for the URL the request began with, "http:g" has no host, and an
        // empty port or port 0 means the current port while the scheme stays.
        const Scheme* scheme = ref.hasScheme ? FindScheme(ref.scheme) : current.scheme;
        if (scheme != nullptr && current.scheme->tls && !scheme->tls) {
            return Refuse(Failure::RedirectFromTls, why);
        }
        const std::uint16_t samePort =
            scheme == current.scheme || scheme == nullptr ? current.port : scheme->defaultPort;
        if (location.size() > kMaxEscapedUrl || scheme == nullptr || !ref.hasAuthority) {
            return Refuse(Failure::BadLocation, why);
        }
        // A server's Location is UTF-8: its host is made fit as the URL's own is.
        BoundedString<kMaxHost + 1 + kMaxPortText> authority;
        std::string_view written;
        if (LiteralEnd(ref.authority) == 0) {
            const std::string_view host = ref.authority.substr(0, ref.authority.find(':'));
            PreparedHost prepared;
            if (PrepareHost(host, HostText::Utf8, &prepared) != Failure::None) {
                return Refuse(Failure::BadLocation, why);
            }
            if (prepared.changed) {
                if (!authority.Assign(prepared.name) ||
                    !authority.Append(ref.authority.substr(host.size()))) {
                    return Refuse(Failure::BadLocation, why);
                }
                written = host;
                ref.authority = authority;
            }
        }
        if (SplitAuthority(ref.authority, *scheme, samePort, samePort, &next) != Failure::None) {
            return Refuse(Failure::BadLocation, why);
        }
        next.shownHost.Assign(written.substr(0, kMaxHost));
        next.scheme = scheme;
        // The host goes into the Host line: bytes that would break that line are refused.
        for (char c : next.host.view()) {
            if (BreaksRequestLine(static_cast<unsigned char>(c))) {
                return Refuse(Failure::BadLocation, why);
            }
        }
        RemoveDotSegments(ref.path, &path);
    } else {
        next.scheme = current.scheme;
        next.host = current.host;
        next.shownHost = current.shownHost;
        next.hostKind = current.hostKind;
        next.address = current.address;
        next.port = current.port;
        if (ref.path.empty()) {
            // Empty, query-only or fragment-only: the same resource, or another query of it.
            path.Assign(current.path);
            if (!ref.hasQuery) {
                query = QueryOf(current);
            }
        } else if (ref.path.size() > kMaxWorkPath) {
            return Refuse(Failure::BadLocation, why);
        } else if (ref.path[0] == '/') {
            RemoveDotSegments(ref.path, &path);
        } else {
            // RFC 3986 5.2.3 merge: beside the last segment of the current path.
            const std::string_view directory =
                current.path.view().substr(0, current.path.view().rfind('/') + 1);
            WorkPath merged;
            if (!merged.Assign(directory) || !merged.Append(ref.path)) {
                return Refuse(Failure::BadLocation, why);
            }
            RemoveDotSegments(merged, &path);
        }
    }
    if (SetPathAndRest(path, query, &next) != Failure::None) {
        return Refuse(Failure::BadLocation, why);
    }
    *out = next;
    return true;
}

std::size_t RequestTargetSize(const Url& url)
{
    std::size_t size = 0;
    auto count = [&size](char) { ++size; };
    PutRequestTarget(url, count);
    return size;
}

char* WriteRequestTarget(const Url& url, char* out)
{
    auto write = [&out](char c) { *out++ = c; };
    PutRequestTarget(url, write);
    return out;
}

}  // namespace bgfetch::http

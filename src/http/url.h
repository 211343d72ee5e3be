// URL escaping and splitting for the client, and resolution of a redirect's "Location".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bounded_string.h"
#include "base/endpoint.h"
#include "base/failure.h"
#include "base/ip_address.h"

namespace bgfetch::http {

// Limits of a URL the client accepts.
constexpr std::size_t kMaxEscapedUrl = 2082;
constexpr std::size_t kMaxPortText = 128;
constexpr std::size_t kMaxPath = 2048;
constexpr std::size_t kMaxRest = 2048;
// The longest "Location" value taken: beyond it no reference can resolve within the limits above.
constexpr std::size_t kMaxLocation = 8192;

// The schemes the client speaks, each with its port for a URL that names none. The client refuses
// a URL of any other scheme, and NormaliseUrl keeps only these.
struct Scheme {
    std::string_view name;
    std::uint16_t defaultPort;
    bool tls;  // spoken over TLS
};
inline constexpr Scheme kSchemes[] = {{"http", 80, false}, {"https", 443, true}};
// The scheme that a URL without one is given.
inline constexpr const Scheme& kDefaultScheme = kSchemes[0];

// RFC 3986 3.1: the spoken scheme called `name`, letter case ignored; null for any other.
const Scheme* FindScheme(std::string_view name);
// Whether `reference` begins with a scheme (RFC 3986 3.1) that the client does not speak.
bool NamesOtherScheme(std::string_view reference);

// Held in place, within the limits above, so that taking URLs apart never allocates.
struct Url {
    const Scheme* scheme = &kDefaultScheme;  // one of kSchemes
    BoundedString<kMaxHost> host;        // a name, an IPv4 address, or an IPv6 address in brackets
    // The host as the URL wrote it, when `host` is made of it (an international name, percent
    // escapes): what the trace and the outcome show beside `host`. Empty when they are the same.
    BoundedString<kMaxHost> shownHost;
    HostKind hostKind = HostKind::Name;  // decided once, as the host is taken apart
    IpAddress address;                   // for the address kinds
    std::uint16_t port = 80;
    BoundedString<kMaxPath> path;  // begins with "/"
    BoundedString<kMaxRest> rest;  // from the first "?" or "#" on, or empty; a resolved Location
                                   // keeps only its query here, never a fragment
};

// Up to the first "?" or "#", every byte other than a letter, a digit, one of !'()*-./:_~ or "%"
// becomes "%" and two lower-case hex digits; the rest passes unchanged, and so do the "[" that
// begins the authority and the first "]" after it in the authority, the delimiters of an
// IP-literal host. False when the result would be longer than kMaxEscapedUrl.
bool EscapeUrl(std::string_view url, BoundedString<kMaxEscapedUrl>* out);

// RFC 3986 3.2: whether `reference` has an authority (after its scheme's "//", or a "//" at its
// start) that holds an "@", which sets user information ("user:password@") before the host. The
// authority runs to the first "/", "?" or "#". The client takes no such URL: escaped, the name
// and any password would go to the resolver as a host.
bool HasUserInfo(std::string_view reference);

// Why a URL's host was refused as a name (Failure::BadHostName): the host as written, cut short,
// and the reason IDNA or the check gave.
struct HostRefusal {
    BoundedString<96> host;
    BoundedString<160> reason;
};

// The host is first made fit for the resolver (PrepareHost, http/host_name.h: a name in any
// script becomes its A-labels, taken from the host program's code page), then the URL is
// escaped and taken apart. False when it is empty, beyond the limits above, of a scheme
// the client does not speak, without a host, or when its port is not all digits or above 65535;
// `*why` (when not null) then says Failure::BadUrl, or Failure::UserInfoInUrl for a URL with user
// information, which is refused whatever else it holds, or Failure::BadHostName for a host that
// IDNA refuses, with what `*refusal` (when not null) says. The host is a name, or an IPv6 address in
// brackets ("[::1]", RFC 3986 3.2.2), kept with them; a literal that holds anything but an IPv6
// address (a zone identifier, IPvFuture), has no "]", or is followed by anything but a port is
// refused. Whether the host is a name or an address is decided here (KindOfHost), once.
// No port, or an empty one ("host:/p"), is the scheme's own (80, 443); port 0 becomes
// `defaultPort` for http and the scheme's own port for the others. The path loses its "." and
// ".." segments (RFC 3986 5.2.4) as a Location's does; "%2e" is not a dot.
bool SplitUrl(std::string_view url, std::uint16_t defaultPort, Url* out, Failure* why = nullptr,
              HostRefusal* refusal = nullptr);

// Resolves a "Location" value (white space trimmed at both ends, not escaped) against the URL
// that answered with it, as RFC 3986 5.2 resolves a reference: an absolute URL of a spoken
// scheme, or a network-path reference ("//host/p", which keeps the current scheme), brings its
// own host and port (an IPv6 literal in brackets as SplitUrl takes it, a name made fit as
// PrepareHost makes a UTF-8 one); any other reference keeps
// the current scheme, host and port, a relative path joins the current path's directory, a
// query-only reference keeps the current path, and an empty or fragment-only one keeps the
// current path and query. Every path the reference brings has its "." and ".." segments removed;
// the fragment is dropped. An empty port, or port 0, is the current port while the scheme stays,
// the new scheme's own when it changes.
// False when the result is of a scheme the client does not speak, has no host, has a port that
// is not all digits or above 65535, a host with bytes that would break the Host line, or is
// beyond the limits: a reference with a scheme or an authority is held to kMaxEscapedUrl as it
// stands, and every result to the path and rest limits. `*why` (when not null) then says
// Failure::BadLocation; or Failure::UserInfoInLocation for a reference with user information,
// refused before all else; or Failure::RedirectFromTls for one that leaves TLS (https to
// http): what was asked for over TLS is never fetched in plain text.
bool ResolveLocation(const Url& current, std::string_view location, Url* out,
                     Failure* why = nullptr);

// What a connection to the URL's host and port is made to.
Endpoint EndpointOf(const Url& url);

// The request target: the path and the query, without the fragment. Control bytes, space and DEL
// are escaped wherever they stand, so no value can break the request line. WriteRequestTarget
// writes RequestTargetSize bytes at `out` and returns the end.
std::size_t RequestTargetSize(const Url& url);
char* WriteRequestTarget(const Url& url, char* out);

}  // namespace bgfetch::http

// URL escaping and splitting for the client, and resolution of a redirect's "Location".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bgfetch::http {

// Limits of a URL the client accepts.
constexpr std::size_t kMaxEscapedUrl = 2082;
constexpr std::size_t kMaxHost = 256;
constexpr std::size_t kMaxPortText = 128;
constexpr std::size_t kMaxPath = 2048;
constexpr std::size_t kMaxRest = 2048;

struct Url {
    std::string host;
    std::uint16_t port = 80;
    std::string path;  // begins with "/"
    std::string rest;  // the query and fragment as given, from the first "?" or "#", or empty
};

// Up to the first "?" or "#", every byte other than a letter, a digit, one of !'()*-./:_~ or "%"
// becomes "%" and two lower-case hex digits; the rest passes unchanged.
std::string EscapeUrl(std::string_view url);

// Escapes `url` and takes it apart. False when it is empty, beyond the limits above, not http,
// or without a host. A port that comes out as 0 becomes `defaultPort`.
bool SplitUrl(std::string_view url, std::uint16_t defaultPort, Url* out);

// Resolves a "Location" value against the URL that answered with it. False when the result is
// not http, has no host, or is beyond the limits: a whole URL (after trimming) is held to
// kMaxEscapedUrl as it stands, unescaped; a relative one to the path and rest limits.
bool ResolveLocation(const Url& current, std::string_view location, Url* out);

// The request target: the path and the query, without the fragment. Control bytes, space and DEL
// are escaped wherever they stand, so no value can break the request line.
std::string RequestTarget(const Url& url);

}  // namespace bgfetch::http

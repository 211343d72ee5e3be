// IP addresses written out, as RFC 3986 3.2.2 has them in a URL's host.
#pragma once

#include <cstdint>
#include <string_view>

namespace bgfetch {

// An IPv4 or IPv6 address, in network order.
struct IpAddress {
    std::uint8_t size = 0;  // 4 or 16; 0: no address
    std::uint8_t bytes[16] = {};
};

// An IPv4address (RFC 3986 3.2.2: four dec-octets without leading zeros) into 4 bytes, an
// IPv6address (RFC 4291 2.2: eight groups of hex digits, "::" for one run of zero groups, the
// last two an IPv4 address if need be; no zone identifier, no brackets) into 16. False, leaving
// `out` in an unspecified state, for anything else: "127.1" and "0127.0.0.1" are no addresses.
bool ParseIpv4Address(std::string_view text, std::uint8_t (&out)[4]);
bool ParseIpv6Address(std::string_view text, std::uint8_t (&out)[16]);
bool IsIpv6Address(std::string_view text);
// Either form; size 0 for anything else.
IpAddress ParseIpAddress(std::string_view text);

}  // namespace bgfetch

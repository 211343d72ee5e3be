// What a connection is made to: a host, as the URL's parse decided it, and a port. Whether the
// host is a name or an address is decided once, here, and every layer after reads that decision:
// the resolver, the socket, SNI and the certificate's name check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bounded_string.h"
#include "base/ip_address.h"

namespace bgfetch {

// The longest host taken, as a URL writes it.
constexpr std::size_t kMaxHost = 256;

enum class HostKind : std::uint8_t {
    Name,  // anything but an address below: resolved, sent as SNI, matched with DNS names
    Ipv4,  // a strict dotted quad ("127.0.0.1"); "127.1" and "0127.0.0.1" are names
    Ipv6,  // an IPv6 address in brackets ("[::1]")
};

struct Endpoint {
    static constexpr std::size_t kMaxAuthority = kMaxHost + 6;  // "host:65535"

    BoundedString<kMaxHost> host;  // a name, an IPv4 address, or an IPv6 address in brackets
    HostKind kind = HostKind::Name;
    IpAddress address;  // for the address kinds
    std::uint16_t port = 0;

    bool empty() const { return host.empty(); }
    // The host without brackets: what the resolver, a certificate's names and the trace see.
    std::string_view Bare() const;
    // "host:port", an IPv6 address in brackets.
    BoundedString<kMaxAuthority> Authority() const;
};

// What `host` is (a name, a strict dotted quad, or an IPv6 address in brackets), with its address
// bytes for the address kinds.
HostKind KindOfHost(std::string_view host, IpAddress* address);

// An endpoint for `host` and `port`, its kind decided by KindOfHost. False when the host is longer
// than kMaxHost.
bool MakeEndpoint(std::string_view host, std::uint16_t port, Endpoint* out);

// The same host (letter case ignored, as RFC 3986 3.2.2 compares it) and the same port.
bool SameEndpoint(const Endpoint& a, const Endpoint& b);

// `host` without the brackets of an IPv6 literal; any other host as it is.
std::string_view WithoutBrackets(std::string_view host);
// A name without the trailing dot that marks it fully qualified, which changes nothing of it.
std::string_view WithoutTrailingDot(std::string_view name);

}  // namespace bgfetch

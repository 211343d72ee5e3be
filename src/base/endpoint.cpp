#include "base/endpoint.h"

#include "base/ascii.h"
#include "base/numbers.h"

namespace bgfetch {

std::string_view WithoutBrackets(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

std::string_view WithoutTrailingDot(std::string_view name)
{
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

std::string_view Endpoint::Bare() const
{
    return WithoutBrackets(host);
}

BoundedString<Endpoint::kMaxAuthority> Endpoint::Authority() const
{
    BoundedString<kMaxAuthority> authority;
    authority.Assign(host);
    authority.Append(':');
    authority.Append(Decimal(port));
    return authority;
}

HostKind KindOfHost(std::string_view host, IpAddress* address)
{
    *address = IpAddress{};
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        if (ParseIpv6Address(host.substr(1, host.size() - 2), address->bytes)) {
            address->size = 16;
            return HostKind::Ipv6;
        }
        *address = IpAddress{};
        return HostKind::Name;
    }
    std::uint8_t v4[4];
    if (ParseIpv4Address(host, v4)) {
        address->size = 4;
        for (int i = 0; i < 4; ++i) address->bytes[i] = v4[i];
        return HostKind::Ipv4;
    }
    return HostKind::Name;
}

bool MakeEndpoint(std::string_view host, std::uint16_t port, Endpoint* out)
{
    if (!out->host.Assign(host)) return false;
    out->kind = KindOfHost(host, &out->address);
    out->port = port;
    return true;
}

bool SameEndpoint(const Endpoint& a, const Endpoint& b)
{
    return a.port == b.port && ascii::EqualsIgnoreCase(a.host, b.host);
}

}  // namespace bgfetch

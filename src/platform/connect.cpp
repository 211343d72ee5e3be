#include "platform/connect.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/numbers.h"

namespace bgfetch::platform {

static_assert(sizeof(sockaddr_storage) <= Address::kMaxSize, "an address must fit");
static_assert(alignof(sockaddr_storage) <= 8, "an address must be aligned for the socket calls");

namespace {

struct FreeAddresses {
    void operator()(addrinfo* first) const { ::freeaddrinfo(first); }
};

// The one address of a socket address written out, `size` bytes at `ip`.
AddressList OneAddress(int family, const void* ip, std::size_t size)
{
    Address address{};
    address.family = family;
    address.type = SOCK_STREAM;
    address.protocol = IPPROTO_TCP;
    address.size = size;
    std::memcpy(address.bytes, ip, size);
    AddressList addresses;
    addresses.push_back(address);
    return addresses;
}

}  // namespace

AddressList ResolveHost(const Endpoint& peer)
{
    // An address written out needs no resolver: its one result, as getaddrinfo would give it.
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    v4.sin_port = v6.sin6_port = htons(peer.port);
    if (peer.kind == HostKind::Ipv4) {
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, peer.address.bytes, 4);
        return OneAddress(AF_INET, &v4, sizeof v4);
    }
    if (peer.kind == HostKind::Ipv6) {
        v6.sin6_family = AF_INET6;
        std::memcpy(&v6.sin6_addr, peer.address.bytes, 16);
        return OneAddress(AF_INET6, &v6, sizeof v6);
    }
    AddressList addresses;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    BoundedString<kMaxHost> name;
    name.Assign(peer.Bare());
    addrinfo* first = nullptr;
    if (::getaddrinfo(name.c_str(), Decimal(peer.port).c_str(), &hints, &first) != 0) {
        return addresses;
    }
    const std::unique_ptr<addrinfo, FreeAddresses> found(first);
    for (const addrinfo* at = found.get(); at != nullptr; at = at->ai_next) {
        const auto size = static_cast<std::size_t>(at->ai_addrlen);
        if (at->ai_addr == nullptr || size == 0 || size > Address::kMaxSize) {
            continue;
        }
        Address address{};
        address.family = at->ai_family;
        address.type = at->ai_socktype;
        address.protocol = at->ai_protocol;
        address.size = size;
        std::memcpy(address.bytes, at->ai_addr, size);
        if (!addresses.push_back(address)) {
            break;
        }
    }
    return addresses;
}

void FormatAddress(const Address& address, char* out, std::size_t size)
{
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(address.bytes),
                      static_cast<socklen_t>(address.size), host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        std::snprintf(out, size, "?");
        return;
    }
    const bool v6 = address.family == AF_INET6;
    std::snprintf(out, size, v6 ? "[%s]:%s" : "%s:%s", host, service);
}

Fault SystemFault(Failure kind, int error)
{
    Fault fault(kind);
    if (error != 0) {
        char words[160];
        FormatSystemError(error, words, sizeof words);
        fault.reason.Assign(std::string_view(words).substr(0, fault.reason.kCapacity));
    }
    return fault;
}

namespace {

const char* DescribeAttempt(Failure kind, const Fault& fault)
{
    switch (kind) {
        case Failure::None:
            return "connected";
        case Failure::TimedOut:
            return "timed out";
        case Failure::Stopped:
            return "stopped";
        default:
            return fault.reason.empty() ? "failed" : fault.reason.c_str();
    }
}

}  // namespace

Fault ConnectToHost(const Resolver& resolve, const Endpoint& peer, std::uint32_t timeoutMs,
                    const std::atomic<bool>& woken, const ConnectAttempt& attempt, Trace* trace)
{
    if (woken.load(std::memory_order_acquire)) {
        return Failure::Stopped;
    }
    const AddressList addresses = resolve(peer);
    if (addresses.empty()) {
        TraceLine(trace, "resolve %s: not resolved", peer.host.c_str());
        return Failure::NotResolved;
    }
    TraceLine(trace, "resolve %s: %u address%s", peer.host.c_str(),
              static_cast<unsigned>(addresses.size()), addresses.size() == 1 ? "" : "es");
    // An unreachable address (an IPv6 one without a route, one dead server of several) must not
    // hide a reachable one after it.
    Fault fault(Failure::ConnectFailed);
    for (const Address& address : addresses) {
        if (woken.load(std::memory_order_acquire)) {
            return Failure::Stopped;
        }
        const AttemptResult result = attempt(address, Deadline(timeoutMs));
        fault = result.kind == Failure::ConnectFailed ? SystemFault(result.kind, result.error)
                                                      : Fault(result.kind);
        // Words only where someone may read them: a failed attempt, or the trace.
        if (fault || trace != nullptr) {
            char text[64];
            FormatAddress(address, text, sizeof text);
            TraceLine(trace, "connect %s: %s", text, DescribeAttempt(result.kind, fault));
            if (fault) fault.peer.Assign(text);
        }
        if (!fault || fault.kind == Failure::Stopped) {
            return fault;
        }
    }
    return fault;
}

Fault SocketTransportBase::Open(const Endpoint& peer, std::uint32_t timeoutMs)
{
    Close();
    return ConnectToHost(
        resolve_, peer, timeoutMs, woken_,
        [this](const Address& address, const Deadline& deadline) {
            return ConnectTo(address, deadline);
        },
        trace_);
}

}  // namespace bgfetch::platform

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

namespace bgfetch::platform {

static_assert(sizeof(sockaddr_storage) <= Address::kMaxSize, "an address must fit");
static_assert(alignof(sockaddr_storage) <= 8, "an address must be aligned for the socket calls");

namespace {

struct FreeAddresses {
    void operator()(addrinfo* first) const { ::freeaddrinfo(first); }
};

// The four numbers of a dotted-quad IPv4 address in its strict form ("127.0.0.1": decimal, no
// leading zero, each at most 255), in network order; false for anything else.
bool ParseDottedQuad(const char* text, unsigned char (&out)[4])
{
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *text++ != '.') {
            return false;
        }
        unsigned value = 0;
        int digits = 0;
        while (*text >= '0' && *text <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(*text++ - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[-digits] == '0')) {
            return false;
        }
        out[part] = static_cast<unsigned char>(value);
    }
    return *text == '\0';
}

bool IsIpv6Text(const char* host)
{
    return std::strchr(host, ':') != nullptr;
}

}  // namespace

AddressList ResolveHost(const char* host, std::uint16_t port)
{
    // An address written out needs no resolver: its one result, as getaddrinfo would give it.
    if (unsigned char quad[4]; ParseDottedQuad(host, quad)) {
        sockaddr_in ip{};
        ip.sin_family = AF_INET;
        ip.sin_port = htons(port);
        std::memcpy(&ip.sin_addr, quad, sizeof quad);
        Address address{};
        address.family = AF_INET;
        address.type = SOCK_STREAM;
        address.protocol = IPPROTO_TCP;
        address.size = sizeof ip;
        std::memcpy(address.bytes, &ip, sizeof ip);
        AddressList addresses;
        addresses.push_back(address);
        return addresses;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    // No name holds a colon: such a host is an IPv6 address written out, which the system reads
    // without a look-up, or nothing at all.
    if (IsIpv6Text(host)) {
        hints.ai_family = AF_INET6;
        hints.ai_flags |= AI_NUMERICHOST;
    }
    addrinfo* first = nullptr;
    // The port's digits, without the C library's formatting.
    char service[6];
    char* digits = service + sizeof service;
    *--digits = '\0';
    unsigned value = port;
    do {
        *--digits = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    AddressList addresses;
    if (::getaddrinfo(host, digits, &hints, &first) != 0) {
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

namespace {

const char* DescribeAttempt(const AttemptResult& result, const FailureDetail& detail)
{
    switch (result.status) {
        case IoStatus::Ok:
            return "connected";
        case IoStatus::TimedOut:
            return "timed out";
        case IoStatus::Woken:
            return "stopped";
        default:
            return detail.reason[0] != '\0' ? detail.reason : "failed";
    }
}

}  // namespace

IoStatus ConnectToHost(const Resolver& resolve, const char* host, std::uint16_t port,
                       std::uint32_t timeoutMs, const std::atomic<bool>& woken,
                       const ConnectAttempt& attempt, FailureDetail* detail, Trace* trace)
{
    FailureDetail scratch;
    FailureDetail& said = detail != nullptr ? *detail : scratch;
    said = FailureDetail();
    if (woken.load(std::memory_order_acquire)) {
        return IoStatus::Woken;
    }
    const AddressList addresses = resolve(host, port);
    // An IPv6 address is shown in brackets, as a URL writes it.
    const char* const open = IsIpv6Text(host) ? "[" : "";
    const char* const close = *open != '\0' ? "]" : "";
    if (addresses.empty()) {
        TraceLine(trace, "resolve %s%s%s: not resolved", open, host, close);
        return IoStatus::NotResolved;
    }
    TraceLine(trace, "resolve %s%s%s: %u address%s", open, host, close,
              static_cast<unsigned>(addresses.size()), addresses.size() == 1 ? "" : "es");
    // An unreachable address (an IPv6 one without a route, one dead server of several) must not
    // hide a reachable one after it.
    IoStatus status = IoStatus::Failed;
    for (const Address& address : addresses) {
        if (woken.load(std::memory_order_acquire)) {
            return IoStatus::Woken;
        }
        const bool last = &address == addresses.end() - 1;
        const AttemptResult result = attempt(address, Deadline(timeoutMs), last);
        status = result.status;
        // Words only where someone may read them: a failed attempt, or the trace.
        said.address[0] = '\0';
        said.reason[0] = '\0';
        if (status != IoStatus::Ok || trace != nullptr) {
            FormatAddress(address, said.address, sizeof said.address);
        }
        if (status == IoStatus::Failed && result.error != 0) {
            FormatSystemError(result.error, said.reason, sizeof said.reason);
        }
        TraceLine(trace, "connect %s: %s", said.address, DescribeAttempt(result, said));
        if (status == IoStatus::Ok || status == IoStatus::Woken) {
            return status;
        }
    }
    return status;
}

}  // namespace bgfetch::platform

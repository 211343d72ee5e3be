// Name resolution and the connect loop over the resolved addresses, the same for every platform:
// a socket transport supplies only the single connect attempt that its system calls make.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http/transport.h"
#include "platform/deadline.h"

namespace bgfetch::platform {

// One address that a host name resolved to, in the form the socket calls take it.
struct Address {
    static constexpr std::size_t kMaxSize = 128;  // the size of sockaddr_storage

    int family = 0;
    int type = 0;
    int protocol = 0;
    std::size_t size = 0;  // the bytes of `bytes` in use
    alignas(8) unsigned char bytes[kMaxSize] = {};
};
using AddressList = std::vector<Address>;

// The addresses of `host` on `port`, in the order to try them; empty when the name does not
// resolve.
using Resolver = std::function<AddressList(const std::string& host, std::uint16_t port)>;

// The system's resolver (getaddrinfo): any address family, TCP, in the order returned. A single
// blocking call that nothing can wake. On Windows, Winsock must have been started.
AddressList ResolveHost(const std::string& host, std::uint16_t port);

// One connect attempt of a transport, to `address` and bounded by `deadline`: Ok once connected,
// with the socket kept; otherwise Failed, TimedOut or Woken, with no socket left open.
using ConnectAttempt =
    std::function<http::IoStatus(const Address& address, const Deadline& deadline)>;

// What Transport::Connect does: resolves `host` with `resolve`, then tries each address in the
// order given, each attempt with a deadline of its own, until one connects (Ok). NotResolved when
// there is no address. Woken, with no further attempt, when `woken` is set before the
// resolution, after it or between two attempts, or when an attempt was woken. Otherwise the
// outcome of the last attempt.
http::IoStatus ConnectToHost(const Resolver& resolve, const std::string& host, std::uint16_t port,
                             std::uint32_t timeoutMs, const std::atomic<bool>& woken,
                             const ConnectAttempt& attempt);

}  // namespace bgfetch::platform

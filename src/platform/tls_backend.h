// What a TLS library does for the TLS front (tls.cpp): one connection's handshake, with the check
// of the server's certificate, and its records, over the front's lower transport. One file per
// library defines CreateTlsBackend and TlsBuilt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/endpoint.h"
#include "base/failure.h"
#include "platform/memory.h"
#include "platform/transport.h"

namespace bgfetch::platform {

// The peer as the handshake names it.
struct TlsPeer {
    // The host the certificate must be for: no brackets, no trailing dot (RFC 6066 3). For a name
    // it is also sent as SNI.
    const char* name;
    HostKind kind;
    IpAddress address;  // for the address kinds: matched with the certificate's IP addresses
};

// What the trace shows of a handshake; written only when asked for.
struct HandshakeFacts {
    char version[16] = "";  // "TLS 1.3"
    char cipher[96] = "";
    char alpn[32] = "";      // the protocol agreed on; empty: none
    char subject[384] = "";  // of the server's certificate, once it is known
    char issuer[384] = "";
};

class TlsBackend : public NoThrowNew {
public:
    virtual ~TlsBackend() = default;

    // The handshake with `peer` over the lower transport (open), each wait bounded by
    // `timeoutMs`: TLS 1.2 at least, ALPN "http/1.1", SNI for a name, and the server's
    // certificate checked against the trust store and `peer`. A fault of the lower transport is
    // its own; a refusal is a TLS or certificate failure with the library's words. `facts`, when
    // not null, is filled in as far as the handshake got.
    virtual Fault Handshake(const TlsPeer& peer, std::uint32_t timeoutMs,
                            HandshakeFacts* facts) = 0;
    virtual Fault Send(const char* data, std::size_t size, std::uint32_t timeoutMs) = 0;
    // ConnectionClosed after the server's close_notify; TlsTruncated for a close without one.
    virtual Fault Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                          std::size_t* received) = 0;
    // Our close_notify, if the lower transport takes it at once; the session ends. The front
    // closes the lower transport after it.
    virtual void Close() = 0;
};

// A backend over `lower`, which outlives it; null when out of memory or without TLS.
std::unique_ptr<TlsBackend> CreateTlsBackend(Transport& lower);

}  // namespace bgfetch::platform

// Where the client's connections come from. The client names what makes a connection different
// (the ConnectionKey: scheme, origin and proxy) and the Connector hands it a ready transport for
// it, or the fault that stopped one: one function lays every layer, in order (a socket to the
// first hop, a CONNECT tunnel through a proxy for TLS, then TLS), so the client does not know
// which layers a connection has. What the layers are made of is the Network's: the library's
// sockets and TLS, or a test's scripts.
#pragma once

#include <cstdint>
#include <memory>

#include "base/bounded_string.h"
#include "base/endpoint.h"
#include "base/failure.h"
#include "http/proxy_choice.h"
#include "platform/memory.h"
#include "platform/trace_line.h"
#include "platform/transport.h"

namespace bgfetch::http {

class ConnectionPool;

// Everything that makes one connection different from another, held in place.
struct ConnectionKey {
    static constexpr std::size_t kMaxScheme = 16;

    BoundedString<kMaxScheme> scheme;  // "http", "https"
    bool tls = false;                  // the scheme is spoken over TLS
    Endpoint origin;
    Endpoint proxy;  // the proxy that the connection goes through; empty: none
};

// Whether a connection made for `kept` may carry a request for `wanted`: the same scheme, origin
// and proxy (letter case ignored, as RFC 3986 3.1 and 3.2.2 compare them), ports and all.
bool SameConnection(const ConnectionKey& kept, const ConnectionKey& wanted);

// The network beneath the client: what a connection's layers are made of.
class Network {
public:
    virtual ~Network() = default;

    // The socket of a new connection for `key`, not yet open; null when none can be made. Called
    // on the request's worker thread only.
    virtual std::unique_ptr<platform::Transport> NewSocket(const ConnectionKey& key) = 0;
    // TLS over `lower` (open), not yet opened; null when none can be made.
    virtual std::unique_ptr<platform::Transport> NewTls(
        std::unique_ptr<platform::Transport> lower) = 0;
    // Whether TLS is spoken at all: without it a TLS connection fails before anything connects.
    virtual bool TlsBuilt() const { return true; }
    // Where the client reads the proxy settings, anew for each URL it fetches (a redirect's
    // included). Null: no proxy is ever used.
    virtual const ProxySettings* Proxies() const { return nullptr; }
    // Where connections wait between requests, while the host keeps them; null: a connection
    // serves one request and the redirects that follow it on the same key. Read anew at each
    // request.
    virtual ConnectionPool* Pool() const { return nullptr; }
};

class Connector {
public:
    // Lays its connections' layers on `network`; without one (null), every connection fails
    // with Failure::NoTransport.
    explicit Connector(std::unique_ptr<Network> network);

    // A ready connection for `key` into `*out`, or the fault that stopped it: a socket opened to
    // the first hop (the origin, or the proxy), then through a proxy a tunnel to the origin for
    // TLS, then TLS with the origin. A proxy's part in a fault is named as the proxy's
    // (ProxyNotResolved, ProxyConnectFailed...). `stop` is armed with the layers as they are
    // made, so a stop from another thread ends the wait in progress; `trace` gets each layer's
    // lines. Each wait is bounded by `timeoutMs`.
    Fault Connect(const ConnectionKey& key, std::uint32_t timeoutMs, platform::StopSignal& stop,
                  platform::Trace* trace, std::unique_ptr<platform::Transport>* out);

    const ProxySettings* Proxies() const { return network_ ? network_->Proxies() : nullptr; }
    ConnectionPool* Pool() const { return network_ ? network_->Pool() : nullptr; }

private:
    std::unique_ptr<Network> network_;
};

}  // namespace bgfetch::http

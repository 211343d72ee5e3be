// How the client comes by its connections: it names what makes a connection different (the
// ConnectionKey) and is handed a transport for it. The library's connector makes socket
// transports; tests hand in scripted ones. A connection is kept for a later request only when
// the later request's key is the same.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "http/bounded_string.h"
#include "http/proxy_choice.h"
#include "http/url.h"
#include "platform/transport.h"

namespace bgfetch::http {

// Everything that makes one connection different from another, held in place.
struct ConnectionKey {
    static constexpr std::size_t kMaxScheme = 16;
    static constexpr std::size_t kMaxProxy = kMaxHost + 6;  // "host:port"

    BoundedString<kMaxScheme> scheme;  // "http"
    BoundedString<kMaxHost> host;
    std::uint16_t port = 0;
    BoundedString<kMaxProxy> proxy;  // the proxy that the connection goes through; empty: none
};

// Whether a connection made for `kept` may carry a request for `wanted`: the same scheme, host
// and proxy (letter case ignored, as RFC 3986 3.1 and 3.2.2 compare them) and the same port.
bool SameConnection(const ConnectionKey& kept, const ConnectionKey& wanted);

class Connector {
public:
    virtual ~Connector() = default;

    // A transport for a new connection with `key`, not yet connected: the client calls its
    // Connect. Null when none can be made (out of memory, or a scheme or proxy this connector
    // does not serve). For a key with a proxy it is a plain transport that the client connects
    // to the proxy; for a TLS scheme the client lays its tunnel (ProxyTunnel) over it and hands
    // that to MakeTlsTransport. Called on the request's worker thread only.
    virtual std::unique_ptr<platform::Transport> MakeTransport(const ConnectionKey& key) = 0;
    // TLS over `lower` (a tunnel through a proxy), which it owns. Null when none can be made;
    // so is it from a connector without TLS over a proxy.
    virtual std::unique_ptr<platform::Transport> MakeTlsTransport(
        std::unique_ptr<platform::Transport> lower)
    {
        (void)lower;
        return nullptr;
    }
    // Where the client reads the proxy settings, anew for each URL it fetches (a redirect's
    // included). Null: no proxy is ever used.
    virtual const ProxySettings* Proxies() const { return nullptr; }
};

}  // namespace bgfetch::http

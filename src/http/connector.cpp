#include "http/connector.h"

#include <utility>

#include "base/ascii.h"
#include "http/proxy_tunnel.h"

namespace bgfetch::http {
namespace {

using platform::Transport;

// Opens `layer`, the new top of a connection, to `peer`, with a stop able to reach it meanwhile.
// Disarmed again before it returns: the layers change hands only while no stop can reach them.
Fault OpenLayer(Transport* layer, const Endpoint& peer, std::uint32_t timeoutMs,
                platform::StopSignal& stop, platform::Trace* trace)
{
    if (layer == nullptr) {
        return Failure::NoTransport;
    }
    layer->SetTrace(trace);
    stop.Arm(layer);
    Fault fault = layer->Open(peer, timeoutMs);
    stop.Arm(nullptr);
    return fault;
}

// A fault of the socket to a proxy, named as the proxy's.
Fault AsProxyFault(Fault fault)
{
    if (fault.kind == Failure::NotResolved) {
        fault.kind = Failure::ProxyNotResolved;
    } else if (fault.kind == Failure::ConnectFailed) {
        fault.kind = Failure::ProxyConnectFailed;
    }
    return fault;
}

}  // namespace

bool SameConnection(const ConnectionKey& kept, const ConnectionKey& wanted)
{
    return ascii::EqualsIgnoreCase(kept.scheme, wanted.scheme) &&
           SameEndpoint(kept.origin, wanted.origin) && SameEndpoint(kept.proxy, wanted.proxy);
}

Connector::Connector(std::unique_ptr<Network> network) : network_(std::move(network)) {}

Fault Connector::Connect(const ConnectionKey& key, std::uint32_t timeoutMs,
                         platform::StopSignal& stop, platform::Trace* trace,
                         std::unique_ptr<Transport>* out)
{
    out->reset();
    if (!network_) {
        return Failure::NoTransport;
    }
    if (key.tls && !network_->TlsBuilt()) {
        return Failure::TlsNotBuilt;
    }
    // Through a proxy, the socket goes to the proxy: plain HTTP asks it for the origin in each
    // request, TLS goes through a tunnel to the origin, whose name the TLS layer checks.
    const bool proxied = !key.proxy.empty();
    std::unique_ptr<Transport> connection = network_->NewSocket(key);
    Fault fault =
        OpenLayer(connection.get(), proxied ? key.proxy : key.origin, timeoutMs, stop, trace);
    if (fault && proxied) {
        fault = AsProxyFault(std::move(fault));
    }
    if (!fault && proxied && key.tls) {
        connection = ProxyTunnel::Make(std::move(connection));
        fault = OpenLayer(connection.get(), key.origin, timeoutMs, stop, trace);
    }
    if (!fault && key.tls) {
        connection = network_->NewTls(std::move(connection));
        fault = OpenLayer(connection.get(), key.origin, timeoutMs, stop, trace);
        // The connection was made: what timed out is the server's part of the handshake.
        if (fault.kind == Failure::TimedOut) fault.kind = Failure::TlsHandshakeTimedOut;
    }
    if (!fault) {
        *out = std::move(connection);
    }
    return fault;
}

}  // namespace bgfetch::http

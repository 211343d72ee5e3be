// A tunnel through an HTTP proxy as a layer over the connection to the proxy (RFC 9110 9.3.6): its
// Open asks the proxy with CONNECT for a tunnel to the peer it is given; from then on every byte
// passes through unchanged. TLS goes over it to the origin, whose name the TLS layer checks, so the
// proxy sees nothing but the origin's name and port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/endpoint.h"
#include "base/failure.h"
#include "platform/transport.h"

namespace bgfetch::http {

// The most the proxy's answer to a CONNECT may take, its head being all of it.
constexpr std::size_t kMaxTunnelAnswer = 8192;

class ProxyTunnel final : public platform::LayeredTransport {
public:
    // Over `lower`, which it owns and which is open to the proxy. Null when out of memory or when
    // `lower` is null.
    static std::unique_ptr<ProxyTunnel> Make(std::unique_ptr<platform::Transport> lower);

    // Sends "CONNECT host:port" for `peer` and reads the proxy's answer: its head, which a 2xx
    // answer ends; the answer is no part of what Receive hands over. A 2xx answer with nothing
    // after its head opens the tunnel. Anything else closes the connection and fails with the
    // proxy's part in it: ProxyAuthRequired and ProxyRefusedTunnel (with the answer's status and
    // reason phrase), ProxyBadAnswer, ProxyBytesAfterAnswer, ProxyClosed, ProxyTimedOut,
    // OutOfMemory; or Stopped.
    Fault Open(const Endpoint& peer, std::uint32_t timeoutMs) override;

private:
    using LayeredTransport::LayeredTransport;
    Fault Refuse(Fault fault);
    Fault ReadAnswer(std::uint32_t timeoutMs);

    char answer_[kMaxTunnelAnswer];
};

}  // namespace bgfetch::http

/*
 * Asks an HTTP proxy for a tunnel over a connection that is already open, and decides whether it
 * was granted. Open sends one CONNECT request through the lower transport, then ReadAnswer gathers
 * the reply in answer_ until its header block is whole, and judges the status. The named proxy
 * failures leave through Refuse, which closes the lower connection first.
 */
#include "http/proxy_tunnel.h"

#include <new>
#include <utility>

#include "http/header_block.h"
#include "http/masked_trace.h"
#include "platform/trace_line.h"

namespace bgfetch::http {

namespace {

// The CONNECT request: RFC 9110 9.3.6, the target in authority form, and Host the same.
constexpr std::size_t kMaxConnectRequest = 2 * Endpoint::kMaxAuthority + 64;

}  // namespace

std::unique_ptr<ProxyTunnel> ProxyTunnel::Make(std::unique_ptr<platform::Transport> lower)
{
    if (!lower) return nullptr;
    return std::unique_ptr<ProxyTunnel>(new (std::nothrow) ProxyTunnel(std::move(lower)));
}

// Closing before returning keeps a half-made tunnel from being used: bytes of the proxy still on
// their way could otherwise be read as the origin's.
Fault ProxyTunnel::Refuse(Fault fault)
{
    lower().Close();
    return fault;
}

Fault ProxyTunnel::Open(const Endpoint& peer, std::uint32_t timeoutMs)
{
    const auto authority = peer.Authority();
    // The fixed text around the two authorities takes 54 bytes, within the 64 that
    // kMaxConnectRequest allows for it. Longer fixed text needs a larger bound.
    BoundedString<kMaxConnectRequest> request;
    request.Append("CONNECT ");
    request.Append(authority);
    request.Append(" HTTP/1.1\r\nHost: ");
    request.Append(authority);
    request.Append("\r\nUser-Agent: bgfetch/1.0\r\n\r\n");
    TraceLines(trace(), "> ", request, kMaxConnectRequest);
    Fault sent = lower().Send(request.data(), request.size(), timeoutMs);
    // Failures of the lower layer are renamed here, so that the caller can tell a fault at the
    // proxy from one at the origin.
    if (sent.kind == Failure::SendFailed) {
        return Refuse(Failure::ProxyClosed);
    }
    if (sent.kind == Failure::TimedOut) {
        return Refuse(Failure::ProxyTimedOut);
    }
    if (sent) {
        return sent;
    }
    return ReadAnswer(timeoutMs);
}

Fault ProxyTunnel::ReadAnswer(std::uint32_t timeoutMs)
{
    std::size_t held = 0;
    std::size_t end = 0;
    while (end == 0) {
        // Tested before the receive, because Receive needs room for at least one byte. A head that
        // fills answer_ without ending is a bad answer.
        if (held == sizeof answer_) {
            return Refuse(Failure::ProxyBadAnswer);
        }
        std::size_t received = 0;
        Fault got = lower().Receive(answer_ + held, sizeof answer_ - held, timeoutMs, &received);
        switch (got.kind) {
            case Failure::None:
                break;
            case Failure::TimedOut:
                return Refuse(Failure::ProxyTimedOut);
            case Failure::ConnectionClosed:
            case Failure::ReceiveFailed:
                return Refuse(Failure::ProxyClosed);
            default:
                return got;
        }
        const std::size_t scanned = held;
        held += received;
        // The end is the offset just past the blank line, and 0 means not found yet. "HTTP/1.1 200
        // OK" with its blank line gives 19; if 25 bytes are held then, the last 6 are not the
        // head's.
        end = FindHeaderBlockEnd(answer_, held, scanned);
    }
    TraceLines(trace(), "< ", std::string_view(answer_, end), kMaxTunnelAnswer);
    ResponseHead head;
    if (const Failure parsed = ParseHeaderBlock(std::string_view(answer_, end), &head);
        parsed != Failure::None) {
        return Refuse(parsed == Failure::OutOfMemory ? parsed : Failure::ProxyBadAnswer);
    }
    if (head.statusCode < 200 || head.statusCode > 299) {
        Fault refusal(head.statusCode == 407 ? Failure::ProxyAuthRequired
                                             : Failure::ProxyRefusedTunnel);
        refusal.status = head.statusCode;
        // The reason phrase comes from the proxy and may be of any length up to the head's, so it
        // is cut to what the field holds.
        refusal.answer.Assign(head.reason.substr(0, refusal.answer.kCapacity));
        return Refuse(std::move(refusal));
    }
    // RFC 9110 9.3.6: after a 2xx answer the connection is the tunnel, and the proxy says nothing
    // more; a byte from it now would be taken for the origin's.
    if (held != end) {
        return Refuse(Failure::ProxyBytesAfterAnswer);
    }
    return Failure::None;
}

}  // namespace bgfetch::http

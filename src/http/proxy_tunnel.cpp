/*
 * Opens a tunnel through an HTTP proxy over a lower transport that it owns. Connect reaches the
 * proxy, sends a CONNECT request whose target PutAuthority writes, and ends in ReadAnswer, which
 * gathers the head of the answer in answer_ and judges it. Failures blamed on the proxy once the
 * request is being sent go through Refuse, which records the reason and closes the lower
 * transport. Other statuses go back as they are, with failure_ left at None.
 */
#include "http/proxy_tunnel.h"

#include <cstdio>
#include <new>
#include <utility>

#include "http/header_block.h"
#include "http/masked_trace.h"
#include "platform/trace_line.h"

namespace bgfetch::http {

namespace {

// The CONNECT request: RFC 9110 9.3.6, the target in authority form, and Host the same.
constexpr std::size_t kMaxConnectRequest = 2 * (kMaxHost + 8) + 64;

// Beyond the host an authority takes at most 8 bytes, two brackets, a colon and five port digits,
// which is the 8 in kMaxConnectRequest. A bare ::1 with port 443 becomes [::1]:443, while [::1]
// keeps the brackets it has.
void PutAuthority(BoundedString<kMaxConnectRequest>* out, std::string_view host, std::uint16_t port)
{
    const bool v6 = host.find(':') != std::string_view::npos && host.front() != '[';
    char digits[8];
    const int written = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(port));
    if (v6) out->Append('[');
    out->Append(host);
    if (v6) out->Append(']');
    out->Append(':');
    out->Append(std::string_view(digits, written > 0 ? static_cast<std::size_t>(written) : 0));
}

}  // namespace

std::unique_ptr<ProxyTunnel> ProxyTunnel::Make(std::unique_ptr<platform::Transport> lower,
                                               std::string_view proxyHost, std::uint16_t proxyPort)
{
    // The other methods use lower_ without a check, so a null one has to stop here.
    if (!lower) return nullptr;
    return std::unique_ptr<ProxyTunnel>(new (std::nothrow)
                                            ProxyTunnel(std::move(lower), proxyHost, proxyPort));
}

ProxyTunnel::ProxyTunnel(std::unique_ptr<platform::Transport> lower, std::string_view proxyHost,
                         std::uint16_t proxyPort)
    : lower_(std::move(lower)), proxyPort_(proxyPort)
{
    proxyHost_.Assign(proxyHost.substr(0, proxyHost_.kCapacity));
}

void ProxyTunnel::SetTrace(platform::Trace* trace)
{
    trace_ = trace;
    lower_->SetTrace(trace);
}

ProxyTunnel::IoStatus ProxyTunnel::Refuse(Failure failure, IoStatus status)
{
    failure_ = failure;
    lower_->Close();
    return status;
}

ProxyTunnel::IoStatus ProxyTunnel::Connect(const char* host, std::uint16_t port,
                                           std::uint32_t timeoutMs)
{
    failure_ = Failure::None;
    answerStatus_ = -1;
    answerReason_.Clear();
    BoundedString<kMaxHost> name;  // an IPv6 literal goes to the socket layer without brackets
    name.Assign(HostToConnect(proxyHost_));
    IoStatus status = lower_->Connect(name.c_str(), proxyPort_, timeoutMs);
    if (status != IoStatus::Ok) {
        failure_ = status == IoStatus::NotResolved ? Failure::ProxyNotResolved
                   : status == IoStatus::Failed    ? Failure::ProxyConnectFailed
                                                   : Failure::None;
        return status;
    }
    BoundedString<kMaxConnectRequest> request;
    request.Append("CONNECT ");
    PutAuthority(&request, host != nullptr ? host : "", port);
    request.Append(" HTTP/1.1\r\nHost: ");
    PutAuthority(&request, host != nullptr ? host : "", port);
    request.Append("\r\nUser-Agent: bgfetch/1.0\r\n\r\n");
    TraceLines(trace_, "> ", request, kMaxConnectRequest);
    // A connection still under way is made, or fails to be, in this send.
    const bool connecting = lower_->Connecting();
    status = lower_->Send(request.data(), request.size(), timeoutMs);
    // The flag was read before the send, which may itself settle the connection: set, a failure
    // means the proxy was never reached; clear, that an established connection broke.
    if (status == IoStatus::Failed) {
        return Refuse(connecting ? Failure::ProxyConnectFailed : Failure::ProxyClosed, status);
    }
    // A time-out while still connecting falls through to the plain return below, with failure_ at
    // None and no Close.
    if (status == IoStatus::TimedOut && !connecting) {
        return Refuse(Failure::ProxyTimedOut, status);
    }
    if (status != IoStatus::Ok) {
        return status;
    }
    return ReadAnswer(timeoutMs);
}

ProxyTunnel::IoStatus ProxyTunnel::ReadAnswer(std::uint32_t timeoutMs)
{
    // end stays 0 until the head is complete. The full-buffer test comes before the next receive,
    // so a head that ends exactly at byte 8192 is still accepted, and one without an end by then
    // is refused.
    std::size_t held = 0;
    std::size_t end = 0;
    while (end == 0) {
        if (held == sizeof answer_) {
            return Refuse(Failure::ProxyBadAnswer, IoStatus::Failed);
        }
        std::size_t received = 0;
        const IoStatus status =
            lower_->Receive(answer_ + held, sizeof answer_ - held, timeoutMs, &received);
        switch (status) {
            case IoStatus::Ok:
                break;
            case IoStatus::TimedOut:
                return Refuse(Failure::ProxyTimedOut, status);
            case IoStatus::Closed:
            case IoStatus::Failed:
                return Refuse(Failure::ProxyClosed, IoStatus::Failed);
            default:
                return status;
        }
        const std::size_t scanned = held;
        held += received;
        end = FindHeaderBlockEnd(answer_, held, scanned);
    }
    TraceLines(trace_, "< ", std::string_view(answer_, end), kMaxTunnelAnswer);
    ResponseHead head;
    if (const Failure parsed = ParseHeaderBlock(std::string_view(answer_, end), &head);
        parsed != Failure::None) {
        return Refuse(parsed == Failure::OutOfMemory ? parsed : Failure::ProxyBadAnswer,
                      IoStatus::Failed);
    }
    // Stored before the status is judged, so a refusal such as 407 still leaves its status and
    // reason to the accessors; an answer that does not parse leaves -1.
    answerStatus_ = head.statusCode;
    answerReason_.Assign(head.reason.substr(0, answerReason_.kCapacity));
    if (head.statusCode == 407) {
        return Refuse(Failure::ProxyAuthRequired, IoStatus::Failed);
    }
    if (head.statusCode < 200 || head.statusCode > 299) {
        return Refuse(Failure::ProxyRefusedTunnel, IoStatus::Failed);
    }
    // RFC 9110 9.3.6: after a 2xx answer the connection is the tunnel, and the proxy says nothing
    // more; a byte from it now would be taken for the origin's.
    if (held != end) {
        // With end at 100 and held at 120, twenty bytes have already left the lower transport for
        // answer_, and Receive, which reads from the lower transport alone, could not deliver
        // them.
        return Refuse(Failure::ProxyBytesAfterAnswer, IoStatus::Failed);
    }
    return IoStatus::Ok;
}

}  // namespace bgfetch::http

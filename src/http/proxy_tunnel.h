// A tunnel through an HTTP proxy as a transport (RFC 9110 9.3.6): its Connect connects the lower
// transport to the proxy and asks it with CONNECT for a tunnel to the host and port it is given;
// from then on every byte passes through unchanged. TLS goes over it to the origin, whose name
// the TLS layer checks, so the proxy sees nothing but the origin's name and port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/bounded_string.h"
#include "http/failure.h"
#include "http/url.h"
#include "platform/transport.h"

namespace bgfetch::http {

// The most the proxy's answer to a CONNECT may take, its head being all of it.
constexpr std::size_t kMaxTunnelAnswer = 8192;

class ProxyTunnel final : public platform::Transport {
public:
    using IoStatus = platform::IoStatus;

    // Through the proxy at `proxyHost` (a name, an IPv4 address or an IPv6 address in brackets)
    // and `proxyPort`, over `lower`, which it owns and which is not yet connected. Null when out
    // of memory or when `lower` is null.
    static std::unique_ptr<ProxyTunnel> Make(std::unique_ptr<platform::Transport> lower,
                                             std::string_view proxyHost, std::uint16_t proxyPort);

    // Connects `lower` to the proxy, sends "CONNECT host:port" (an IPv6 `host` without brackets
    // gets them), and reads the proxy's answer: its head, which a 2xx answer ends. Ok for a 2xx
    // answer with nothing after its head; the proxy's answer is no part of what Receive hands
    // over. Any other answer, and bytes after a 2xx head, close the connection and fail with
    // IoStatus::Failed and TunnelFailure saying why.
    IoStatus Connect(const char* host, std::uint16_t port, std::uint32_t timeoutMs) override;
    IoStatus Send(const char* data, std::size_t size, std::uint32_t timeoutMs) override
    {
        return lower_->Send(data, size, timeoutMs);
    }
    bool Connecting() const override { return lower_->Connecting(); }
    IoStatus Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                     std::size_t* received) override
    {
        return lower_->Receive(buffer, capacity, timeoutMs, received);
    }
    void Close() override { lower_->Close(); }
    bool IsOpen() const override { return lower_->IsOpen(); }
    void Wake() override { lower_->Wake(); }
    // The lower transport's lines, then the CONNECT request and the head of the proxy's answer.
    void SetTrace(platform::Trace* trace) override;
    const char* PeerAddress() const override { return lower_->PeerAddress(); }
    const char* SystemReason() const override { return lower_->SystemReason(); }
    platform::TlsProblem TlsFailure() const override { return lower_->TlsFailure(); }

    // After the last Connect failed: the proxy's part in it (ProxyConnectFailed,
    // ProxyNotResolved, ProxyAuthRequired, ProxyRefusedTunnel, ProxyBadAnswer,
    // ProxyBytesAfterAnswer, ProxyClosed, ProxyTimedOut, OutOfMemory), or None where the status
    // alone says it (a time-out of the connect, a wake).
    Failure TunnelFailure() const { return failure_; }
    // The status and reason phrase of the proxy's answer; -1 before one came.
    std::int32_t AnswerStatus() const { return answerStatus_; }
    std::string_view AnswerReason() const { return answerReason_; }

private:
    ProxyTunnel(std::unique_ptr<platform::Transport> lower, std::string_view proxyHost,
                std::uint16_t proxyPort);
    IoStatus Refuse(Failure failure, IoStatus status);
    IoStatus ReadAnswer(std::uint32_t timeoutMs);

    std::unique_ptr<platform::Transport> lower_;
    BoundedString<kMaxHost> proxyHost_;
    std::uint16_t proxyPort_;
    platform::Trace* trace_ = nullptr;
    Failure failure_ = Failure::None;
    std::int32_t answerStatus_ = -1;
    BoundedString<64> answerReason_;
    char answer_[kMaxTunnelAnswer];
};

}  // namespace bgfetch::http

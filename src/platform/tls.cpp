// The TLS front: what every TLS backend shares. It names the peer for SNI and the certificate's
// name check, writes the handshake's trace lines, and hands records through its backend; the
// backend (one per TLS library) does the handshake and the records themselves.
#include "platform/tls.h"

#include <new>
#include <utility>

#include "platform/tls_backend.h"

namespace bgfetch::platform {
namespace {

bool IsCertificateFailure(Failure kind)
{
    switch (kind) {
        case Failure::CertificateExpired:
        case Failure::CertificateNameMismatch:
        case Failure::CertificateSelfSigned:
        case Failure::CertificateUnknownIssuer:
        case Failure::CertificateRejected:
            return true;
        default:
            return false;
    }
}

class TlsTransport final : public LayeredTransport {
public:
    explicit TlsTransport(std::unique_ptr<Transport> lower)
        : LayeredTransport(std::move(lower)), backend_(CreateTlsBackend(this->lower()))
    {
    }
    ~TlsTransport() override { Close(); }
    bool Ready() const { return backend_ != nullptr; }

    Fault Open(const Endpoint& peer, std::uint32_t timeoutMs) override;
    Fault Send(const char* data, std::size_t size, std::uint32_t timeoutMs) override
    {
        return Traced(backend_->Send(data, size, timeoutMs));
    }
    Fault Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                  std::size_t* received) override
    {
        return Traced(backend_->Receive(buffer, capacity, timeoutMs, received));
    }
    void Close() override
    {
        if (backend_) backend_->Close();
        lower().Close();
    }

private:
    // A record's failure, traced.
    Fault Traced(Fault fault) const
    {
        if (fault.kind == Failure::TlsTruncated) {
            TraceLine(trace(), "TLS connection truncated: %s", fault.reason.c_str());
        } else if (fault.kind == Failure::TlsRecordFailed) {
            TraceLine(trace(), "TLS record refused: %s", fault.reason.c_str());
        }
        return fault;
    }
    void TraceHandshake(const Fault& fault, const HandshakeFacts& facts, const char* name) const;

    std::unique_ptr<TlsBackend> backend_;
};

Fault TlsTransport::Open(const Endpoint& peer, std::uint32_t timeoutMs)
{
    // RFC 6066 3: SNI holds a host name without the trailing dot of a fully qualified one, and no
    // IP address; the name check compares the same name.
    BoundedString<kMaxHost> name;
    name.Assign(peer.Bare());
    if (peer.kind == HostKind::Name && name.size() > 1 && name.view().back() == '.') {
        name.Truncate(name.size() - 1);
    }
    const TlsPeer tlsPeer{name.c_str(), peer.kind, peer.address};
    HandshakeFacts facts;
    Fault fault = backend_->Handshake(tlsPeer, timeoutMs, trace() != nullptr ? &facts : nullptr);
    if (trace() != nullptr) {
        TraceHandshake(fault, facts, name.c_str());
    }
    if (fault) {
        Close();
    }
    return fault;
}

void TlsTransport::TraceHandshake(const Fault& fault, const HandshakeFacts& facts,
                                  const char* name) const
{
    const bool refused = IsCertificateFailure(fault.kind);
    if (fault && !refused) {
        // The lower transport traced its own faults; a handshake that failed says why.
        if (fault.kind == Failure::TlsHandshakeFailed || fault.kind == Failure::TlsProtocolTooOld) {
            TraceLine(trace(), "TLS handshake failed: %s", fault.reason.c_str());
        }
        return;
    }
    if (!fault) {
        TraceLine(trace(), "%s %s, ALPN %s", facts.version, facts.cipher,
                  facts.alpn[0] != '\0' ? facts.alpn : "none");
    }
    if (facts.subject[0] != '\0' || facts.issuer[0] != '\0') {
        TraceLine(trace(), "certificate: subject %s, issuer %s", facts.subject, facts.issuer);
    }
    if (refused) {
        TraceLine(trace(), "certificate refused: %s", fault.reason.c_str());
    } else {
        TraceLine(trace(), "certificate verified for %s", name);
    }
}

}  // namespace

std::unique_ptr<Transport> CreateTlsTransport(std::unique_ptr<Transport> lower)
{
    if (!lower || !TlsBuilt()) {
        return nullptr;
    }
    std::unique_ptr<TlsTransport> transport(new (std::nothrow) TlsTransport(std::move(lower)));
    if (!transport || !transport->Ready()) {
        return nullptr;
    }
    return transport;
}

}  // namespace bgfetch::platform

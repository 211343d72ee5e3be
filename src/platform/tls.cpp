// The TLS front: what every TLS backend shares. It names the peer for SNI and the certificate's
// name check, holds the rules every verified chain must keep (CheckChain), writes the handshake's
// trace lines, and hands records through its backend; the backend (one per TLS library) does the
// handshake and the records themselves, and asks the rules of each chain its library verified.
#include "platform/tls.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "base/ascii.h"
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
        case Failure::CertificateNoAltName:
        case Failure::CertificateWeakKey:
        case Failure::CertificateWeakSignature:
        case Failure::CertificateEmptyIssuer:
        case Failure::CertificateTooComplex:
            return true;
        default:
            return false;
    }
}

// A certificate failure with words of its own.
Fault Refused(Failure kind, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
Fault Refused(Failure kind, const char* format, ...)
{
    char words[160];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(words, sizeof words, format, arguments);
    va_end(arguments);
    Fault fault(kind);
    fault.reason.Assign(std::string_view(words).substr(0, fault.reason.kCapacity));
    return fault;
}

const char* KeyName(CertificateFacts::Key key)
{
    switch (key) {
        case CertificateFacts::Key::Rsa:
            return "RSA";
        case CertificateFacts::Key::Dsa:
            return "DSA";
        case CertificateFacts::Key::Ec:
            return "EC";
        case CertificateFacts::Key::Other:
            break;
    }
    return "other";
}

// The fewest bits a key of its kind may have; 0 for kinds without a bound here.
std::uint32_t LeastKeyBits(CertificateFacts::Key key)
{
    switch (key) {
        case CertificateFacts::Key::Rsa:
        case CertificateFacts::Key::Dsa:
            return 2048;
        case CertificateFacts::Key::Ec:
            return 256;
        case CertificateFacts::Key::Other:
            break;
    }
    return 0;
}

class TlsTransport final : public LayeredTransport {
public:
    TlsTransport(std::unique_ptr<Transport> lower, const TlsOptions& options)
        : LayeredTransport(std::move(lower)), backend_(CreateTlsBackend(this->lower(), options))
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
        } else if (fault.kind == Failure::TlsRenegotiationRefused) {
            TraceLine(trace(), "TLS renegotiation refused: %s", fault.reason.c_str());
        }
        return fault;
    }
    void TraceHandshake(const Fault& fault, const HandshakeFacts& facts, const char* name) const;

    std::unique_ptr<TlsBackend> backend_;
};

Fault TlsTransport::Open(const Endpoint& peer, std::uint32_t timeoutMs)
{
    BoundedString<kMaxHost> name;
    const TlsPeer tlsPeer = PeerOf(peer, &name);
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
    if (facts.resumption == Resumption::Resumed) {
        TraceLine(trace(), "TLS session resumed");
    } else if (facts.resumption == Resumption::Declined) {
        TraceLine(trace(), "TLS session not resumed (new handshake)");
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

TlsPeer PeerOf(const Endpoint& peer, BoundedString<kMaxHost>* name)
{
    // RFC 6066 3: SNI holds a host name without the trailing dot of a fully qualified one, and no
    // IP address; the name check compares the same name. A lone "." stays what it is.
    const std::string_view bare = peer.Bare();
    name->Assign(peer.kind == HostKind::Name && bare.size() > 1 ? WithoutTrailingDot(bare) : bare);
    return TlsPeer{name->c_str(), peer.kind, peer.address, peer.port};
}

CertificateFacts* ChainFacts::Add()
{
    if (count == kMaxCertificates) {
        tooLong = true;
        return nullptr;
    }
    return &certificates[count++];
}

bool DnsNameMatches(std::string_view pattern, const TlsPeer& peer)
{
    if (peer.kind != HostKind::Name) return false;
    pattern = WithoutTrailingDot(pattern);
    const std::string_view host = WithoutTrailingDot(peer.name);
    if (pattern.empty() || host.empty()) return false;
    if (pattern.substr(0, 2) != "*.") {
        // No wildcard anywhere else: a "*" that is not the whole leftmost label names nothing.
        return pattern.find('*') == std::string_view::npos &&
               ascii::EqualsIgnoreCase(pattern, host);
    }
    // RFC 6125 6.4.3, as browsers hold it: "*" is one whole label, and at least two labels
    // follow it, so "*.test" names nothing.
    const std::string_view rest = pattern.substr(1);  // ".example.test"
    if (rest.find('*') != std::string_view::npos || rest.find('.', 1) == std::string_view::npos) {
        return false;
    }
    const std::size_t dot = host.find('.');
    return dot != std::string_view::npos && dot > 0 &&
           ascii::EqualsIgnoreCase(host.substr(dot), rest);
}

bool AddressMatches(const unsigned char* bytes, std::size_t size, const TlsPeer& peer)
{
    return peer.kind != HostKind::Name && size == peer.address.size &&
           std::memcmp(bytes, peer.address.bytes, size) == 0;
}

Fault CheckNameConstraintWork(std::uint64_t constraints, std::uint64_t names)
{
    if (names != 0 && constraints > kMaxNameConstraintChecks / names) {
        return Refused(Failure::CertificateTooComplex, "%llu constraints for %llu names",
                       static_cast<unsigned long long>(constraints),
                       static_cast<unsigned long long>(names));
    }
    return Failure::None;
}

Fault CheckChain(const ChainFacts& chain)
{
    if (chain.tooLong) {
        return Refused(Failure::CertificateTooComplex, "more than %u certificates",
                       static_cast<unsigned>(ChainFacts::kMaxCertificates));
    }
    std::uint64_t constraints = 0;
    for (std::size_t i = 0; i < chain.count; ++i) {
        const CertificateFacts& certificate = chain.certificates[i];
        const bool anchor = i + 1 == chain.count;
        if (certificate.keyBits < LeastKeyBits(certificate.key)) {
            return Refused(Failure::CertificateWeakKey, "%s key of %u bits",
                           KeyName(certificate.key), static_cast<unsigned>(certificate.keyBits));
        }
        // The anchor's own signature is checked by nobody: it is trusted as it stands.
        if (certificate.weakSignature && !anchor) {
            return Failure::CertificateWeakSignature;
        }
        if (certificate.emptyIssuer) {
            return Failure::CertificateEmptyIssuer;
        }
        constraints += certificate.nameConstraints;
    }
    if (Fault fault = CheckNameConstraintWork(constraints, chain.names)) {
        return fault;
    }
    // RFC 6125 6.4.4, as browsers hold it: the subject's common name is never a host's name.
    if (chain.namesOfKind == 0) {
        return Failure::CertificateNoAltName;
    }
    if (!chain.peerNamed) {
        return Failure::CertificateNameMismatch;
    }
    return Failure::None;
}

std::unique_ptr<Transport> CreateTlsTransport(std::unique_ptr<Transport> lower,
                                              const TlsOptions& options)
{
    if (!lower || !TlsBuilt()) {
        return nullptr;
    }
    std::unique_ptr<TlsTransport> transport(new (std::nothrow)
                                                TlsTransport(std::move(lower), options));
    if (!transport || !transport->Ready()) {
        return nullptr;
    }
    return transport;
}

}  // namespace bgfetch::platform

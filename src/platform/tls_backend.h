// What a TLS library does for the TLS front (tls.cpp): one connection's handshake, with the check
// of the server's certificate, and its records, over the front's lower transport. One file per
// library defines CreateTlsBackend and TlsBuilt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/endpoint.h"
#include "base/failure.h"
#include "platform/memory.h"
#include "platform/tls.h"
#include "platform/transport.h"

namespace bgfetch::platform {

// The peer as the handshake names it.
struct TlsPeer {
    // The host the certificate must be for: no brackets, no trailing dot (RFC 6066 3). For a name
    // it is also sent as SNI.
    const char* name;
    HostKind kind;
    IpAddress address;       // for the address kinds: matched with the certificate's IP addresses
    std::uint16_t port = 0;  // with `name`, what a kept session is kept for
};

// The peer as the handshake names it, from where the connection goes: its host without
// brackets and, for a name, without the trailing dot of a fully qualified one, held in `*name`,
// and its port.
TlsPeer PeerOf(const Endpoint& peer, BoundedString<kMaxHost>* name);

// Whether a handshake took up a session made before.
enum class Resumption : std::uint8_t {
    NotTried,  // no session was there to offer, or sessions are not resumed: nothing to say
    Declined,  // one may have been offered, and the handshake was a full one all the same
    Resumed,
};

// What the trace shows of a handshake; written only when asked for.
struct HandshakeFacts {
    char version[16] = "";  // "TLS 1.3"
    char cipher[96] = "";
    char alpn[32] = "";      // the protocol agreed on; empty: none
    char subject[384] = "";  // of the server's certificate, once it is known
    char issuer[384] = "";
    Resumption resumption = Resumption::NotTried;
};

// One certificate of the chain a handshake verified, as the front's rules read it.
struct CertificateFacts {
    enum class Key : std::uint8_t { Rsa, Dsa, Ec, Other };
    Key key = Key::Other;
    std::uint32_t keyBits = 0;
    bool weakSignature = false;  // signed with MD5 or SHA-1 (or MD2, MD4)
    bool emptyIssuer = false;
    std::uint32_t nameConstraints = 0;  // the permitted and excluded subtrees it sets
};

// The chain a handshake verified, the server's certificate first and the trust anchor last, and
// what the server's certificate names, as the backend read it with MatchesPeer.
struct ChainFacts {
    static constexpr std::size_t kMaxCertificates = 16;

    CertificateFacts certificates[kMaxCertificates];
    std::size_t count = 0;
    bool tooLong = false;  // more certificates than kMaxCertificates
    // The server's certificate's names of every kind: its subject alternative names and its
    // subject's attributes, against which a name constraint is checked.
    std::uint32_t names = 0;
    // Its subject alternative names of the peer's kind (DNS names for a name, IP addresses for an
    // address), and whether one of them is the peer's.
    std::uint32_t namesOfKind = 0;
    bool peerNamed = false;

    // Room for one more certificate, or null (and `tooLong` set) when the chain has no more.
    CertificateFacts* Add();
};

// The most name-constraint checks a chain may ask for: its constraints times the names of the
// server's certificate (OpenSSL's own bound). A chain that asks for more is refused before it is
// checked, so that a hostile one costs nothing.
constexpr std::uint64_t kMaxNameConstraintChecks = std::uint64_t{1} << 20;

// The rules every verified chain must keep as well, however loose the TLS library's own checks:
// the peer named by a subject alternative name of its kind, RSA and DSA keys of 2048 bits at
// least and EC keys of 256 at least (the anchor's too), no MD5 or SHA-1 signature but the
// anchor's own (which nothing relies on), an issuer named in every certificate, and name
// constraints within kMaxNameConstraintChecks. None, or the certificate failure, with its words.
Fault CheckChain(const ChainFacts& chain);
// The same bound alone, for a backend to refuse a chain before its library checks it.
Fault CheckNameConstraintWork(std::uint64_t constraints, std::uint64_t names);

// Whether a DNS name of a certificate stands for the peer's name (RFC 6125 6.4): the same name,
// letter case and a trailing dot aside, or a wildcard that is the whole leftmost label ("*."),
// stands for exactly one label and has at least two labels after it ("*.example.test", never
// "*.test", "f*.example.test" or "*"). An IP address is never named by a DNS name.
bool DnsNameMatches(std::string_view pattern, const TlsPeer& peer);
// Whether an IP address of a certificate (4 or 16 bytes) is the peer's.
bool AddressMatches(const unsigned char* bytes, std::size_t size, const TlsPeer& peer);

class TlsBackend : public NoThrowNew {
public:
    virtual ~TlsBackend() = default;

    // The handshake with `peer` over the lower transport (open), each wait bounded by
    // `timeoutMs`: TLS 1.2 at least, ALPN "http/1.1", SNI for a name, and the server's
    // certificate checked against the trust store, then by the front's rules (CheckChain) with
    // its names read against `peer`; or, when the backend resumes sessions, a session kept for
    // the same peer name and port taken up, which needs no certificate (its handshake passed
    // every check). A fault of the lower transport is its own; a refusal is a TLS or certificate
    // failure with the library's words. `facts`, when not null, is filled in as far as the
    // handshake got.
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

// A backend over `lower`, which outlives it, treating sessions as `options` say; null when out of
// memory or without TLS.
std::unique_ptr<TlsBackend> CreateTlsBackend(Transport& lower, const TlsOptions& options);

// What a backend keeps for the process goes: Schannel's secur32 and its credentials, kept from
// the first TLS connection on. Called when the host unloads the library (not at the process's
// end), after every connection has gone; nothing for the other backends (OpenSSL's context and
// kept sessions go with the library's static objects).
void ReleaseTlsBackend();

}  // namespace bgfetch::platform

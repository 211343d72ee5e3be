// TLS as a layer over another transport: the client's side of TLS 1.2 and 1.3, with the
// platform's trust store (OpenSSL's default file and directory on Linux, Schannel and the
// system's certificate stores on Windows). The TLS layer never touches a socket: it encrypts into
// the lower transport's Send and decrypts what its Receive brings, so Wake, each wait's time-out
// and every socket error are the lower transport's, during the handshake too.
//
// One front (tls.cpp) holds what every platform shares: what the peer is called in SNI and in the
// name check, the handshake's trace lines and the faults' words; a backend per TLS library
// (tls_openssl.cpp, tls_schannel.cpp, tls_none.cpp) does only what differs.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/transport.h"

namespace bgfetch::platform {

// Whether this build speaks TLS. Without it, CreateTlsTransport makes nothing, and an https URL
// fails with Failure::TlsNotBuilt before anything is connected.
bool TlsBuilt();

// How a TLS transport treats sessions. Made by the host's thread, copied by CreateTlsTransport.
struct TlsOptions {
    // Off: no session is kept or offered, as a connection per request wants (Schannel's own
    // cache aside, below). On (for a host that keeps connections): a session from a handshake
    // that passed every certificate check is kept for its peer, and the next connection to the
    // same peer name and port offers it, which saves a round trip to a TLS 1.2 server (RFC 5077)
    // and the certificate exchange with a TLS 1.3 one (RFC 8446 2.2).
    bool resumeSessions = false;
};

// The most peers whose sessions are kept at once, for the process; the oldest kept goes first.
constexpr std::size_t kMaxTlsSessions = 32;

// A transport that speaks TLS over `lower`, which it owns and which is open.
//  - Open makes the handshake with `peer`, each of its waits bounded by `timeoutMs`. It offers
//    TLS 1.2 at least and ALPN "http/1.1", sends the peer's name as SNI unless the peer is an IP
//    address, and checks the server's certificate chain against the trust store and against the
//    peer (a name, or an address, which is matched with the certificate's IP addresses). A
//    refusal is a TLS or certificate failure with the TLS library's words as its reason; a fault
//    of `lower` is its own.
//  - Send encrypts all `size` bytes; each flight of records goes to `lower` in one Send.
//  - Receive hands over at most `capacity` bytes of plaintext, from records already in hand
//    before it waits on `lower` again. ConnectionClosed comes only after the server's
//    close_notify; a close of the connection without one is TlsTruncated.
//  - With options.resumeSessions, Open offers the session kept for the peer (its name or
//    address, as sent in SNI and checked, and its port), when one is. A resumed session brings no
//    certificate: it is taken because it came from a handshake with the same peer that passed
//    every check, and a session is never offered to another name. Schannel (Windows) keeps its
//    own cache, whatever the option: it may resume a session of the process's one credentials
//    handle made with the same target name, and its certificate is checked again all the same.
//  - SetTrace: the lower transport's lines, then the TLS version, the cipher, ALPN, whether an
//    offered session was resumed (with options.resumeSessions), the certificate's subject and
//    issuer, and the verification's result. Never a key or a secret.
// Null when out of memory, when this build has no TLS, or when `lower` is null.
std::unique_ptr<Transport> CreateTlsTransport(std::unique_ptr<Transport> lower,
                                              const TlsOptions& options = TlsOptions{});

}  // namespace bgfetch::platform

// TLS as a transport over another one: the client's side of TLS 1.2 and 1.3, with the
// platform's trust store (OpenSSL's default verify paths on Linux, Schannel and the system's
// certificate stores on Windows). The TLS layer never touches a socket: it encrypts into the
// lower transport's Send and decrypts what its Receive brings, so Wake, each wait's time-out and
// every socket error are the lower transport's, during the handshake too.
#pragma once

#include <memory>

#include "platform/transport.h"

namespace bgfetch::platform {

// Whether this build speaks TLS. Without it, a TLS transport's Connect fails at once with
// TlsProblem::NotBuilt and connects nothing.
bool TlsBuilt();

// A transport that speaks TLS over `lower`, which it owns and which is not yet connected.
//  - Connect connects `lower` to `host` and `port`, then makes the handshake, each of its waits
//    bounded by `timeoutMs`. It offers TLS 1.2 at least and ALPN "http/1.1", sends `host` as SNI
//    unless it is an IP address, and checks the server's certificate chain against the trust
//    store and against `host` (a name, or an IP address without brackets, which is matched with
//    the certificate's IP addresses). A refusal is IoStatus::TlsFailed with TlsFailure() saying
//    why; a failure of `lower` is its own status, with its PeerAddress and SystemReason.
//  - Send encrypts all `size` bytes; each flight of records goes to `lower` in one Send.
//  - Receive hands over at most `capacity` bytes of plaintext, from records already in hand
//    before it waits on `lower` again. Closed comes only after the server's close_notify; a
//    close of the connection without one is TlsFailed with TlsProblem::Truncated.
//  - Wake, IsOpen and PeerAddress are the lower transport's; SystemReason is the TLS library's
//    words after TlsFailed ("certificate has expired"), otherwise the lower transport's.
//  - SetTrace: the lower transport's lines, then the TLS version, the cipher, the certificate's
//    subject and issuer, and the verification's result. Never a key or a secret.
// Null when out of memory, or when `lower` is null.
std::unique_ptr<Transport> CreateTlsTransport(std::unique_ptr<Transport> lower);

}  // namespace bgfetch::platform

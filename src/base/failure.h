// Why something failed, as every layer says it: the Failure that names it, and the Fault that
// carries it across a seam with its words (the system's reason, the peer, a proxy's answer). One
// table (http/failure.cpp) gives each Failure its name, its outcome class and its words; a layer
// that detects a failure returns its Fault, and nothing on the way reinterprets it.
#pragma once

#include <cstdint>

#include "base/bounded_string.h"

namespace bgfetch {

enum class Failure {
    None,
    BadUrl,  // empty, or of a scheme the client does not speak; the parts below say more
    UrlTooLong,
    NoHost,
    HostTooLong,
    BadPort,
    BadIpLiteral,  // "[...]" that holds no IPv6 address, or text after it other than a port
    BadHostName,   // a host that IDNA refuses, or that holds what no host name may hold
    PathTooLong,
    QueryTooLong,  // the query with the fragment
    NoTransport,
    NotResolved,
    ConnectFailed,
    TimedOut,
    SendFailed,
    ReceiveFailed,     // the system reported an error during a receive (a reset, for one)
    ConnectionClosed,  // the peer ended the connection in order: before the response was whole,
                       // unless its framing lets the close end it
    Stopped,           // progress returned false, or the transport was woken
    HeaderBlockTooLarge,
    BadStatusLine,
    BadContentLength,
    UnsupportedCoding,  // a transfer coding other than chunked: the body would arrive encoded
    BadChunk,
    ResponseTooLarge,  // beyond the client's response limit
    OutOfMemory,
    StatusRejected,  // a status that fails the request
    BadLocation,
    UserInfoInUrl,       // "user:password@" before the host: refused before any network activity
    UserInfoInLocation,  // the same in a redirect's Location
    TooManyRedirects,
    TooManyInterimResponses,  // more 1xx responses ahead of the final one than the client takes
    BadRequestBody,
    RedirectFromTls,  // a Location that leaves https for http
    TlsNotBuilt,      // an https URL in a build without TLS
    TlsHandshakeFailed,
    TlsHandshakeTimedOut,  // the server took the connection but did not answer the handshake
    TlsProtocolTooOld,  // the server offers nothing newer than TLS 1.1
    CertificateExpired,
    CertificateNameMismatch,
    CertificateSelfSigned,
    CertificateUnknownIssuer,  // no trusted root: an unknown issuer or a missing intermediate
    CertificateRejected,       // for another reason, which the TLS library words
    CertificateNoAltName,      // no subject alternative name of the host's kind to check it by
    CertificateWeakKey,        // an RSA or DSA key below 2048 bits, an EC key below 256
    CertificateWeakSignature,  // an MD5 or SHA-1 signature in the chain
    CertificateEmptyIssuer,    // a certificate of the chain that names no issuer
    CertificateTooComplex,     // more name-constraint checks than are made
    TlsTruncated,              // a body ended by the close came without close_notify
    TlsRecordFailed,           // a record after the handshake could not be read or written
    TlsRenegotiationRefused,   // the server asked to renegotiate the TLS session
    BadProxy,                  // a proxy setting that names no usable proxy
    ProxySchemeUnsupported,    // a proxy URL of another scheme than http:// (https://, socks5://)
    UserInfoInProxy,           // a proxy URL with user information: no proxy authentication
    ProxyNotResolved,          // the proxy's name did not resolve
    ProxyConnectFailed,        // the proxy did not take the connection
    ProxyAuthRequired,         // the proxy answered 407, to a CONNECT or to a request
    ProxyRefusedTunnel,        // the proxy answered a CONNECT with a status other than 2xx
    ProxyBadAnswer,            // the proxy's answer to a CONNECT was not an HTTP head
    ProxyBytesAfterAnswer,     // bytes came after the head of the proxy's 2xx answer to CONNECT
    ProxyClosed,               // the proxy ended the connection before it answered a CONNECT
    ProxyTimedOut,             // no answer to a CONNECT within the time-out
    NotEnded,                  // no transfer has ended on the handle yet
    NoListener,                // HttpRequest was given no listener: nothing was started
    NotStartedOutOfMemory,     // HttpRequest could not allocate what a transfer needs
    kCount,                    // the number of failures above; no failure itself
};

// A failure on its way up through the layers, or none. Small enough to return by value from
// every send and receive: only the words in use are copied.
struct Fault {
    Fault(Failure failure = Failure::None) : kind(failure) {}  // NOLINT: implicit, as a value

    // A fault is what went wrong; none converts to false.
    explicit operator bool() const { return kind != Failure::None; }

    Failure kind;
    // The address the failure came from, "127.0.0.1:8080" or "[::1]:443"; empty where none was
    // reached.
    BoundedString<64> peer;
    // The system's or the TLS library's words for it ("Connection refused", "certificate has
    // expired"); empty where there are none.
    BoundedString<160> reason;
    // A proxy's answer that refused a tunnel: its status and reason phrase; -1 and empty else.
    std::int32_t status = -1;
    BoundedString<64> answer;
};

}  // namespace bgfetch

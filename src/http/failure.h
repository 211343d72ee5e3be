// Why a request failed: a value that travels from where it is known to the client's LastFailure.
// One table (failure.cpp) gives each failure its name, its outcome class (the BGFETCH_FAILURE_*
// that HttpGetOutcome reports) and its words; every other place looks them up there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bgfetch::http {

enum class Failure {
    None,
    BadUrl,  // empty, or of a scheme the client does not speak; the parts below say more
    UrlTooLong,
    NoHost,
    HostTooLong,
    BadPort,
    BadIpLiteral,  // "[...]" that holds no IPv6 address, or text after it other than a port
    PathTooLong,
    QueryTooLong,  // the query with the fragment
    NoTransport,
    NotResolved,
    ConnectFailed,
    TimedOut,
    SendFailed,
    ReceiveFailed,     // the system reported an error during a receive (a reset, for one)
    ConnectionClosed,  // the connection ended before the response was whole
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
    TlsProtocolTooOld,  // the server offers nothing newer than TLS 1.1
    CertificateExpired,
    CertificateNameMismatch,
    CertificateSelfSigned,
    CertificateUnknownIssuer,  // no trusted root: an unknown issuer or a missing intermediate
    CertificateRejected,       // for another reason, which the TLS library words
    TlsTruncated,              // a body ended by the close came without close_notify
    TlsRecordFailed,           // a record after the handshake could not be read or written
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
    kCount,                    // the number of failures above; no failure itself
};

// The failure's name as written in the enumeration ("TimedOut"), for tests and diagnosis.
const char* FailureName(Failure failure);
// The outcome class of the failure: one of include/bgfetch.h's BGFETCH_FAILURE_* values.
std::int32_t FailureClass(Failure failure);

// What the words of a request's end are made of, as the client knows it then.
struct OutcomeFacts {
    std::int32_t status = -1;       // of the final response; -1 while no status line was read
    std::string_view reason;        // that response's reason phrase
    std::string_view host;          // the host being connected to
    std::string_view address;       // the peer's address; empty when none was reached
    std::string_view systemReason;  // the system's words for the error it reported, or empty
    std::string_view location;      // the start of a Location that was refused
    std::string_view proxy;         // the proxy in use ("127.0.0.1:3128"), or empty
    std::string_view proxySource;   // where the proxy setting came from ("https_proxy")
    std::string_view proxyScheme;   // the scheme of a refused proxy URL ("socks5")
    bool connecting = false;        // the failure came while the connection was being made
    bool otherScheme = false;       // the refused Location names a scheme the client does not speak
    std::uint32_t seconds = 0;      // the bound of each network wait
    std::uint32_t headerLimitKiB = 0;
    std::uint32_t responseLimit = 0;
    std::uint32_t interimLimit = 0;
    std::uint32_t redirects = 0;  // redirects the request met, the one refused included
};

// The words of a request that ended with `failure` (None: it succeeded), in a few English words a
// user can act on: "name not resolved (host)", "404 Not Found", "no data for 10 s". Written to
// `out` as snprintf writes: cut short to `size` bytes, 0 byte included.
void DescribeFailure(Failure failure, const OutcomeFacts& facts, char* out, std::size_t size);

}  // namespace bgfetch::http

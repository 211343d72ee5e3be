#include "http/failure.h"

#include "base/ascii.h"
#include "base/numbers.h"
#include "base/shown_text.h"
#include "bgfetch.h"
#include "http/url.h"

namespace bgfetch::http {

namespace {

// When a failure's words are its second format instead of its first.
enum class Variant {
    None,
    Connecting,   // the failure came while the connection was being made
    OtherScheme,  // the refused Location names a scheme the client does not speak
};

// One failure: its name, its outcome class and its words. In the words, "{part}" stands for a
// part of OutcomeFacts and "{part|text}" for the same, or `text` when the part is empty:
//   status          the final status and its reason phrase ("404 Not Found"), or "no response"
//   host            the host being connected to
//   nameKind        what names that host in a certificate: "DNS name" or "IP address"
//   peer            the peer's address, or the host while none was reached
//   reason          the system's words for its error, its first letter lowered for a sentence
//                   unless its first word has another capital ("SEC_E_INTERNAL_ERROR", "CA")
//   location        the start of the refused Location
//   proxy           the proxy in use, "host:port"
//   proxySource     where the proxy setting came from: a variable's name, or Internet Settings
//   proxyScheme     the scheme of a refused proxy URL
//   seconds, headerLimitKiB, responseLimit, interimLimit, redirects: the numbers of OutcomeFacts
//   urlLimit, hostLimit, pathLimit, queryLimit: the URL limits of url.h
struct Row {
    Failure failure;
    const char* name;
    std::int32_t outcomeClass;
    const char* words;
    Variant variant = Variant::None;
    const char* variantWords = nullptr;  // used instead of `words` when `variant` holds
};

constexpr Row kRows[] = {
    {Failure::None, "None", BGFETCH_FAILURE_NONE, "{status}"},
    {Failure::BadUrl, "BadUrl", BGFETCH_FAILURE_BAD_URL,
     "not an http or https URL this client can take"},
    {Failure::UrlTooLong, "UrlTooLong", BGFETCH_FAILURE_BAD_URL,
     "bad URL: longer than {urlLimit} bytes once escaped"},
    {Failure::NoHost, "NoHost", BGFETCH_FAILURE_BAD_URL, "bad URL: no host"},
    {Failure::HostTooLong, "HostTooLong", BGFETCH_FAILURE_BAD_URL,
     "bad URL: the host is longer than {hostLimit} bytes"},
    {Failure::BadPort, "BadPort", BGFETCH_FAILURE_BAD_URL,
     "bad URL: the port is not a number from 0 to 65535"},
    {Failure::BadIpLiteral, "BadIpLiteral", BGFETCH_FAILURE_BAD_URL,
     "bad URL: no IPv6 address in the brackets, or text after them other than a port"},
    {Failure::BadHostName, "BadHostName", BGFETCH_FAILURE_BAD_URL,
     "bad URL: the host {host} is not a valid international name: {reason|refused}"},
    {Failure::PathTooLong, "PathTooLong", BGFETCH_FAILURE_BAD_URL,
     "bad URL: the path is longer than {pathLimit} bytes"},
    {Failure::QueryTooLong, "QueryTooLong", BGFETCH_FAILURE_BAD_URL,
     "bad URL: the query and fragment are longer than {queryLimit} bytes"},
    {Failure::NoTransport, "NoTransport", BGFETCH_FAILURE_CONNECT_FAILED,
     "no socket could be made"},
    {Failure::NotResolved, "NotResolved", BGFETCH_FAILURE_NAME_NOT_RESOLVED,
     "name not resolved ({host})"},
    {Failure::ConnectFailed, "ConnectFailed", BGFETCH_FAILURE_CONNECT_FAILED,
     "{reason|connect failed} ({peer})"},
    {Failure::TimedOut, "TimedOut", BGFETCH_FAILURE_TIMED_OUT, "no data for {seconds} s",
     Variant::Connecting, "no connection within {seconds} s ({peer})"},
    {Failure::SendFailed, "SendFailed", BGFETCH_FAILURE_CONNECTION_CLOSED,
     "request not sent: {reason|failed}"},
    {Failure::ReceiveFailed, "ReceiveFailed", BGFETCH_FAILURE_CONNECTION_CLOSED,
     "connection broken: {reason|receive failed}"},
    {Failure::ConnectionClosed, "ConnectionClosed", BGFETCH_FAILURE_CONNECTION_CLOSED,
     "connection closed before the response was whole"},
    {Failure::Stopped, "Stopped", BGFETCH_FAILURE_STOPPED, "stopped"},
    {Failure::HeaderBlockTooLarge, "HeaderBlockTooLarge", BGFETCH_FAILURE_RESPONSE_TOO_LARGE,
     "header block beyond {headerLimitKiB} KiB"},
    {Failure::BadStatusLine, "BadStatusLine", BGFETCH_FAILURE_MALFORMED_RESPONSE,
     "malformed status line"},
    {Failure::BadContentLength, "BadContentLength", BGFETCH_FAILURE_MALFORMED_RESPONSE,
     "malformed Content-Length"},
    {Failure::UnsupportedCoding, "UnsupportedCoding", BGFETCH_FAILURE_MALFORMED_RESPONSE,
     "transfer coding other than chunked"},
    {Failure::BadChunk, "BadChunk", BGFETCH_FAILURE_MALFORMED_RESPONSE, "malformed chunked body"},
    {Failure::ResponseTooLarge, "ResponseTooLarge", BGFETCH_FAILURE_RESPONSE_TOO_LARGE,
     "response beyond {responseLimit} bytes"},
    {Failure::OutOfMemory, "OutOfMemory", BGFETCH_FAILURE_OUT_OF_MEMORY, "out of memory"},
    {Failure::StatusRejected, "StatusRejected", BGFETCH_FAILURE_STATUS_NOT_200, "{status}"},
    {Failure::BadLocation, "BadLocation", BGFETCH_FAILURE_BAD_URL,
     "bad redirect location ({location})", Variant::OtherScheme,
     "redirect to another scheme ({location})"},
    {Failure::UserInfoInUrl, "UserInfoInUrl", BGFETCH_FAILURE_BAD_URL,
     "user information in URLs is not supported"},
    // Without the Location's words: they would show the password.
    {Failure::UserInfoInLocation, "UserInfoInLocation", BGFETCH_FAILURE_BAD_URL,
     "bad redirect location (user information in URLs is not supported)"},
    {Failure::TooManyRedirects, "TooManyRedirects", BGFETCH_FAILURE_TOO_MANY_REDIRECTS,
     "{redirects} redirects"},
    {Failure::TooManyInterimResponses, "TooManyInterimResponses",
     BGFETCH_FAILURE_MALFORMED_RESPONSE, "more than {interimLimit} interim responses"},
    {Failure::BadRequestBody, "BadRequestBody", BGFETCH_FAILURE_MALFORMED_RESPONSE,
     "bad request body"},
    {Failure::RedirectFromTls, "RedirectFromTls", BGFETCH_FAILURE_BAD_URL,
     "redirect from https to http refused ({location})"},
    {Failure::TlsNotBuilt, "TlsNotBuilt", BGFETCH_FAILURE_TLS, "built without TLS"},
    {Failure::TlsHandshakeFailed, "TlsHandshakeFailed", BGFETCH_FAILURE_TLS,
     "TLS handshake with {peer} failed: {reason|no reason given}"},
    {Failure::TlsHandshakeTimedOut, "TlsHandshakeTimedOut", BGFETCH_FAILURE_TIMED_OUT,
     "no answer to the TLS handshake within {seconds} s ({host})"},
    {Failure::TlsProtocolTooOld, "TlsProtocolTooOld", BGFETCH_FAILURE_TLS,
     "{host} offers only TLS 1.1 or older; TLS 1.2 at least is needed"},
    {Failure::CertificateExpired, "CertificateExpired", BGFETCH_FAILURE_CERTIFICATE,
     "the certificate of {host} has expired or is not yet valid"},
    {Failure::CertificateNameMismatch, "CertificateNameMismatch", BGFETCH_FAILURE_CERTIFICATE,
     "the certificate is not for {host}"},
    {Failure::CertificateSelfSigned, "CertificateSelfSigned", BGFETCH_FAILURE_CERTIFICATE,
     "the certificate of {host} is self-signed"},
    {Failure::CertificateUnknownIssuer, "CertificateUnknownIssuer", BGFETCH_FAILURE_CERTIFICATE,
     "the certificate of {host} has an unknown issuer, or the server left out an intermediate"},
    {Failure::CertificateRejected, "CertificateRejected", BGFETCH_FAILURE_CERTIFICATE,
     "the certificate of {host} was refused: {reason|no reason given}"},
    {Failure::CertificateNoAltName, "CertificateNoAltName", BGFETCH_FAILURE_CERTIFICATE,
     "the certificate of {host} has no {nameKind} among its subject alternative names"},
    {Failure::CertificateWeakKey, "CertificateWeakKey", BGFETCH_FAILURE_CERTIFICATE,
     "the certificate of {host} or its chain has a key too weak: {reason|too few bits}"},
    {Failure::CertificateWeakSignature, "CertificateWeakSignature", BGFETCH_FAILURE_CERTIFICATE,
     "the certificate of {host} or its chain is signed with MD5 or SHA-1"},
    {Failure::CertificateEmptyIssuer, "CertificateEmptyIssuer", BGFETCH_FAILURE_CERTIFICATE,
     "the certificate of {host} or its chain names no issuer"},
    {Failure::CertificateTooComplex, "CertificateTooComplex", BGFETCH_FAILURE_CERTIFICATE,
     "the certificate of {host} asks for more name-constraint checks than are made: "
     "{reason|too many}"},
    {Failure::TlsTruncated, "TlsTruncated", BGFETCH_FAILURE_CONNECTION_CLOSED,
     "connection closed without TLS close_notify: the body may be cut short"},
    {Failure::TlsRecordFailed, "TlsRecordFailed", BGFETCH_FAILURE_TLS,
     "TLS error: {reason|a record could not be read}"},
    {Failure::TlsRenegotiationRefused, "TlsRenegotiationRefused", BGFETCH_FAILURE_TLS,
     "{host} asked to renegotiate the TLS session, which is refused"},
    {Failure::BadProxy, "BadProxy", BGFETCH_FAILURE_BAD_URL,
     "the proxy setting {proxySource} is not a usable proxy URL"},
    {Failure::ProxySchemeUnsupported, "ProxySchemeUnsupported", BGFETCH_FAILURE_BAD_URL,
     "{proxyScheme}:// proxies are not supported ({proxySource}); only http:// ones are"},
    // Nothing of the setting but its name: the rest would show the password.
    {Failure::UserInfoInProxy, "UserInfoInProxy", BGFETCH_FAILURE_BAD_URL,
     "the proxy in {proxySource} has user information; proxy authentication is not supported"},
    {Failure::ProxyNotResolved, "ProxyNotResolved", BGFETCH_FAILURE_NAME_NOT_RESOLVED,
     "proxy name not resolved ({proxy})"},
    {Failure::ProxyConnectFailed, "ProxyConnectFailed", BGFETCH_FAILURE_CONNECT_FAILED,
     "proxy {proxy} refused the connection ({reason|connect failed})"},
    {Failure::ProxyAuthRequired, "ProxyAuthRequired", BGFETCH_FAILURE_STATUS_NOT_200,
     "proxy {proxy} asks for authentication ({status}); proxy authentication is not supported"},
    {Failure::ProxyRefusedTunnel, "ProxyRefusedTunnel", BGFETCH_FAILURE_CONNECT_FAILED,
     "proxy {proxy} refused the tunnel to {host}: {status}"},
    {Failure::ProxyBadAnswer, "ProxyBadAnswer", BGFETCH_FAILURE_MALFORMED_RESPONSE,
     "malformed answer to CONNECT from proxy {proxy}"},
    {Failure::ProxyBytesAfterAnswer, "ProxyBytesAfterAnswer", BGFETCH_FAILURE_MALFORMED_RESPONSE,
     "proxy {proxy} sent bytes after its answer to CONNECT"},
    {Failure::ProxyClosed, "ProxyClosed", BGFETCH_FAILURE_CONNECTION_CLOSED,
     "proxy {proxy} closed the connection before answering CONNECT"},
    {Failure::ProxyTimedOut, "ProxyTimedOut", BGFETCH_FAILURE_TIMED_OUT,
     "no answer to CONNECT from proxy {proxy} within {seconds} s"},
    {Failure::NotEnded, "NotEnded", BGFETCH_FAILURE_NOT_ENDED, "no transfer has ended"},
    {Failure::NoListener, "NoListener", BGFETCH_FAILURE_BAD_ARGUMENT,
     "no listener: the request was not started"},
    {Failure::NotStartedOutOfMemory, "NotStartedOutOfMemory", BGFETCH_FAILURE_OUT_OF_MEMORY,
     "out of memory: the request was not started"},
};

// Every failure has its row, at the index of its value.
constexpr bool RowsInOrder()
{
    for (std::size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) {
        if (static_cast<std::size_t>(kRows[i].failure) != i) {
            return false;
        }
    }
    return true;
}
static_assert(sizeof kRows / sizeof kRows[0] == static_cast<std::size_t>(Failure::kCount),
              "every Failure has a row in kRows");
static_assert(RowsInOrder(), "kRows is in the order of Failure");

// A value outside the enumeration: never made by the client.
constexpr Row kUnknown{Failure::kCount, "Unknown", BGFETCH_FAILURE_MALFORMED_RESPONSE, "Unknown"};

const Row& RowOf(Failure failure)
{
    const auto index = static_cast<std::size_t>(failure);
    return index < static_cast<std::size_t>(Failure::kCount) ? kRows[index] : kUnknown;
}

// Text appended to a buffer as snprintf would write it: cut short, always 0-terminated. Every
// part is written as base/shown_text.h shows text, since a reason phrase or a Location is the
// server's; a cut never splits an escape.
class Writer {
public:
    Writer(char* out, std::size_t size) : out_(out), size_(size) { out_[0] = '\0'; }
    void Put(std::string_view text)
    {
        // Once something was left out, nothing after it goes in: the words stay a prefix.
        if (full_) return;
        full_ = AppendShown(text, out_, size_ - 1, &used_) < text.size();
        out_[used_] = '\0';
    }
    void PutNumber(std::uint32_t value) { Put(Decimal(value)); }

private:
    char* out_;
    std::size_t size_;
    std::size_t used_ = 0;
    bool full_ = false;
};

// One "{part}" or "{part|text}" of a row's words; false for a part no row may name, which is
// then written as it stands.
bool PutPart(std::string_view part, std::string_view otherwise, const OutcomeFacts& facts,
             Writer& writer)
{
    const auto text = [&](std::string_view value) {
        writer.Put(value.empty() ? otherwise : value);
        return true;
    };
    const auto number = [&](std::uint32_t value) {
        writer.PutNumber(value);
        return true;
    };
    if (part == "status") {
        if (facts.status < 0) {
            writer.Put("no response");
            return true;
        }
        writer.PutNumber(static_cast<std::uint32_t>(facts.status));
        if (!facts.reason.empty()) {
            writer.Put(" ");
            writer.Put(facts.reason);
        }
        return true;
    }
    if (part == "host") return text(facts.host);
    if (part == "nameKind") return text(facts.hostIsAddress ? "IP address" : "DNS name");
    if (part == "peer") return text(facts.address.empty() ? facts.host : facts.address);
    if (part == "location") return text(facts.location);
    if (part == "proxy") return text(facts.proxy);
    if (part == "proxySource") return text(facts.proxySource);
    if (part == "proxyScheme") return text(facts.proxyScheme);
    if (part == "reason") {
        if (facts.systemReason.empty()) {
            return text({});
        }
        // "Connection refused" reads "connection refused" inside a sentence; a first word with
        // another capital ("SEC_E_INTERNAL_ERROR", "CA", "I/O") keeps its letters.
        const std::string_view words = facts.systemReason;
        const std::string_view firstWord = words.substr(0, words.find(' '));
        bool capitalised = true;
        for (char c : firstWord.substr(1)) capitalised = capitalised && !ascii::IsUpper(c);
        const char first = capitalised ? ascii::Lower(words[0]) : words[0];
        writer.Put(std::string_view(&first, 1));
        writer.Put(words.substr(1));
        return true;
    }
    if (part == "seconds") return number(facts.seconds);
    if (part == "headerLimitKiB") return number(facts.headerLimitKiB);
    if (part == "responseLimit") return number(facts.responseLimit);
    if (part == "interimLimit") return number(facts.interimLimit);
    if (part == "redirects") return number(facts.redirects);
    // The client's URL limits, the same for every request.
    if (part == "urlLimit") return number(static_cast<std::uint32_t>(kMaxEscapedUrl));
    if (part == "hostLimit") return number(static_cast<std::uint32_t>(kMaxHost));
    if (part == "pathLimit") return number(static_cast<std::uint32_t>(kMaxPath));
    if (part == "queryLimit") return number(static_cast<std::uint32_t>(kMaxRest));
    return false;
}

}  // namespace

const char* FailureName(Failure failure)
{
    return RowOf(failure).name;
}

std::int32_t FailureClass(Failure failure)
{
    return RowOf(failure).outcomeClass;
}

const char* FailureWords(Failure failure)
{
    return RowOf(failure).words;
}

void DescribeFailure(Failure failure, const OutcomeFacts& facts, char* out, std::size_t size)
{
    if (size == 0) {
        return;
    }
    const Row& row = RowOf(failure);
    const bool variant = (row.variant == Variant::Connecting && facts.connecting) ||
                         (row.variant == Variant::OtherScheme && facts.otherScheme);
    std::string_view words = variant ? row.variantWords : row.words;
    Writer writer(out, size);
    while (!words.empty()) {
        const std::size_t open = words.find('{');
        const std::size_t close = words.find('}', open);
        if (open == std::string_view::npos || close == std::string_view::npos) {
            writer.Put(words);
            return;
        }
        writer.Put(words.substr(0, open));
        std::string_view part = words.substr(open + 1, close - open - 1);
        std::string_view otherwise;
        if (const std::size_t bar = part.find('|'); bar != std::string_view::npos) {
            otherwise = part.substr(bar + 1);
            part = part.substr(0, bar);
        }
        if (!PutPart(part, otherwise, facts, writer)) {
            writer.Put(words.substr(open, close - open + 1));
        }
        words.remove_prefix(close + 1);
    }
}

}  // namespace bgfetch::http

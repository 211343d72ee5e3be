// Why a request failed. The library itself needs only the boolean of PerformRequest; the reason
// travels as a value from where it is known to the client's LastFailure, for tests and diagnosis.
#pragma once

namespace bgfetch::http {

enum class Failure {
    None,
    BadUrl,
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
};

const char* FailureName(Failure failure);

}  // namespace bgfetch::http

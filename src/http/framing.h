// How a response's body is delimited, and whether its connection may carry another request:
// pure decisions on a parsed head (RFC 9112 6 and 9.3), no I/O.
#pragma once

#include <cstdint>

#include "http/failure.h"
#include "http/header_block.h"

namespace bgfetch::http {

enum class BodyFraming {
    None,        // no body: 1xx, 204, 304, or the answer to HEAD
    Chunked,     // the chunked transfer coding
    Length,      // exactly Content-Length bytes
    UntilClose,  // every byte up to the server's orderly close
};

struct Framing {
    BodyFraming body = BodyFraming::UntilClose;
    std::uint64_t length = 0;         // for Length
    Failure failure = Failure::None;  // BadContentLength or UnsupportedCoding: no body can be read
};

// RFC 9112 6.3, in its order of precedence. The codings of every Transfer-Encoding line are
// taken together: chunked (with or without identity) wins over Content-Length; any other coding
// fails, since this client asks for none and would hand over encoded bytes.
Framing ChooseFraming(const ResponseHead& head, bool headRequest);

// RFC 9112 9.3: whether another request may follow on the connection once this response's body
// was read to its end with nothing after it. Never after a body delimited by the close, a
// "close" token, HTTP/1.0 without "keep-alive", a 101, or a head that carries both
// Transfer-Encoding and Content-Length (RFC 9112 6.3: such a message may be an attempt to
// smuggle a second one).
bool KeepsConnection(const ResponseHead& head, BodyFraming body);

// How long the server keeps the connection open while it is idle, in milliseconds, as its
// "Keep-Alive: timeout=N" says (the keep-alive parameters of RFC 2068 19.7.1.1); 0 when it says
// nothing usable. A timeout of 0 is 1 ms: the server closes at once.
std::uint32_t ServerIdleMs(const ResponseHead& head);

// RFC 9110 15.2: a 1xx response other than 101 is interim; the final one follows.
bool IsInterim(std::int32_t status);

}  // namespace bgfetch::http

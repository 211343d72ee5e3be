// The bytes of a request's header block.
#pragma once

#include "http/byte_buffer.h"
#include "http/failure.h"
#include "http/transfer_settings.h"
#include "http/url.h"

namespace bgfetch::http {

// Writes into `out`, in place of what it held: the request line, Content-Length when bodyLength
// is above 0, Content-Type when it is set and not empty, the caller's extra header lines, Host
// (with the port unless it is the scheme's own), User-Agent and the blank line. OutOfMemory when
// `out` cannot hold them. With `absoluteForm` (a request to a proxy, RFC 9112 3.2.2) the target
// is the whole URL without its fragment: "http://host:port/path?query", the port only when it is
// not the scheme's own.
Failure WriteRequest(const Url& url, const TransferSettings& settings, ByteBuffer* out,
                     bool absoluteForm = false);

}  // namespace bgfetch::http

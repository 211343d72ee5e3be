// The bytes of a request's header block.
#pragma once

#include <string>

#include "http/transfer_settings.h"
#include "http/url.h"

namespace bgfetch::http {

// The request line, Content-Length when bodyLength is above 0, Content-Type when it is set and not
// empty, the caller's extra header lines, Host (with the port unless it is 80), User-Agent and the
// blank line.
std::string WriteRequest(const Url& url, const TransferSettings& settings);

}  // namespace bgfetch::http

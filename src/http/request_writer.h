// The bytes of a request's header block.
#pragma once

#include <string>

#include "http/url.h"

namespace bgfetch::http {

struct TransferSettings;

// The request line, the Content-Length and Content-Type lines when there is a body, the caller's
// extra header lines, Host (with the port unless it is 80), User-Agent and the blank line.
std::string WriteRequest(const Url& url, const TransferSettings& settings);

}  // namespace bgfetch::http

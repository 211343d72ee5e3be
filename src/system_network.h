// The library's network: system sockets, the platform's TLS, and the proxy settings of the process
// and its user.
#pragma once

#include <memory>

#include "http/connector.h"

namespace bgfetch {

// A network of sockets and TLS (OpenSSL or Schannel), through the proxy that the environment or,
// on Windows, the user's Internet Settings name (read for each URL); null when out of memory.
// Made on the host's thread when a request starts, it starts the network there
// (platform::StartNetwork) as the request's client is made; a failed start-up is tried again by
// each socket.
std::unique_ptr<http::Network> MakeSystemNetwork();

}  // namespace bgfetch

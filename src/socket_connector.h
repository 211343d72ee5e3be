// The library's way to open connections: a socket transport for each, as the client asks.
#pragma once

#include <memory>

#include "http/connector.h"

namespace bgfetch {

// A connector for http and https (TLS over the socket), through the proxy that the environment
// or, on Windows, the user's Internet Settings name (read for each URL); null when out of memory.
// Made on the host's thread when a request starts, it starts the network there
// (platform::StartNetwork) as the request's client is made; a failed start-up is tried again by
// each socket transport.
std::unique_ptr<http::Connector> MakeSocketConnector();

}  // namespace bgfetch

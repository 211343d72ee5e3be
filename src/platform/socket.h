// The socket transport of this platform.
#pragma once

#include <memory>

#include "http/transport.h"

namespace bgfetch::platform {

// A transport over TCP sockets. Starts the network stack first where the platform needs that
// (at each creation until a start-up has succeeded). Null when the transport's wake-up cannot be
// created.
std::unique_ptr<http::Transport> CreateSocketTransport();

}  // namespace bgfetch::platform

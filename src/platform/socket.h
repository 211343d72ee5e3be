// The socket transport of this platform.
#pragma once

#include <memory>

#include "http/transport.h"
#include "platform/connect.h"

namespace bgfetch::platform {

// A transport over TCP sockets that resolves host names with the system's resolver. Starts the
// network stack first where the platform needs that (at each creation until a start-up has
// succeeded). Null when out of memory, or when what the
// transport waits with cannot be created.
std::unique_ptr<http::Transport> CreateSocketTransport();

// The same, with each Connect taking its addresses from `resolve`: tests give a list of their
// own (an address that refuses or stalls, then a live one) without a name service.
std::unique_ptr<http::Transport> CreateSocketTransport(Resolver resolve);

}  // namespace bgfetch::platform

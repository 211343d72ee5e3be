// The socket transport of this platform.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/connect.h"
#include "platform/transport.h"

namespace bgfetch::platform {

// Starts what the platform's sockets need before their first use (Winsock 2.0 on Windows;
// nothing elsewhere) unless a start-up has already succeeded; false when it failed. Each
// CreateSocketTransport calls it too.
bool StartNetwork();

// A transport over TCP sockets that resolves host names with the system's resolver. Starts the
// network first (StartNetwork). Null when out of memory, or when what the transport waits with
// cannot be created.
std::unique_ptr<Transport> CreateSocketTransport();

// The same, with each Open taking its addresses from `resolve` and starting the next connect
// attempt `attemptDelayMs` after the one before: tests give a list of their own (an address that
// refuses or stalls, then a live one) without a name service, and a delay that shows what waits
// for it.
std::unique_ptr<Transport> CreateSocketTransport(Resolver resolve,
                                                 std::uint32_t attemptDelayMs = kAttemptDelayMs);

}  // namespace bgfetch::platform

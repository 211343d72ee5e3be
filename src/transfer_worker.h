// The worker thread of a request and the progress function it gives the client.
#pragma once

#include <cstdint>

#include "http/transfer_settings.h"

struct HttpHandle;

namespace bgfetch {

// The settings every request of the library uses: TransferSettings' defaults, with redirects
// followed and the status checked, ProgressHook with `handle`, and only a 200 response's body
// kept.
http::TransferSettings MakeTransferSettings(HttpHandle* handle);

// The thread's entry: performs the handle's request, delivers a 200 body, tells a stopped
// listener that its transfer has ended, then lets go of the handle. Always 0.
std::uint32_t TransferWorker(void* handle);

// Hands the client's numbers to the handle's listener (and `received`, the receive's size, to the
// trace); false once the host has asked for a stop.
bool ProgressHook(std::int32_t announcedLength, std::uint32_t receivedSoFar, std::uint32_t received,
                  void* context);

}  // namespace bgfetch

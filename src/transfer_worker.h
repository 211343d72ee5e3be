// The worker thread of a request and the progress function it gives the client.
#pragma once

#include <cstdint>

#include "http/failure.h"
#include "http/transfer_settings.h"

struct HttpHandle;

namespace bgfetch {

// The settings every request of the library uses: a GET with redirects followed and the status
// checked, 10 s per network wait, 4096-byte body receives, ProgressHook with `handle`, and only a
// 200 response's body kept.
http::TransferSettings MakeTransferSettings(HttpHandle* handle);

// The thread's entry: performs the handle's request, delivers a 200 body, tells a stopped
// listener that its transfer has ended, then lets go of the handle. Always 0.
std::uint32_t TransferWorker(void* handle);

// The class (BGFETCH_FAILURE_*) of a failure that the client names precisely.
std::int32_t OutcomeFailure(http::Failure failure);

// Reports progress to the handle's listener; false once the host has asked for a stop.
bool ProgressHook(std::uint32_t received, void* context);

}  // namespace bgfetch

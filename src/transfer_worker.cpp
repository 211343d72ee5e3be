#include "transfer_worker.h"

#include <cstdio>

#include "handle.h"

namespace bgfetch {

namespace {

// Performs the request and delivers a 200 body; the outcome goes into the handle.
void Transfer(HttpHandle* handle)
{
    http::HttpClient& client = *handle->client;
    const bool performed = client.PerformRequest(handle->url.c_str(), *handle->settings);
    // Each request has a client of its own, so a kept connection would only wait for the
    // handle's close; closed now, the server ends it while it is still awake.
    client.CloseConnection();
    const std::int32_t status = client.StatusCode();
    handle->outcomeStatus = status < 0 ? 0 : status;
    // Delivered by the status rule by which the client kept the body. A request that succeeded
    // ended on a response that was not followed, so whether it had a Location matters no more.
    if (performed && !handle->state.StopAsked() &&
        http::JudgeStatus(*handle->settings, status, false).Delivers()) {
        handle->outcomeFailure = BGFETCH_FAILURE_NONE;
        if (trace::On()) {
            trace::Printf(handle, handle->trace.request(), "delivered %u bytes",
                          static_cast<unsigned>(client.ResponseBodySize()));
        }
        // Lent straight from the client's buffer, with the 0 byte after it that lets text be read
        // as a C string: the host cannot tell it from a copy, and a second block of the body's
        // size may not be found in a 32-bit host.
        handle->listener->OnComplete(client.ResponseBody(), client.ResponseBodySize());
    } else {
        handle->outcomeFailure = handle->state.StopAsked() ? BGFETCH_FAILURE_STOPPED
                                 : performed               ? BGFETCH_FAILURE_STATUS_NOT_200
                                             : http::FailureClass(client.LastFailure());
        if (trace::On()) {
            DescribeOutcome(handle);
            trace::Printf(handle, handle->trace.request(), "not delivered: %s",
                          handle->outcomeText);
        }
    }
    client.ReleaseResponse();
}

}  // namespace

http::TransferSettings MakeTransferSettings(HttpHandle* handle)
{
    // The defaults of TransferSettings are the library's; only what differs from them is set.
    http::TransferSettings settings;
    settings.flags = http::kFollowRedirect | http::kCheckStatus | http::kSendBodyInBlocks;
    settings.progressContext = handle;
    settings.progress = ProgressHook;
    settings.keptBodyStatus = 200;  // only a 200 body is delivered; no other is held
    return settings;
}

bool ProgressHook(std::int32_t announcedLength, std::uint32_t receivedSoFar, std::uint32_t received,
                  void* context)
{
    auto* handle = static_cast<HttpHandle*>(context);
    if (trace::progressOn.load(std::memory_order_relaxed)) {
        trace::Printf(handle, handle->trace.request(), "progress %d, %u (a receive of %u)",
                      static_cast<int>(announcedLength), static_cast<unsigned>(receivedSoFar),
                      static_cast<unsigned>(received));
    }
    handle->listener->OnProgress(announcedLength, receivedSoFar);
    return !handle->state.StopAsked();
}

std::uint32_t TransferWorker(void* parameter)
{
    auto* handle = static_cast<HttpHandle*>(parameter);
    // Nothing on the worker's path throws; these are the last line, so that neither the library
    // nor a listener that throws can end the host.
    try {
        Transfer(handle);
    } catch (...) {
        handle->outcomeFailure = BGFETCH_FAILURE_OUT_OF_MEMORY;
        std::snprintf(handle->outcomeText, sizeof handle->outcomeText, "out of memory");
        handle->outcomeDescribed = true;
    }
    if (handle->state.StopAsked()) {
        handle->outcomeFailure = BGFETCH_FAILURE_STOPPED;
        handle->outcomeDescribed = false;
        if (trace::On()) trace::Write(handle, handle->trace.request(), "stopped");
        try {
            handle->listener->OnCancel();
        } catch (...) {
        }
    }
    // Nothing of the listener's after this; the handle may be gone once it returns.
    EndWorker(handle);
    return 0;
}

}  // namespace bgfetch

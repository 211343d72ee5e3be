#include "transfer_worker.h"

#include <cstdio>

#include "handle.h"

namespace bgfetch {

std::int32_t OutcomeFailure(http::Failure failure)
{
    using http::Failure;
    switch (failure) {
        case Failure::None:
            return BGFETCH_FAILURE_NONE;
        case Failure::BadUrl:
        case Failure::BadLocation:
        case Failure::UserInfoInUrl:
        case Failure::UserInfoInLocation:
            return BGFETCH_FAILURE_BAD_URL;
        case Failure::NotResolved:
            return BGFETCH_FAILURE_NAME_NOT_RESOLVED;
        case Failure::NoTransport:
        case Failure::ConnectFailed:
            return BGFETCH_FAILURE_CONNECT_FAILED;
        case Failure::TimedOut:
            return BGFETCH_FAILURE_TIMED_OUT;
        case Failure::SendFailed:
        case Failure::ReceiveFailed:
        case Failure::ConnectionClosed:
            return BGFETCH_FAILURE_CONNECTION_CLOSED;
        case Failure::BadStatusLine:
        case Failure::BadContentLength:
        case Failure::UnsupportedCoding:
        case Failure::BadChunk:
        case Failure::BadRequestBody:
        case Failure::TooManyInterimResponses:
            return BGFETCH_FAILURE_MALFORMED_RESPONSE;
        case Failure::HeaderBlockTooLarge:
        case Failure::ResponseTooLarge:
            return BGFETCH_FAILURE_RESPONSE_TOO_LARGE;
        case Failure::TooManyRedirects:
            return BGFETCH_FAILURE_TOO_MANY_REDIRECTS;
        case Failure::StatusRejected:
            return BGFETCH_FAILURE_STATUS_NOT_200;
        case Failure::Stopped:
            return BGFETCH_FAILURE_STOPPED;
        case Failure::OutOfMemory:
            return BGFETCH_FAILURE_OUT_OF_MEMORY;
    }
    return BGFETCH_FAILURE_MALFORMED_RESPONSE;
}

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
    // Delivered by the same rule by which the client kept the body: a status of 200.
    if (performed && handle->cancel.load() == 0 && http::KeepsBody(*handle->settings, status)) {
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
        handle->outcomeFailure = handle->cancel.load() != 0 ? BGFETCH_FAILURE_STOPPED
                                 : performed                ? BGFETCH_FAILURE_STATUS_NOT_200
                                                            : OutcomeFailure(client.LastFailure());
        if (trace::On()) {
            WordOutcome(handle);
            trace::Printf(handle, handle->trace.request(), "not delivered: %s",
                          handle->outcomeText);
        }
    }
    client.ReleaseResponse();
}

}  // namespace

http::TransferSettings MakeTransferSettings(HttpHandle* handle)
{
    http::TransferSettings settings;
    settings.method = "GET";
    settings.flags = http::kFollowRedirect | http::kCheckStatus | http::kSendBodyInBlocks;
    settings.timeoutMs = 10000;
    settings.sendBlockSize = 4096;
    settings.receiveBlockSize = 4096;
    settings.progressContext = handle;
    settings.defaultPort = 80;
    settings.progress = ProgressHook;
    settings.keptBodyStatus = 200;  // only a 200 body is delivered; no other is held
    return settings;
}

bool ProgressHook(std::uint32_t received, void* context)
{
    auto* handle = static_cast<HttpHandle*>(context);
    const http::HttpClient& client = *handle->client;
    if (trace::progressOn.load(std::memory_order_relaxed)) {
        trace::Printf(handle, handle->trace.request(), "progress %d, %u (a receive of %u)",
                      static_cast<int>(client.AnnouncedLength()),
                      static_cast<unsigned>(client.ReceivedCount()),
                      static_cast<unsigned>(received));
    }
    handle->listener->OnProgress(client.AnnouncedLength(), client.ReceivedCount());
    return handle->cancel.load() == 0;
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
        handle->outcomeWorded = true;
    }
    if (handle->cancel.load() != 0) {
        handle->outcomeFailure = BGFETCH_FAILURE_STOPPED;
        handle->outcomeWorded = false;
        if (trace::On()) trace::Write(handle, handle->trace.request(), "cancelled");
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

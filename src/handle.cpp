#include "handle.h"

#include <cstdio>
#include <new>

#include "normalise_url.h"
#include "transfer_worker.h"

namespace bgfetch {
namespace {

void ReleaseHolds(HttpHandle* handle, std::uint32_t count)
{
    if (handle->holds.fetch_sub(count) == count) {
        delete handle;
    }
}

// An exported call of a host thread: holds the record, so that a close made meanwhile by another
// thread (or by the worker's listener) cannot free it under the call, and takes the lock.
class HostCall {
public:
    explicit HostCall(HttpHandle* handle) : handle_(handle)
    {
        handle_->holds.fetch_add(1);
        handle_->callLock.Acquire();
    }
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;
    ~HostCall()
    {
        handle_->callLock.Release();
        ReleaseHolds(handle_, 1 + hostHoldsReleased_);
    }

    // The close has taken effect: the host's own hold goes with this call's.
    void ReleaseHostHold() { hostHoldsReleased_ = 1; }

private:
    HttpHandle* handle_;
    std::uint32_t hostHoldsReleased_ = 0;
};

// An HttpRequest that answers null without a worker: the outcome says why.
platform::NativeThread NotStarted(HttpHandle* handle, std::uint32_t request, std::int32_t failure,
                                  const char* why)
{
    handle->outcomeFailure = failure;
    handle->outcomeStatus = 0;
    std::snprintf(handle->outcomeText, sizeof handle->outcomeText,
                  "%s: the request was not started", why);
    handle->outcomeWorded = true;
    if (request != 0) trace::Printf(handle, request, "not started: %s", why);
    return nullptr;
}

}  // namespace

bool CalledByOwnWorker(const HttpHandle* handle)
{
    return handle->workerThreadId.load() == platform::CurrentThreadId();
}

bool StopWorker(HttpHandle* handle)
{
    // Taken out before the wait, so that a worker whose listener closes the handle meanwhile
    // leaves its thread handle, and the rest of the close, to this call.
    platform::NativeThread thread = handle->workerThread.exchange(nullptr);
    if (thread == nullptr) {
        return false;
    }
    if (handle->busy.load() != 0) {
        handle->cancel.store(1);
        // Ends a network wait at once instead of at its time-out; the worker then sees the stop.
        // The client outlives the worker, which is waited for below.
        handle->client->Stop();
    }
    platform::WaitThread(thread, platform::kWaitForever);
    platform::CloseThread(thread);
    handle->workerThreadId.store(0);
    handle->cancel.store(0);
    return true;
}

platform::NativeThread StartRequest(HttpHandle* handle, const char* url, HttpListener* listener,
                                    ThreadStarter startThread)
{
    const std::uint32_t request = trace::On() ? trace::NextRequest() : 0;
    if (request != 0) {
        trace::WriteUrl(handle, request, "request ", url != nullptr ? url : "(null)");
    }
    if (listener == nullptr) {
        // Nobody would hear the transfer, and its first progress call would have nowhere to go.
        return NotStarted(handle, request, BGFETCH_FAILURE_BAD_ARGUMENT, "no listener");
    }
    // Everything the request needs, made before the handle changes: without memory for it the
    // call answers null and the handle stays as the stopped transfer left it. Nothing throws.
    HeapString normalised;
    std::unique_ptr<http::HttpClient> client;
    std::unique_ptr<http::TransferSettings> settings;
    if (NormaliseUrl(url != nullptr ? url : "", &normalised)) {
        client.reset(new (std::nothrow) http::HttpClient());
        settings.reset(new (std::nothrow) http::TransferSettings(MakeTransferSettings(handle)));
    }
    if (!client || !settings) {
        return NotStarted(handle, request, BGFETCH_FAILURE_OUT_OF_MEMORY, "out of memory");
    }
    handle->listener = listener;
    handle->url.Swap(normalised);
    handle->client = std::move(client);
    handle->settings = std::move(settings);
    handle->outcomeFailure = BGFETCH_FAILURE_NOT_ENDED;
    handle->outcomeStatus = 0;
    handle->outcomeText[0] = '\0';
    handle->outcomeWorded = false;
    handle->trace.Begin(handle, request);
    if (request != 0) {
        trace::WriteUrl(handle, request, "normalised to ",
                        std::string_view(handle->url.c_str(), handle->url.size()));
        handle->client->SetTrace(&handle->trace);
    }
    handle->busy.store(1);
    platform::NativeThread thread =
        startThread(TransferWorker, handle, &handle->workerThread, &handle->workerThreadId);
    if (thread == nullptr && request != 0) {
        trace::Write(handle, request, "not started: no thread could be created");
    }
    return thread;
}

platform::NativeThread ExportedRequest(HttpHandle* handle, const char* url, HttpListener* listener,
                                       ThreadStarter startThread)
{
    if (handle == nullptr || CalledByOwnWorker(handle)) {
        // From the handle's own listener the stop would wait for the worker the call runs on.
        return nullptr;
    }
    HostCall call(handle);
    if (handle->closed.load() != kOpen) {
        return nullptr;
    }
    const bool stopped = StopWorker(handle);
    if (handle->closed.load() != kOpen) {
        // The stopped transfer's listener closed its handle (from OnCancel): the close stands and
        // no request is made. With the worker's thread handle this call finishes the close;
        // without it, the worker does.
        if (stopped) {
            call.ReleaseHostHold();
        }
        return nullptr;
    }
    return StartRequest(handle, url, listener, startThread);
}

void ExportedClose(HttpHandle* handle)
{
    if (handle == nullptr) {
        return;
    }
    if (CalledByOwnWorker(handle)) {
        // Inside a listener operation: stop the transfer and let the worker free the handle as it
        // ends, after any OnCancel. The host then has no thread handle to wait on, and may unload
        // the library as soon as the last listener call has returned: the unload waits for this
        // worker instead.
        std::uint8_t open = kOpen;
        if (handle->closed.compare_exchange_strong(open, kClosedByWorker)) {
            platform::ExpectOwnClose();
            handle->cancel.store(1);
        }
        return;
    }
    HostCall call(handle);
    std::uint8_t open = kOpen;
    if (!handle->closed.compare_exchange_strong(open, kClosedByHost)) {
        // Closed already: by its listener, whose worker finishes the close, or twice by the host.
        return;
    }
    StopWorker(handle);
    call.ReleaseHostHold();
}

void WordOutcome(HttpHandle* handle)
{
    if (handle->outcomeWorded) {
        return;
    }
    if (handle->outcomeFailure == BGFETCH_FAILURE_STOPPED) {
        std::snprintf(handle->outcomeText, sizeof handle->outcomeText, "stopped");
    } else if (handle->client) {
        handle->client->DescribeOutcome(handle->outcomeText, sizeof handle->outcomeText);
    }
    handle->outcomeWorded = true;
}

std::int32_t ExportedOutcome(HttpHandle* handle, HttpOutcome* outcome)
{
    if (handle == nullptr) {
        return -1;
    }
    std::int32_t failure = BGFETCH_FAILURE_NOT_ENDED;
    std::int32_t status = 0;
    const char* text = "no transfer has ended";
    auto read = [&] {
        failure = handle->outcomeFailure;
        status = handle->outcomeStatus;
        if (failure != BGFETCH_FAILURE_NOT_ENDED) {
            WordOutcome(handle);
            text = handle->outcomeText;
        }
    };
    if (CalledByOwnWorker(handle)) {
        // From a listener operation: the worker wrote the outcome before OnComplete and
        // OnCancel, on this very thread; during OnProgress there is none yet.
        read();
    } else {
        HostCall call(handle);
        // Once busy is clear, the worker has written its outcome and touches nothing more.
        if (handle->busy.load() == 0) read();
    }
    if (outcome != nullptr) {
        outcome->failure = failure;
        outcome->statusCode = status;
        outcome->text = text;
    }
    return failure;
}

void EndWorker(HttpHandle* handle)
{
    if (handle->closed.load() == kClosedByWorker) {
        platform::NativeThread own = handle->workerThread.exchange(nullptr);
        if (own != nullptr) {
            // No host thread waits for this worker, and none will: nothing else ends the close.
            platform::CloseOwnThread(own);
            handle->workerThreadId.store(0);
            ReleaseHolds(handle, 1);
            return;
        }
    }
    // The last two touches of the handle: after them the host side may replace or free it.
    handle->busy.store(0);
    handle->cancel.store(0);
}

}  // namespace bgfetch

#include "handle.h"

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
    handle->listener = listener;
    handle->url = url != nullptr ? url : "";
    NormaliseUrl(&handle->url);
    handle->client.reset();
    handle->client = std::make_unique<http::HttpClient>();
    handle->settings.reset();
    handle->settings = std::make_unique<http::TransferSettings>(MakeTransferSettings(handle));
    handle->busy.store(1);
    return startThread(TransferWorker, handle, &handle->workerThread, &handle->workerThreadId);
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
        // ends, after any OnCancel.
        std::uint8_t open = kOpen;
        if (handle->closed.compare_exchange_strong(open, kClosedByWorker)) {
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

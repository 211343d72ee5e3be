#include "handle.h"

#include <new>

#include "normalise_url.h"
#include "transfer_worker.h"

namespace bgfetch {

void StopWorker(HttpHandle* handle)
{
    if (handle->workerThread == nullptr) {
        return;
    }
    if (handle->busy.load() != 0) {
        handle->cancel.store(1);
        // Ends a network wait at once instead of at its time-out; the worker then sees the stop.
        // The client outlives the worker, which is waited for below.
        handle->client->Stop();
    }
    platform::WaitThread(handle->workerThread, platform::kWaitForever);
    platform::CloseThread(handle->workerThread);
    handle->workerThread = nullptr;
    handle->cancel.store(0);
}

platform::NativeThread StartRequest(HttpHandle* handle, const char* url, HttpListener* listener,
                                    ThreadStarter startThread)
{
    StopWorker(handle);
    handle->listener = listener;
    handle->url = url != nullptr ? url : "";
    NormaliseUrl(&handle->url);
    handle->client.reset();
    handle->client = std::make_unique<http::HttpClient>();
    handle->settings.reset();
    handle->settings = std::make_unique<http::TransferSettings>(MakeTransferSettings(handle));
    handle->busy.store(1);
    handle->workerThread = startThread(TransferWorker, handle, &handle->workerThreadId);
    return handle->workerThread;
}

}  // namespace bgfetch

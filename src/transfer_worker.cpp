#include "transfer_worker.h"

#include "handle.h"

namespace bgfetch {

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
    return settings;
}

bool ProgressHook(std::uint32_t /*received*/, void* context)
{
    auto* handle = static_cast<HttpHandle*>(context);
    const http::HttpClient& client = *handle->client;
    handle->listener->OnProgress(client.AnnouncedLength(), client.ReceivedCount());
    return handle->cancel.load() == 0;
}

std::uint32_t TransferWorker(void* parameter)
{
    auto* handle = static_cast<HttpHandle*>(parameter);
    http::HttpClient& client = *handle->client;
    if (client.PerformRequest(handle->url.c_str(), *handle->settings) &&
        handle->cancel.load() == 0 && client.StatusCode() == 200) {
        // Lent straight from the client's buffer, with the 0 byte after it that lets text be read
        // as a C string: the host cannot tell it from a copy, and a second block of the body's
        // size may not be found in a 32-bit host.
        handle->listener->OnComplete(client.ResponseBody(), client.ResponseBodySize());
    }
    client.ReleaseResponse();
    if (handle->cancel.load() != 0) {
        handle->listener->OnCancel();
    }
    // Nothing of the listener's after this; the handle may be gone once it returns.
    EndWorker(handle);
    return 0;
}

}  // namespace bgfetch

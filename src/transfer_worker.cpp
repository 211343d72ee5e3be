#include "transfer_worker.h"

#include <cstring>
#include <string>

#include "handle.h"
#include "http/content_length.h"
#include "platform/memory.h"

namespace bgfetch {
namespace {

struct HostCopy {
    explicit HostCopy(std::size_t bytes) : data(platform::GrowBlock(nullptr, 0, bytes)), size(bytes)
    {
    }
    HostCopy(const HostCopy&) = delete;
    HostCopy& operator=(const HostCopy&) = delete;
    ~HostCopy() { platform::FreeBlock(data, size); }

    char* data;
    std::size_t size;
};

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
    return settings;
}

bool ProgressHook(std::uint32_t /*received*/, void* context)
{
    auto* handle = static_cast<HttpHandle*>(context);
    std::string value;
    std::int32_t announced =
        handle->client->FindHeader("Content-Length", &value) ? http::AnnouncedLength(value) : 0;
    handle->listener->OnProgress(announced, handle->client->ReceivedCount());
    return handle->cancel.load() == 0;
}

std::uint32_t TransferWorker(void* parameter)
{
    auto* handle = static_cast<HttpHandle*>(parameter);
    http::HttpClient& client = *handle->client;
    if (client.PerformRequest(handle->url.c_str(), *handle->settings) &&
        handle->cancel.load() == 0 && client.StatusCode() == 200) {
        const std::uint32_t length = client.ResponseBodySize();
        // The host's own copy, with a 0 byte after the body so text can be read as a C string.
        // It comes from the allocator of the body buffer, so a large one gets huge pages too.
        HostCopy copy(std::size_t{length} + 1);
        if (copy.data != nullptr) {
            client.MoveBodyTo(copy.data);
            copy.data[length] = '\0';
            handle->listener->OnComplete(copy.data, length);
        }
    }
    client.ReleaseResponse();
    if (handle->cancel.load() != 0) {
        handle->listener->OnCancel();
    }
    // The last two touches of the handle: after them the host side may replace or free it.
    handle->busy.store(0);
    handle->cancel.store(0);
    return 0;
}

}  // namespace bgfetch

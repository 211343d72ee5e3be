#include "handle.h"

#include <cstdio>
#include <new>

#include "normalise_url.h"
#include "socket_connector.h"
#include "transfer_worker.h"

namespace bgfetch {
namespace {

void DropReferences(HttpHandle* handle, std::uint32_t count)
{
    if (handle->state.DropReferences(count)) {
        delete handle;
    }
}

// An exported call of a host thread: holds a reference to the record, so that a close made
// meanwhile by another thread (or by the worker's listener) cannot free it under the call, and
// takes the lock.
class HostCall {
public:
    explicit HostCall(HttpHandle* handle) : handle_(handle)
    {
        handle_->state.AddReference();
        handle_->callLock.Acquire();
    }
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;
    ~HostCall()
    {
        handle_->callLock.Release();
        DropReferences(handle_, 1 + hostReferenceDropped_);
    }

    // The close has taken effect: the host's own reference goes with this call's.
    void DropHostReference() { hostReferenceDropped_ = 1; }

private:
    HttpHandle* handle_;
    std::uint32_t hostReferenceDropped_ = 0;
};

// An HttpRequest that answers null without a worker: the outcome says why.
platform::NativeThread NotStarted(HttpHandle* handle, std::uint32_t request, std::int32_t failure,
                                  const char* why)
{
    handle->outcomeFailure = failure;
    handle->outcomeStatus = 0;
    std::snprintf(handle->outcomeText, sizeof handle->outcomeText,
                  "%s: the request was not started", why);
    handle->outcomeDescribed = true;
    if (request != 0) trace::Printf(handle, request, "not started: %s", why);
    return nullptr;
}

}  // namespace

platform::NativeThread HandleState::StartWorker(ThreadStarter start, platform::ThreadEntry entry,
                                                void* parameter)
{
    busy_.store(1);
    return start(entry, parameter, &thread_, &threadId_);
}

platform::NativeThread HandleState::TakeThread()
{
    // Before the wait, so that a worker whose listener closes the handle meanwhile leaves its
    // thread handle, and the rest of the close, to the host's call.
    return thread_.exchange(nullptr);
}

bool HandleState::AskStop()
{
    if (busy_.load() == 0) {
        return false;  // ended by itself: not asked
    }
    stop_.store(1);
    return true;
}

void HandleState::WorkerGone()
{
    threadId_.store(0);
    // A stop asked just as the worker cleared its flags is cleared here.
    stop_.store(0);
}

bool HandleState::CloseByHost()
{
    Close open = Close::kOpen;
    return closed_.compare_exchange_strong(open, Close::kClosedByHost);
}

bool HandleState::StopAsked() const
{
    return stop_.load() != 0;
}

void HandleState::CloseByOwnListener()
{
    Close open = Close::kOpen;
    if (closed_.compare_exchange_strong(open, Close::kClosedByOwnListener)) {
        platform::ExpectOwnClose();
        stop_.store(1);
    }
}

bool HandleState::EndWorker()
{
    if (closed_.load() == Close::kClosedByOwnListener) {
        platform::NativeThread own = thread_.exchange(nullptr);
        if (own != nullptr) {
            // No host thread waits for this worker, and none will: nothing else ends the close.
            platform::CloseOwnThread(own);
            threadId_.store(0);
            return true;
        }
    }
    EndTransfer();
    return false;
}

void HandleState::EndTransfer()
{
    // The last two touches of the record: after them the host side may replace or free it.
    busy_.store(0);
    stop_.store(0);
}

void HandleState::AddReference()
{
    references_.fetch_add(1);
}

bool HandleState::DropReferences(std::uint32_t count)
{
    return references_.fetch_sub(count) == count;
}

bool HandleState::CalledByOwnWorker() const
{
    return threadId_.load() == platform::CurrentThreadId();
}

bool HandleState::Busy() const
{
    return busy_.load() != 0;
}

HandleState::Close HandleState::Closed() const
{
    return closed_.load();
}

HandleState::Worker HandleState::WorkerNow() const
{
    if (stop_.load() != 0) return Worker::kStopAsked;
    const bool held = thread_.load() != nullptr;
    if (busy_.load() == 0) return held ? Worker::kEnded : Worker::kNone;
    return held ? Worker::kRunning : Worker::kNotStarted;
}

std::uint32_t HandleState::References() const
{
    return references_.load();
}

bool StopWorker(HttpHandle* handle)
{
    platform::NativeThread thread = handle->state.TakeThread();
    if (thread == nullptr) {
        return false;
    }
    if (handle->state.AskStop()) {
        // Ends a network wait at once instead of at its time-out; the worker then sees the stop.
        // The client outlives the worker, which is waited for below.
        handle->client->Stop();
    }
    platform::WaitThread(thread, platform::kWaitForever);
    platform::CloseThread(thread);
    handle->state.WorkerGone();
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
        client.reset(new (std::nothrow) http::HttpClient(MakeSocketConnector()));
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
    handle->outcomeDescribed = false;
    handle->trace.Begin(handle, request);
    if (request != 0) {
        trace::WriteUrl(handle, request, "normalised to ",
                        std::string_view(handle->url.c_str(), handle->url.size()));
        handle->client->SetTrace(&handle->trace);
    }
    platform::NativeThread thread = handle->state.StartWorker(startThread, TransferWorker, handle);
    if (thread == nullptr && request != 0) {
        trace::Write(handle, request, "not started: no thread could be created");
    }
    return thread;
}

platform::NativeThread RequestOnHandle(HttpHandle* handle, const char* url, HttpListener* listener,
                                       ThreadStarter startThread)
{
    if (handle == nullptr || handle->state.CalledByOwnWorker()) {
        // From the handle's own listener the stop would wait for the worker the call runs on.
        return nullptr;
    }
    HostCall call(handle);
    if (handle->state.Closed() != HandleState::Close::kOpen) {
        return nullptr;
    }
    const bool stopped = StopWorker(handle);
    if (handle->state.Closed() != HandleState::Close::kOpen) {
        // The stopped transfer's listener closed its handle (from OnCancel): the close stands and
        // no request is made. With the worker's thread handle this call finishes the close;
        // without it, the worker does.
        if (stopped) {
            call.DropHostReference();
        }
        return nullptr;
    }
    return StartRequest(handle, url, listener, startThread);
}

void CloseRequestHandle(HttpHandle* handle)
{
    if (handle == nullptr) {
        return;
    }
    if (handle->state.CalledByOwnWorker()) {
        // Inside a listener operation: stop the transfer and let the worker free the handle as it
        // ends, after any OnCancel. The host then has no thread handle to wait on, and may unload
        // the library as soon as the last listener call has returned: the unload waits for this
        // worker instead.
        handle->state.CloseByOwnListener();
        return;
    }
    HostCall call(handle);
    if (!handle->state.CloseByHost()) {
        // Closed already: by its listener, whose worker finishes the close, or twice by the host.
        return;
    }
    StopWorker(handle);
    call.DropHostReference();
}

void DescribeOutcome(HttpHandle* handle)
{
    if (handle->outcomeDescribed) {
        return;
    }
    if (handle->outcomeFailure == BGFETCH_FAILURE_STOPPED) {
        std::snprintf(handle->outcomeText, sizeof handle->outcomeText, "stopped");
    } else if (handle->client) {
        handle->client->DescribeOutcome(handle->outcomeText, sizeof handle->outcomeText);
    }
    handle->outcomeDescribed = true;
}

std::int32_t GetOutcome(HttpHandle* handle, HttpOutcome* outcome)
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
            DescribeOutcome(handle);
            text = handle->outcomeText;
        }
    };
    if (handle->state.CalledByOwnWorker()) {
        // From a listener operation: the worker wrote the outcome before OnComplete and
        // OnCancel, on this very thread; during OnProgress there is none yet.
        read();
    } else {
        HostCall call(handle);
        if (!handle->state.Busy()) read();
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
    if (handle->state.EndWorker()) {
        // Its own listener closed the handle: the host's reference was left to the worker.
        DropReferences(handle, 1);
    }
}

}  // namespace bgfetch

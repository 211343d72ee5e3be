#include "handle.h"

#include <new>

#include "http/failure.h"
#include "normalise_url.h"
#include "system_network.h"

namespace bgfetch {
namespace {

void DropReferences(HttpHandle* handle, std::uint32_t count)
{
    if (handle->state.DropReferences(count)) {
        delete handle;
    }
}

// Which handle each worker is inside an exported call on (HttpHandle::callingOn), from a
// listener operation, and the one lock that guards every such field. Taken only by the calls that
// listeners make on other handles than their own: a host thread is never waited for by a worker,
// so its calls take no part. A call follows the chain from the handle it is for (that handle's
// worker is in a call on another, whose worker is in a call on another...) and, when the chain
// comes back to the caller's own handle, the call would wait for its own worker: it does not
// wait. Each field on the chain belongs to a worker that holds a reference to the handle it
// names, given up only after the field is cleared, so every handle the walk reads is there.
platform::Lock chainLock;

// True when `handle`'s worker waits, in a call of its listener's or through a chain of them, for
// the worker of `own`. Under chainLock.
bool ChainReaches(const HttpHandle* handle, const HttpHandle* own)
{
    // No chain is ever closed (a call that would close one does not join it), so this ends.
    for (const HttpHandle* at = handle; at != nullptr; at = at->callingOn) {
        if (at == own) {
            return true;
        }
    }
    return false;
}

// An exported call on a handle that may wait: for the call lock, and then, in HttpRequest and
// HttpCloseHandle, for the worker. Holds a reference to the record, so that a close made
// meanwhile by another thread (or by a listener) cannot free it under the call. Made from a
// listener on another handle than its own, it joins the chain first, or, when the wait would
// come back to its own worker, neither joins nor takes the lock (WouldWaitForItself).
class HostCall {
public:
    enum class Kind { kRead, kRequest, kClose };

    HostCall(HttpHandle* handle, Kind kind)
        : handle_(handle), caller_(static_cast<HttpHandle*>(platform::ThreadValue()))
    {
        handle_->state.AddReference();
        if (caller_ != nullptr) {
            platform::LockGuard guard(chainLock);
            if (ChainReaches(handle_, caller_)) {
                waitsForItself_ = true;
                if (kind == Kind::kClose) {
                    // Under the lock, while the handle's worker is in its call: the worker sees
                    // the close as its call ends (see the destructor) and ends the close itself.
                    handle_->state.CloseByListener();
                }
            } else {
                caller_->callingOn = handle_;
            }
        }
        if (!waitsForItself_) {
            handle_->callLock.Acquire();
        }
    }
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;
    ~HostCall()
    {
        if (!waitsForItself_) {
            handle_->callLock.Release();
            if (caller_ != nullptr) {
                {
                    platform::LockGuard guard(chainLock);
                    caller_->callingOn = nullptr;
                }
                if (caller_->state.Closed() == HandleState::Close::kClosedByListener) {
                    // A listener whose call waited for this worker closed its handle meanwhile,
                    // without waiting: this worker will close its own thread handle, and the
                    // library may not be unloaded until it has ended (as ExpectOwnClose says).
                    platform::ExpectOwnClose();
                }
            }
        }
        DropReferences(handle_, 1 + hostReferenceDropped_);
    }

    // The call comes from a listener whose own worker the handle's worker waits for: it must not
    // wait, and has neither the lock nor a place in the chain. A close has been made already.
    bool WouldWaitForItself() const { return waitsForItself_; }
    // The close has taken effect: the host's own reference goes with this call's.
    void DropHostReference() { hostReferenceDropped_ = 1; }

private:
    HttpHandle* handle_;
    // The handle whose worker makes the call, from its listener; null on a host thread.
    HttpHandle* caller_;
    bool waitsForItself_ = false;
    std::uint32_t hostReferenceDropped_ = 0;
};

// An HttpRequest that answers null without a worker: the outcome says why.
platform::NativeThread NotStarted(HttpHandle* handle, std::uint32_t request, Failure why)
{
    SetOutcome(handle, {why, 0, {}});
    if (request != 0) {
        DescribeOutcome(handle);
        trace::Write(handle, request, handle->outcomeText);
    }
    return nullptr;
}

// Performs the request and delivers a 200 body; the outcome goes into the handle.
void Transfer(HttpHandle* handle)
{
    http::HttpClient& client = *handle->client;
    const Outcome outcome =
        PerformTransfer(client, *handle->settings, handle->url.c_str(), handle->transfer);
    SetOutcome(handle, outcome);
    if (outcome.failure == Failure::None) {
        DeliverBody(client, handle->transfer);
    } else if (trace::On()) {
        DescribeOutcome(handle);
        trace::Printf(handle, handle->trace.request(), "not delivered: %s", handle->outcomeText);
    }
    client.ReleaseResponse();
}

// The worker's last step after a stop, once OnCancel has returned: ends its transfer
// (HandleState::EndWorker), and frees the record when a listener closed the handle without
// waiting and no host call is left to.
void EndWorker(HttpHandle* handle)
{
    if (handle->state.EndWorker()) {
        // A listener closed the handle: the host's reference was left to the worker.
        DropReferences(handle, 1);
    }
}

}  // namespace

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
        return NotStarted(handle, request, Failure::NoListener);
    }
    // Everything the request needs, made before the handle changes: without memory for it the
    // call answers null and the handle stays as the stopped transfer left it. Nothing throws.
    HeapString normalised;
    std::unique_ptr<http::HttpClient> client;
    std::unique_ptr<http::TransferSettings> settings;
    if (NormaliseUrl(url != nullptr ? url : "", &normalised)) {
        client.reset(new (std::nothrow) http::HttpClient(MakeSystemNetwork()));
        settings.reset(new (std::nothrow)
                           http::TransferSettings(MakeTransferSettings(&handle->transfer)));
    }
    if (!client || !settings) {
        return NotStarted(handle, request, Failure::NotStartedOutOfMemory);
    }
    handle->transfer.listener = listener;
    handle->url.Swap(normalised);
    handle->client = std::move(client);
    handle->settings = std::move(settings);
    SetOutcome(handle, Outcome{});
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
    HostCall call(handle, HostCall::Kind::kRequest);
    if (call.WouldWaitForItself()) {
        // So would it from a listener whose worker the handle's worker waits for.
        return nullptr;
    }
    if (handle->state.Closed() != HandleState::Close::kOpen) {
        return nullptr;
    }
    const bool stopped = StopWorker(handle);
    if (handle->state.Closed() != HandleState::Close::kOpen) {
        // A listener closed the handle without waiting (the stopped transfer's own, from OnCancel,
        // or one whose worker this worker waited for): the close stands and no request is made.
        // With the worker's thread handle this call finishes the close; without it, the worker
        // does.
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
        if (handle->state.CloseByListener()) {
            platform::ExpectOwnClose();
        }
        return;
    }
    HostCall call(handle, HostCall::Kind::kClose);
    if (call.WouldWaitForItself()) {
        // From a listener whose worker the handle's worker waits for: closed as by the handle's
        // own listener (unless it was closed already), and left to that worker to end.
        return;
    }
    if (!handle->state.CloseByHost()) {
        // Closed already: by its listener, whose worker finishes the close, or twice by the host.
        return;
    }
    StopWorker(handle);
    call.DropHostReference();
}

void SetOutcome(HttpHandle* handle, const Outcome& outcome)
{
    handle->outcome = outcome;
    handle->outcomeText[0] = '\0';
    handle->outcomeDescribed = false;
}

void DescribeOutcome(HttpHandle* handle)
{
    if (handle->outcomeDescribed) {
        return;
    }
    // The client that ran the transfer knows its words; without one (a request not started) the
    // failure's words stand alone.
    if (handle->client && handle->outcome.failure != Failure::NotStartedOutOfMemory &&
        handle->outcome.failure != Failure::NoListener) {
        handle->client->Describe(handle->outcome.failure, handle->outcomeText,
                                 sizeof handle->outcomeText);
    } else {
        http::DescribeFailure(handle->outcome.failure, {}, handle->outcomeText,
                              sizeof handle->outcomeText);
    }
    handle->outcomeDescribed = true;
}

// Calls `read` when the outcome of the latest transfer on `handle` may be read by the caller;
// not while that transfer runs, for which the outcome stays not ended.
template <typename Read>
void ReadOutcome(HttpHandle* handle, Read read)
{
    if (handle->state.CalledByOwnWorker()) {
        // From a listener operation: the worker wrote the outcome before OnComplete and
        // OnCancel, on this very thread; during OnProgress there is none yet.
        read();
    } else {
        HostCall call(handle, HostCall::Kind::kRead);
        // From a listener whose worker the handle's worker waits for, that transfer has not ended.
        if (!call.WouldWaitForItself() && !handle->state.Busy()) read();
    }
}

std::int32_t GetOutcome(HttpHandle* handle, HttpOutcome* outcome)
{
    if (handle == nullptr) {
        return -1;
    }
    Outcome seen;
    const char* text = nullptr;
    ReadOutcome(handle, [&] {
        seen = handle->outcome;
        DescribeOutcome(handle);
        text = handle->outcomeText;
    });
    const std::int32_t failure = http::FailureClass(seen.failure);
    if (outcome != nullptr) {
        outcome->failure = failure;
        outcome->statusCode = seen.status;
        outcome->text = text != nullptr ? text : http::FailureWords(Failure::NotEnded);
    }
    return failure;
}

std::int32_t GetBodyCount(HttpHandle* handle, std::uint64_t* received, std::int64_t* length)
{
    Outcome seen;
    if (handle != nullptr) {
        ReadOutcome(handle, [&] { seen = handle->outcome; });
    }
    if (received != nullptr) *received = seen.body.received;
    if (length != nullptr) *length = seen.body.length;
    return handle != nullptr ? http::FailureClass(seen.failure) : -1;
}

std::uint32_t TransferWorker(void* parameter)
{
    auto* handle = static_cast<HttpHandle*>(parameter);
    // Tells the listener's calls on other handles which worker makes them.
    platform::SetThreadValue(handle);
    // Nothing on the worker's path throws; these are the last line, so that neither the library
    // nor a listener that throws can end the host.
    try {
        Transfer(handle);
    } catch (...) {
        SetOutcome(handle, {Failure::OutOfMemory, 0, {}});
    }
    if (handle->beforeWorkerEnds != nullptr) {
        handle->beforeWorkerEnds(handle->beforeWorkerEndsContext);
    }
    // Ends the transfer unless a stop was asked, in one step against the host's AskStop: a stop
    // that comes before it gets OnCancel, one after it finds the worker ended.
    if (handle->state.EndUnlessStopped()) {
        platform::SetThreadValue(nullptr);
        return 0;  // the handle may be gone from here on
    }
    // The transfer's status and count stand: only its class is the stop's.
    Outcome stopped = handle->outcome;
    stopped.failure = Failure::Stopped;
    SetOutcome(handle, stopped);
    if (trace::On()) trace::Write(handle, handle->trace.request(), "stopped");
    try {
        handle->transfer.listener->OnCancel();
    } catch (...) {
    }
    platform::SetThreadValue(nullptr);
    // Nothing of the listener's after this; the handle may be gone once it returns.
    EndWorker(handle);
    return 0;
}

}  // namespace bgfetch

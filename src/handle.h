// The record behind each handle that the host holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "bgfetch.h"
#include "heap_string.h"
#include "http/client.h"
#include "platform/memory.h"
#include "platform/thread.h"
#include "trace.h"

struct HttpHandle : bgfetch::platform::NoThrowNew {
    std::unique_ptr<bgfetch::http::HttpClient> client;
    std::unique_ptr<bgfetch::http::TransferSettings> settings;
    // Shared with the worker without a lock: the host side sets busy before it starts a worker and
    // sets cancel to stop it; the worker clears busy, then cancel, as its last two actions.
    std::atomic<std::uint8_t> busy{0};
    std::atomic<std::uint8_t> cancel{0};
    bgfetch::HeapString url;
    // Stored before the worker runs. The host side takes the thread handle out before it waits
    // for the worker; a worker whose listener closed the handle takes it out when it ends, unless
    // the host side has it already.
    std::atomic<bgfetch::platform::NativeThread> workerThread{nullptr};
    // Read without the lock, to tell a listener's call for its own handle; 0 once the worker's
    // thread handle is closed.
    std::atomic<std::uint32_t> workerThreadId{0};
    HttpListener* listener = nullptr;

    // Serialises the exported calls of host threads on this handle. A call from the handle's own
    // worker never takes it: a host thread may hold it while it waits for that worker.
    bgfetch::platform::Lock callLock;
    // Whether, and by whom, HttpCloseHandle was called (the Closed values below).
    std::atomic<std::uint8_t> closed{0};
    // One for the host until its close has taken effect, and one for each exported call of a host
    // thread under way; the last one to go frees the record.
    std::atomic<std::uint32_t> holds{1};

    // What became of the latest transfer, for HttpGetOutcome: the class and status written by
    // its worker before it clears busy, read by the host after that; the words put in by
    // WordOutcome on whichever side asks first (the worker for the trace, else the host).
    std::int32_t outcomeFailure = BGFETCH_FAILURE_NOT_ENDED;
    std::int32_t outcomeStatus = 0;
    char outcomeText[192] = "";
    // Whether outcomeText holds the words yet: the worker leaves them to the client, which
    // words them only when a host asks (or the trace wants them).
    bool outcomeWorded = false;
    // The latest request's lines, when the trace is on.
    bgfetch::trace::RequestTrace trace;
};

namespace bgfetch {

enum Closed : std::uint8_t {
    kOpen = 0,
    kClosedByHost = 1,
    kClosedByWorker = 2,  // by a listener operation for its own handle
};

using ThreadStarter = platform::NativeThread (*)(platform::ThreadEntry entry, void* parameter,
                                                 std::atomic<platform::NativeThread>* thread,
                                                 std::atomic<std::uint32_t>* id);

// HttpRequest and HttpCloseHandle, apart from catching what they throw; the thread creation is a
// parameter so tests can make it fail.
platform::NativeThread ExportedRequest(HttpHandle* handle, const char* url, HttpListener* listener,
                                       ThreadStarter startThread);
void ExportedClose(HttpHandle* handle);
// HttpGetOutcome.
std::int32_t ExportedOutcome(HttpHandle* handle, HttpOutcome* outcome);
// Puts the words of the latest transfer's outcome into outcomeText, once; on the worker's thread
// or after it has ended.
void WordOutcome(HttpHandle* handle);

// True when the calling thread is the handle's worker, that is, inside one of its listener's
// operations.
bool CalledByOwnWorker(const HttpHandle* handle);
// Cancels and waits for the handle's worker, if it has one, and closes its thread handle. False
// when there was no thread handle to take.
bool StopWorker(HttpHandle* handle);
// The request itself, on a handle without a worker (after StopWorker) that no other call uses
// meanwhile: stores the new URL, listener, client and settings and starts the worker.
platform::NativeThread StartRequest(HttpHandle* handle, const char* url, HttpListener* listener,
                                    ThreadStarter startThread);
// The worker's last step, after any OnCancel: clears busy and cancel, or, when its listener closed
// the handle and no host thread is waiting for it, releases its thread handle and the handle.
void EndWorker(HttpHandle* handle);

}  // namespace bgfetch

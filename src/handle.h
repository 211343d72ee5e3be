// The record behind each handle that the host holds, the exported calls on it, and its worker.
#pragma once

#include <cstdint>
#include <memory>

#include "bgfetch.h"
#include "handle_state.h"
#include "heap_string.h"
#include "http/client.h"
#include "platform/memory.h"
#include "platform/thread.h"
#include "trace.h"
#include "transfer.h"

struct HttpHandle : bgfetch::platform::NoThrowNew {
    // The latest request's lines, when the trace is on.
    bgfetch::trace::RequestTrace trace;
    std::unique_ptr<bgfetch::http::HttpClient> client;
    std::unique_ptr<bgfetch::http::TransferSettings> settings;
    bgfetch::HeapString url;
    bgfetch::HandleState state;
    // The latest request's listener, with the state and the trace its transfer reports to.
    bgfetch::TransferContext transfer{nullptr, &state, &trace};

    // Serialises the exported calls of host threads on this handle. A call from the handle's own
    // worker never takes it: a host thread may hold it while it waits for that worker.
    bgfetch::platform::Lock callLock;

    // What became of the latest transfer, for HttpGetOutcome and HttpGetBodyCount: written by its
    // worker before it clears busy (SetOutcome), read by the host after that; the words put in by
    // DescribeOutcome on whichever side asks first (the worker for the trace, else the host).
    bgfetch::Outcome outcome;
    char outcomeText[192] = "";
    // Whether outcomeText holds the words yet: the worker leaves them to the client, which
    // describes the outcome only when a host asks (or the trace wants it).
    bool outcomeDescribed = false;

    // The handle that this handle's worker is inside an exported call on, from a listener
    // operation; null otherwise. Written by that worker, read by calls from other listeners;
    // always under the chain's lock (handle.cpp).
    HttpHandle* callingOn = nullptr;

    // For tests: called by the worker after its last listener call, just before it ends its
    // transfer, so that a test can hold it there while a host call asks the stop.
    void (*beforeWorkerEnds)(void* context) = nullptr;
    void* beforeWorkerEndsContext = nullptr;
};

namespace bgfetch {

// HttpRequest, HttpCloseHandle, HttpGetOutcome and HttpGetBodyCount, apart from catching what they
// throw; the thread creation is a parameter so tests can make it fail.
platform::NativeThread RequestOnHandle(HttpHandle* handle, const char* url, HttpListener* listener,
                                       ThreadStarter startThread);
void CloseRequestHandle(HttpHandle* handle);
std::int32_t GetOutcome(HttpHandle* handle, HttpOutcome* outcome);
// HttpGetBodyCount: the latest transfer's class, as GetOutcome gives it, and its body's count.
std::int32_t GetBodyCount(HttpHandle* handle, std::uint64_t* received, std::int64_t* length);
// What became of the latest transfer; its words are made anew when asked for.
void SetOutcome(HttpHandle* handle, const Outcome& outcome);
// Puts the words of the latest transfer's outcome into outcomeText, once; on the worker's thread
// or after it has ended.
void DescribeOutcome(HttpHandle* handle);

// Stops and waits for the handle's worker, if it has one, and closes its thread handle. False
// when there was no thread handle to take.
bool StopWorker(HttpHandle* handle);
// The request itself, on a handle without a worker (after StopWorker) that no other call uses
// meanwhile: stores the new URL, listener, client and settings and starts the worker.
platform::NativeThread StartRequest(HttpHandle* handle, const char* url, HttpListener* listener,
                                    ThreadStarter startThread);
// The worker thread's entry: performs the handle's request, delivers a 200 body, tells a stopped
// listener that its transfer has ended, then lets go of the handle. Always 0.
std::uint32_t TransferWorker(void* handle);

}  // namespace bgfetch

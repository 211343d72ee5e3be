// The record behind each handle that the host holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "bgfetch.h"
#include "http/client.h"
#include "platform/thread.h"

struct HttpHandle {
    std::unique_ptr<bgfetch::http::HttpClient> client;
    std::unique_ptr<bgfetch::http::TransferSettings> settings;
    // Shared with the worker without a lock: the host side sets busy before it starts a worker and
    // sets cancel to stop it; the worker clears busy, then cancel, as its last two actions.
    std::atomic<std::uint8_t> busy{0};
    std::atomic<std::uint8_t> cancel{0};
    std::string url;
    bgfetch::platform::NativeThread workerThread = nullptr;
    std::uint32_t workerThreadId = 0;
    HttpListener* listener = nullptr;
};

namespace bgfetch {

using ThreadStarter = platform::NativeThread (*)(platform::ThreadEntry entry, void* parameter,
                                                 std::uint32_t* id);

// Cancels and waits for the handle's worker, if it has one, and closes its thread handle.
void StopWorker(HttpHandle* handle);
// HttpRequest, with the thread creation as a parameter so tests can make it fail.
platform::NativeThread StartRequest(HttpHandle* handle, const char* url, HttpListener* listener,
                                    ThreadStarter startThread);

}  // namespace bgfetch

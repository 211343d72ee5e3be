// What a request hands to the client: method, headers, request body, time-out, block sizes and
// the progress functions.
#pragma once

#include <cstdint>

#include "platform/memory.h"

namespace bgfetch::http {

// Bits of TransferSettings::flags.
enum TransferFlags : std::uint32_t {
    kFollowRedirect = 1,    // follow 301-303, 307 and 308 through "Location" (with kCheckStatus)
    kCheckStatus = 2,       // the final status decides success; otherwise any whole response does
    kBodyFromSupplier = 4,  // the request body comes from bodySupplier
    kSendBodyInBlocks = 8,  // a request body from `body` goes in pieces of sendBlockSize
};

// Called after each completed receive with its size, before its bytes are counted. False
// abandons the request.
using ProgressFunction = bool (*)(std::uint32_t received, void* context);
// Called after each send of the request with the bytes sent so far. False abandons it.
using SendProgressFunction = bool (*)(std::uint32_t sent, void* context);
// Writes the next piece of the request body into `buffer` (at most `capacity` bytes) and its size
// into `*written`. False abandons the request.
using BodySupplier = bool (*)(char* buffer, std::uint32_t capacity, std::uint32_t* written,
                              void* context);

struct TransferSettings : platform::NoThrowNew {
    const char* extraHeaders = nullptr;  // whole header lines, each ending in CR LF
    const char* method = "GET";
    const char* contentType = nullptr;
    std::uint32_t bodyLength = 0;
    std::uint32_t flags = 0;
    std::uint32_t timeoutMs = 10000;  // bound of every single network wait
    std::uint32_t sendBlockSize = 4096;
    std::uint32_t receiveBlockSize = 4096;  // 0 stands for 2048
    void* sendProgressContext = nullptr;
    void* progressContext = nullptr;
    void* bodySupplierContext = nullptr;
    std::uint16_t defaultPort = 80;
    const char* body = nullptr;
    BodySupplier bodySupplier = nullptr;
    SendProgressFunction sendProgress = nullptr;
    ProgressFunction progress = nullptr;
    // The one status whose response keeps its body for the caller; 0: every response's body is
    // kept. Any other body is still received by its framing, with its progress calls, but none
    // of it is held.
    std::int32_t keptBodyStatus = 0;
};

// Whether a response with `status` keeps its body under `settings`: the one rule by which the
// client holds a body and a caller hands it on.
inline bool KeepsBody(const TransferSettings& settings, std::int32_t status)
{
    return settings.keptBodyStatus == 0 || status == settings.keptBodyStatus;
}

}  // namespace bgfetch::http

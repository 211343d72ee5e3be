// What a request hands to the client: method, headers, request body, time-out, block sizes and
// the progress functions; and the status rule by which a final response ends the request.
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

// Called after each completed receive, before its bytes are counted, with what a listener is
// told: the current response's Content-Length as atoi reads it (0 before its header block is
// parsed, and without one) and the bytes of the response counted so far; and the size of the
// receive being reported. False abandons the request.
using ProgressFunction = bool (*)(std::int32_t announcedLength, std::uint32_t receivedSoFar,
                                  std::uint32_t received, void* context);
// Called after each send of the request with the bytes sent so far. False abandons it.
using SendProgressFunction = bool (*)(std::uint32_t sent, void* context);
// Writes the next piece of the request body into `buffer` (at most `capacity` bytes) and its size
// into `*written`. False abandons the request.
using BodySupplier = bool (*)(char* buffer, std::uint32_t capacity, std::uint32_t* written,
                              void* context);

// The defaults are the library's own settings, but for what MakeTransferSettings changes (the
// flags, the progress function and the kept body's status).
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
    // How many times a 200 response whose connection broke in its body is resumed with a range
    // request on a new connection, each after a pause; 0: a broken body fails the request.
    std::uint32_t resumeAttempts = 0;
};

// Whether a response with `status` keeps its body under `settings`.
inline bool KeepsBody(const TransferSettings& settings, std::int32_t status)
{
    return settings.keptBodyStatus == 0 || status == settings.keptBodyStatus;
}

// What a whole final response makes of the request.
enum class Verdict { Accept, Reject, Follow };

struct StatusJudgement {
    Verdict verdict;
    bool keepsBody;  // the body is held for the caller
    // Accepted with its body kept: the body is the one handed on.
    constexpr bool Delivers() const { return verdict == Verdict::Accept && keepsBody; }
};

// The status rule, in one place: by it the client ends, fails or follows a request and holds a
// body, and the worker delivers one. `located`: the response has a Location header.
inline StatusJudgement JudgeStatus(const TransferSettings& settings, std::int32_t status,
                                   bool located)
{
    const bool keepsBody = KeepsBody(settings, status);
    const bool accepted = (status >= 200 && status <= 206) || status == 304 || status == 305;
    // RFC 9110 15.4: 307 and 308 mean for a GET what 302 and 301 mean.
    const bool redirect = (status >= 301 && status <= 303) || status == 307 || status == 308;
    if ((settings.flags & kCheckStatus) == 0 || accepted) {
        return {Verdict::Accept, keepsBody};
    }
    if (!redirect || (settings.flags & kFollowRedirect) == 0) {
        return {Verdict::Reject, keepsBody};
    }
    // A redirect that leads nowhere is the answer itself.
    return {located ? Verdict::Follow : Verdict::Accept, keepsBody};
}

}  // namespace bgfetch::http

// Our HTTP/1.1 client: one GET (or other request) at a time over a Transport, with a progress
// call after each completed receive. Made new for each request of the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/byte_buffer.h"
#include "http/header_block.h"
#include "http/transport.h"
#include "http/url.h"

namespace bgfetch::http {

// Bits of TransferSettings::flags.
enum TransferFlags : std::uint32_t {
    kFollowRedirect = 1,    // follow 301, 302 and 303 through "Location" (with kCheckStatus)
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

struct TransferSettings {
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
};

// Why a request failed, for tests and diagnosis; the library itself only needs the boolean.
enum class Failure {
    None,
    BadUrl,
    NoTransport,
    NotResolved,
    ConnectFailed,
    TimedOut,
    SendFailed,
    ReceiveFailed,
    ConnectionClosed,  // the connection ended before the response was whole
    Stopped,           // progress returned false, or the transport was woken
    HeaderBlockTooLarge,
    BadStatusLine,
    BadContentLength,
    BadChunk,
    ResponseTooLarge,  // beyond what a 32-bit count holds
    OutOfMemory,
    StatusRejected,  // a status that fails the request
    BadLocation,
    TooManyRedirects,
    BadRequestBody,
};

const char* FailureName(Failure failure);

// A redirect chain longer than this fails the request.
constexpr int kMaxRedirects = 20;
// The most bytes a response may take: the count of them is 32 bits wide.
constexpr std::uint32_t kMaxResponseSize = UINT32_MAX;

class HttpClient {
public:
    HttpClient();  // over a socket transport
    explicit HttpClient(std::unique_ptr<Transport> transport);
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient();

    // Performs the request: takes the URL apart, connects (or goes on over the connection left
    // open by the previous request to the same host and port), sends, receives the response with
    // progress calls, and follows redirects. True when a whole response came that the settings
    // accept; see LastFailure otherwise.
    bool PerformRequest(const char* url, const TransferSettings& settings);

    // Status of the final response; -1 while no status line has been read.
    std::int32_t StatusCode() const { return statusCode_; }
    // The final response's body; held until the next request or the client's end.
    const char* ResponseBody() const { return buffer_.data() + bodyOffset_; }
    std::uint32_t ResponseBodySize() const { return bodySize_; }
    // Copies the body to `out` (ResponseBodySize bytes) and frees the response on the way: each
    // piece goes back to the system once copied, so the copy's fresh pages are the ones just
    // freed and the two never hold twice the body. Afterwards the client holds no body.
    void MoveBodyTo(char* out);
    // Frees the response held: a handle left open after a transfer then keeps no memory for it.
    void ReleaseResponse();
    // Looks up a header of the current response, case-blind; repeated headers give their values
    // joined by ",". No headers exist until the whole header block has been parsed.
    bool FindHeader(const char* name, std::string* value) const;
    // Bytes of the current response received and counted so far.
    std::uint32_t ReceivedCount() const { return receivedCount_; }

    Failure LastFailure() const { return failure_; }
    // Safe from any thread: the request in progress ends as a stopped one at its next network
    // wait, or at once if it is in one.
    void Stop();

private:
    // Forgets the current response: status, headers, bytes and counts.
    void ClearResponse();
    bool Fail(Failure failure);
    bool Connect(const Url& url, const TransferSettings& settings);
    bool SendRequest(const Url& url, const TransferSettings& settings);
    bool SendBody(const TransferSettings& settings);
    bool ReceiveResponse(const TransferSettings& settings);
    bool ReceiveHeaderBlock(const TransferSettings& settings);
    // Each sets `*whole` when the body ended exactly where the received bytes end.
    bool ReceiveChunkedBody(const TransferSettings& settings, bool* whole);
    bool ReceiveContentLengthBody(const TransferSettings& settings, std::size_t length,
                                  bool* whole);
    bool ReceiveUntilClose(const TransferSettings& settings);
    // One receive of at most `want` bytes onto the end of the buffer, not yet counted.
    IoStatus ReceiveMore(std::size_t want, std::uint32_t timeoutMs, std::size_t* received);
    // One receive of a response that is not yet whole, reported to `progress` and then counted;
    // the connection ending here fails the request, after the report.
    bool ReceiveReported(const TransferSettings& settings, std::size_t want);
    bool Count(std::size_t received);
    bool Progress(const TransferSettings& settings, std::size_t received);
    bool FailIo(IoStatus status, Failure otherwise);
    bool FailReceive(IoStatus status);

    std::unique_ptr<Transport> transport_;
    std::string connectedHost_;
    std::uint16_t connectedPort_ = 0;
    bool reusable_ = false;  // the last response left the connection clean for another request

    std::int32_t statusCode_ = -1;
    bool http10_ = false;
    std::vector<Header> headers_;
    ByteBuffer buffer_{kMaxResponseSize};  // the current response; a chunked body decoded in place
    std::size_t bodyOffset_ = 0;  // just past the current header block: where the body begins
    std::uint32_t bodySize_ = 0;
    std::uint32_t receivedCount_ = 0;
    Failure failure_ = Failure::None;
};

}  // namespace bgfetch::http

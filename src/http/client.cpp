#include "http/client.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "http/chunked.h"
#include "http/content_length.h"
#include "http/request_writer.h"
#include "platform/socket.h"

namespace bgfetch::http {

namespace {

// Receives of the header block ask for at most this much, so progress comes at a fine grain.
constexpr std::size_t kHeaderReceiveSize = 2048;
// A receiveBlockSize of 0 stands for this.
constexpr std::size_t kDefaultReceiveBlock = 2048;

std::size_t ReceiveBlock(const TransferSettings& settings)
{
    return settings.receiveBlockSize != 0 ? settings.receiveBlockSize : kDefaultReceiveBlock;
}

bool IsAccepted(std::int32_t status)
{
    return (status >= 200 && status <= 206) || status == 304 || status == 305;
}

bool IsRedirect(std::int32_t status)
{
    return status >= 301 && status <= 303;
}

}  // namespace

const char* FailureName(Failure failure)
{
    switch (failure) {
        case Failure::None:
            return "None";
        case Failure::BadUrl:
            return "BadUrl";
        case Failure::NoTransport:
            return "NoTransport";
        case Failure::NotResolved:
            return "NotResolved";
        case Failure::ConnectFailed:
            return "ConnectFailed";
        case Failure::TimedOut:
            return "TimedOut";
        case Failure::SendFailed:
            return "SendFailed";
        case Failure::ReceiveFailed:
            return "ReceiveFailed";
        case Failure::ConnectionClosed:
            return "ConnectionClosed";
        case Failure::Stopped:
            return "Stopped";
        case Failure::HeaderBlockTooLarge:
            return "HeaderBlockTooLarge";
        case Failure::BadStatusLine:
            return "BadStatusLine";
        case Failure::BadContentLength:
            return "BadContentLength";
        case Failure::BadChunk:
            return "BadChunk";
        case Failure::ResponseTooLarge:
            return "ResponseTooLarge";
        case Failure::OutOfMemory:
            return "OutOfMemory";
        case Failure::StatusRejected:
            return "StatusRejected";
        case Failure::BadLocation:
            return "BadLocation";
        case Failure::TooManyRedirects:
            return "TooManyRedirects";
        case Failure::BadRequestBody:
            return "BadRequestBody";
    }
    return "Unknown";
}

HttpClient::HttpClient() : transport_(platform::CreateSocketTransport()) {}

HttpClient::HttpClient(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

HttpClient::~HttpClient() = default;

void HttpClient::MoveBodyTo(char* out)
{
    // Pieces end on 2 MiB boundaries of the buffer's addresses, so whole huge pages go back.
    constexpr std::uintptr_t kPiece = std::uintptr_t{1} << 21;
    const char* body = buffer_.data() + bodyOffset_;
    std::size_t done = 0;
    while (done < bodySize_) {
        const auto at = reinterpret_cast<std::uintptr_t>(body + done);
        std::size_t piece = static_cast<std::size_t>(((at + kPiece) & ~(kPiece - 1)) - at);
        if (piece > bodySize_ - done) {
            piece = bodySize_ - done;
        }
        std::memcpy(out + done, body + done, piece);
        buffer_.Discard(bodyOffset_ + done, bodyOffset_ + done + piece);
        done += piece;
    }
    ReleaseResponse();
}

void HttpClient::ReleaseResponse()
{
    buffer_.Release();
    bodyOffset_ = 0;
    bodySize_ = 0;
}

bool HttpClient::FindHeader(const char* name, std::string* value) const
{
    return FindHeaderValue(headers_, name, value);
}

void HttpClient::Stop()
{
    if (transport_) {
        transport_->Wake();
    }
}

bool HttpClient::Fail(Failure failure)
{
    failure_ = failure;
    reusable_ = false;
    if (transport_) {
        transport_->Close();
    }
    return false;
}

bool HttpClient::FailIo(IoStatus status, Failure otherwise)
{
    switch (status) {
        case IoStatus::NotResolved:
            return Fail(Failure::NotResolved);
        case IoStatus::TimedOut:
            return Fail(Failure::TimedOut);
        case IoStatus::Woken:
            return Fail(Failure::Stopped);
        case IoStatus::Closed:
            return Fail(Failure::ConnectionClosed);
        default:
            return Fail(otherwise);
    }
}

void HttpClient::ClearResponse()
{
    statusCode_ = -1;
    http10_ = false;
    headers_.clear();
    buffer_.Clear();
    bodyOffset_ = 0;
    bodySize_ = 0;
    receivedCount_ = 0;
}

bool HttpClient::PerformRequest(const char* url, const TransferSettings& settings)
{
    failure_ = Failure::None;
    ClearResponse();
    if (!transport_) {
        return Fail(Failure::NoTransport);
    }
    Url current;
    if (url == nullptr || !SplitUrl(url, settings.defaultPort, &current)) {
        return Fail(Failure::BadUrl);
    }
    for (int redirects = 0;; ++redirects) {
        if (!Connect(current, settings) || !SendRequest(current, settings) ||
            !ReceiveResponse(settings)) {
            return false;
        }
        if ((settings.flags & kCheckStatus) == 0 || IsAccepted(statusCode_)) {
            return true;
        }
        if (!IsRedirect(statusCode_) || (settings.flags & kFollowRedirect) == 0) {
            return Fail(Failure::StatusRejected);
        }
        std::string location;
        if (!FindHeader("Location", &location)) {
            return true;  // a redirect that leads nowhere is the answer itself
        }
        if (redirects == kMaxRedirects) {
            return Fail(Failure::TooManyRedirects);
        }
        Url next;
        if (!ResolveLocation(current, location, &next)) {
            return Fail(Failure::BadLocation);
        }
        current = std::move(next);
    }
}

bool HttpClient::Connect(const Url& url, const TransferSettings& settings)
{
    if (transport_->IsOpen() && reusable_ && url.port == connectedPort_ &&
        EqualsIgnoreCase(url.host, connectedHost_)) {
        return true;
    }
    transport_->Close();
    reusable_ = false;
    IoStatus status = transport_->Connect(url.host, url.port, settings.timeoutMs);
    if (status != IoStatus::Ok) {
        return FailIo(status, Failure::ConnectFailed);
    }
    connectedHost_ = url.host;
    connectedPort_ = url.port;
    return true;
}

bool HttpClient::SendRequest(const Url& url, const TransferSettings& settings)
{
    std::string request = WriteRequest(url, settings);
    IoStatus status = transport_->Send(request.data(), request.size(), settings.timeoutMs);
    if (status != IoStatus::Ok) {
        return FailIo(status, Failure::SendFailed);
    }
    if (settings.sendProgress != nullptr &&
        !settings.sendProgress(static_cast<std::uint32_t>(request.size()),
                               settings.sendProgressContext)) {
        return Fail(Failure::Stopped);
    }
    return SendBody(settings);
}

bool HttpClient::SendBody(const TransferSettings& settings)
{
    std::uint32_t left = settings.bodyLength;
    if (left == 0) {
        return true;
    }
    const bool fromSupplier = (settings.flags & kBodyFromSupplier) != 0;
    if (fromSupplier ? settings.bodySupplier == nullptr : settings.body == nullptr) {
        return Fail(Failure::BadRequestBody);
    }
    const std::uint32_t block = settings.sendBlockSize != 0 ? settings.sendBlockSize : 4096;
    const bool inBlocks = fromSupplier || (settings.flags & kSendBodyInBlocks) != 0;
    std::string piece;
    const char* next = settings.body;
    std::uint32_t sent = 0;
    while (left > 0) {
        std::uint32_t size = inBlocks ? std::min(left, block) : left;
        const char* data = next;
        if (fromSupplier) {
            piece.resize(size);
            std::uint32_t written = 0;
            if (!settings.bodySupplier(piece.data(), size, &written,
                                       settings.bodySupplierContext)) {
                return Fail(Failure::Stopped);
            }
            if (written == 0 || written > size) {
                return Fail(Failure::BadRequestBody);
            }
            size = written;
            data = piece.data();
        } else {
            next += size;
        }
        IoStatus status = transport_->Send(data, size, settings.timeoutMs);
        if (status != IoStatus::Ok) {
            return FailIo(status, Failure::SendFailed);
        }
        left -= size;
        sent += size;
        if (settings.sendProgress != nullptr &&
            !settings.sendProgress(sent, settings.sendProgressContext)) {
            return Fail(Failure::Stopped);
        }
    }
    return true;
}

IoStatus HttpClient::ReceiveMore(std::size_t want, std::uint32_t timeoutMs, std::size_t* received)
{
    *received = 0;
    if (!buffer_.ReserveMore(want)) {
        failure_ = want > buffer_.limit() - buffer_.size() ? Failure::ResponseTooLarge
                                                           : Failure::OutOfMemory;
        return IoStatus::Failed;
    }
    IoStatus status = transport_->Receive(buffer_.end(), want, timeoutMs, received);
    if (status == IoStatus::Ok) {
        buffer_.Commit(*received);
    }
    return status;
}

bool HttpClient::Progress(const TransferSettings& settings, std::size_t received)
{
    if (settings.progress != nullptr &&
        !settings.progress(static_cast<std::uint32_t>(received), settings.progressContext)) {
        return Fail(Failure::Stopped);
    }
    return true;
}

bool HttpClient::Count(std::size_t received)
{
    if (received > kMaxResponseSize - receivedCount_) {
        return Fail(Failure::ResponseTooLarge);
    }
    receivedCount_ += static_cast<std::uint32_t>(received);
    return true;
}

// Fails the request for a receive that did not deliver: keeps a reason ReceiveMore already chose.
bool HttpClient::FailReceive(IoStatus status)
{
    if (status == IoStatus::Failed && failure_ != Failure::None) {
        return Fail(failure_);
    }
    return FailIo(status, Failure::ReceiveFailed);
}

bool HttpClient::ReceiveReported(const TransferSettings& settings, std::size_t want)
{
    std::size_t received = 0;
    IoStatus status = ReceiveMore(want, settings.timeoutMs, &received);
    if (status != IoStatus::Ok && status != IoStatus::Closed) {
        return FailReceive(status);
    }
    // Reported before its bytes are counted, and also when it delivered nothing.
    if (!Progress(settings, received)) {
        return false;
    }
    if (status == IoStatus::Closed) {
        return Fail(Failure::ConnectionClosed);
    }
    return Count(received);
}

bool HttpClient::ReceiveHeaderBlock(const TransferSettings& settings)
{
    std::size_t scanned = 0;
    for (;;) {
        bodyOffset_ = FindHeaderBlockEnd(buffer_.data(), buffer_.size(), scanned);
        if (bodyOffset_ != 0) {
            return true;
        }
        scanned = buffer_.size();
        if (scanned >= kMaxHeaderBlock) {
            return Fail(Failure::HeaderBlockTooLarge);
        }
        if (!ReceiveReported(settings, std::min(kHeaderReceiveSize, kMaxHeaderBlock - scanned))) {
            return false;
        }
    }
}

bool HttpClient::ReceiveResponse(const TransferSettings& settings)
{
    ClearResponse();
    reusable_ = false;

    ResponseHead head;
    for (;;) {
        if (!ReceiveHeaderBlock(settings)) {
            return false;
        }
        if (!ParseHeaderBlock(std::string_view(buffer_.data(), bodyOffset_), &head)) {
            return Fail(Failure::BadStatusLine);
        }
        // RFC 9110 15.2: a 1xx response is interim; the final one follows on the same
        // connection. 101 hands the connection to another protocol, so it counts as final.
        if (head.statusCode < 100 || head.statusCode > 199 || head.statusCode == 101) {
            break;
        }
        buffer_.EraseFront(bodyOffset_);
        receivedCount_ = static_cast<std::uint32_t>(buffer_.size());
    }
    statusCode_ = head.statusCode;
    http10_ = head.http10;
    headers_ = std::move(head.headers);

    // RFC 9112 6.3: the framing, in order of precedence.
    std::string value;
    bool framed = true;
    bool whole = false;
    if (statusCode_ < 200 || statusCode_ == 204 || statusCode_ == 304 ||
        EqualsIgnoreCase(settings.method != nullptr ? settings.method : "", "HEAD")) {
        whole = buffer_.size() == bodyOffset_;
        buffer_.Truncate(bodyOffset_);
    } else if (FindHeader("Transfer-Encoding", &value) && EqualsIgnoreCase(value, "chunked")) {
        if (!ReceiveChunkedBody(settings, &whole)) {
            return false;
        }
    } else if (FindHeader("Content-Length", &value)) {
        std::uint64_t length = 0;
        if (!ParseContentLength(value, UINT64_MAX, &length)) {
            return Fail(Failure::BadContentLength);
        }
        if (length > kMaxResponseSize - bodyOffset_) {
            return Fail(Failure::ResponseTooLarge);
        }
        if (!ReceiveContentLengthBody(settings, static_cast<std::size_t>(length), &whole)) {
            return false;
        }
    } else {
        framed = false;
        if (!ReceiveUntilClose(settings)) {
            return false;
        }
    }
    bodySize_ = static_cast<std::uint32_t>(buffer_.size() - bodyOffset_);

    // Whether another request may follow on this connection: only after a framed body read to
    // its end with nothing after it, from a server that keeps the connection.
    std::string connection;
    const bool hasConnection = FindHeader("Connection", &connection);
    const bool closing = hasConnection && HasToken(connection, "close");
    const bool keepAlive = hasConnection && HasToken(connection, "keep-alive");
    reusable_ = framed && whole && !closing && (!http10_ || keepAlive) && statusCode_ != 101;
    if (!reusable_) {
        transport_->Close();
    }
    return true;
}

bool HttpClient::ReceiveChunkedBody(const TransferSettings& settings, bool* whole)
{
    // Chunks are decoded in place: the data moves down over the chunk framing before it, so the
    // buffer holds the header block, then the joined data, then nothing undecoded.
    ChunkedDecoder decoder;
    const std::size_t block = ReceiveBlock(settings);
    std::size_t decoded = bodyOffset_;
    for (;;) {
        if (decoded < buffer_.size()) {
            char* at = buffer_.data() + decoded;
            const std::size_t available = buffer_.size() - decoded;
            std::size_t consumed = 0;
            std::size_t produced = 0;
            ChunkedDecoder::Status status = decoder.Decode(at, available, at, &consumed, &produced);
            decoded += produced;
            buffer_.Truncate(decoded);
            if (status == ChunkedDecoder::Status::Failed) {
                return Fail(Failure::BadChunk);
            }
            if (decoder.announcedTotal() > kMaxResponseSize - bodyOffset_) {
                return Fail(Failure::ResponseTooLarge);
            }
            if (status == ChunkedDecoder::Status::Done) {
                *whole = consumed == available;
                return true;
            }
        }
        std::size_t received = 0;
        IoStatus status = ReceiveMore(block, settings.timeoutMs, &received);
        if (status != IoStatus::Ok) {
            return FailReceive(status);
        }
        if (!Count(received)) {
            return false;
        }
    }
}

bool HttpClient::ReceiveContentLengthBody(const TransferSettings& settings, std::size_t length,
                                          bool* whole)
{
    const std::size_t total = bodyOffset_ + length;
    // Room for the whole body at once, so it never moves; if that fails, growing as it arrives
    // may still succeed.
    buffer_.Reserve(total);
    const std::size_t block = ReceiveBlock(settings);
    while (buffer_.size() < total) {
        if (!ReceiveReported(settings, std::min(block, total - buffer_.size()))) {
            return false;
        }
    }
    // RFC 9112 6.3: the body is exactly Content-Length bytes; what came after it is not body.
    *whole = buffer_.size() == total;
    buffer_.Truncate(total);
    return true;
}

bool HttpClient::ReceiveUntilClose(const TransferSettings& settings)
{
    const std::size_t block = ReceiveBlock(settings);
    for (;;) {
        std::size_t received = 0;
        IoStatus status = ReceiveMore(block, settings.timeoutMs, &received);
        if (status == IoStatus::Woken) {
            return Fail(Failure::Stopped);
        }
        if (status == IoStatus::Failed && failure_ != Failure::None) {
            return Fail(failure_);  // the body outgrew the buffer's limit or memory
        }
        // A receive that completed with nothing is reported, and then the end of the body once
        // more; a failed one is reported once. Either way the body is what came before.
        if (!Progress(settings, received)) {
            return false;
        }
        if (status == IoStatus::Ok) {
            if (!Count(received)) {
                return false;
            }
            continue;
        }
        if (status == IoStatus::Closed && !Progress(settings, 0)) {
            return false;
        }
        return true;
    }
}

}  // namespace bgfetch::http

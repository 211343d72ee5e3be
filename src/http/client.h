// Our HTTP/1.1 client: one GET (or other request) at a time, over connections that its Connector
// lays on a Network, with a progress call after each completed receive. Made new for each request
// of the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bounded_string.h"
#include "base/failure.h"
#include "http/byte_buffer.h"
#include "http/connector.h"
#include "http/failure.h"
#include "http/framing.h"
#include "http/header_block.h"
#include "http/transfer_settings.h"
#include "http/url.h"
#include "platform/memory.h"
#include "platform/trace_line.h"
#include "platform/transport.h"

namespace bgfetch::http {

// The client's bounds on what a server may make it hold or do. Tests make them small to reach
// the paths that hit them.
struct Limits {
    std::size_t maxHeaderBlock = kMaxHeaderBlock;
    // The most bytes a response may take: the count of them is 32 bits wide.
    std::uint32_t maxResponseSize = UINT32_MAX;
    // A redirect chain longer than this fails the request.
    int maxRedirects = 20;
    // More 1xx responses than this ahead of one final response fail the request. A server
    // sends one 100 Continue, or a 103 Early Hints or two; more is a server stalling, since
    // each would start the response's wait again.
    int maxInterimResponses = 8;
    // The most body bytes of a followed redirect read so that its connection can carry the next
    // request; a longer body is left unread and the connection closed instead.
    std::size_t maxRedirectDrain = std::size_t{64} << 10;
    // The most memory reserved ahead of the bytes for an announced Content-Length; beyond it the
    // buffer doubles as the body arrives, in place where the system can, so an announcement
    // alone cannot take the address space: 30 stalled transfers hold about 30 MiB.
    std::size_t upFrontReservation = std::size_t{1} << 20;
    // The pause before the first resume attempt, doubled for each attempt in a row that brought
    // nothing, up to the second.
    std::uint32_t resumeFirstPauseMs = 1000;
    std::uint32_t resumeMaxPauseMs = 30000;
};

// How much of the final response's body came, as a transfer ends.
struct BodyCount {
    // The body's bytes in hand: a kept body's (a chunked one's decoded data, with the parts held
    // from earlier attempts of a resumed download), or those read and dropped of a body that is
    // not kept. 0 when no final response's head came.
    std::uint64_t received = 0;
    // The whole body's length as the response announced it: its Content-Length, the whole length
    // of a resume's Content-Range, 0 for a response without a body (204, 304); -1 when not
    // announced (chunked, until the close) or when no final response's head came.
    std::int64_t length = -1;
};

constexpr int kMaxRedirects = Limits{}.maxRedirects;
constexpr int kMaxInterimResponses = Limits{}.maxInterimResponses;
constexpr std::uint32_t kMaxResponseSize = Limits{}.maxResponseSize;

class HttpClient : public platform::NoThrowNew {
public:
    // Lays its connections on `network`; without one (null), every request fails with
    // Failure::NoTransport.
    explicit HttpClient(std::unique_ptr<Network> network, const Limits& limits = Limits{});
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient();

    // Performs the request: takes the URL apart, connects, sends, receives the response with
    // progress calls, and follows redirects. A redirect goes on over the connection that the
    // response before left clean when its key is the same (SameConnection); otherwise it takes
    // one from the network's pool, or makes a new one. When the network has a pool, a connection
    // that a whole response left clean goes there as the request ends (or as a redirect leaves
    // it); without one, the library closes it when the request ends. A reused connection that
    // fails before any byte of the response came is replaced by a new one, and an idempotent
    // request sent on it once more (RFC 9112 9.3.1). True when a whole response came that the
    // settings accept; see LastFailure otherwise.
    bool PerformRequest(const char* url, const TransferSettings& settings);

    // Status of the final response; -1 while no status line has been read.
    std::int32_t StatusCode() const { return head_.statusCode; }
    // The final response's body, followed by a 0 byte; held until the next request, the
    // client's end or ReleaseResponse. Empty when the settings' keptBodyStatus keeps no body of
    // the final response's status: such a body was received, counted and dropped.
    const char* ResponseBody() const { return buffer_.data() + bodyOffset_; }
    std::uint32_t ResponseBodySize() const { return bodySize_; }
    // Frees the response held: a handle left open after a transfer then keeps no memory for it.
    void ReleaseResponse();
    // Closes a connection the server offered to keep: no later request of this client reuses it.
    void CloseConnection();
    // Looks up a header of the current response, case-blind; repeated headers give their values
    // joined by ",". No headers exist until the whole header block has been parsed. It
    // allocates: for tests and diagnosis; the transfer itself never calls it.
    bool FindHeader(const char* name, std::string* value) const;
    // The current response's Content-Length as the C run-time's atoi reads it, worked out once
    // when its header block is parsed; 0 before that and without the header.
    std::int32_t AnnouncedLength() const { return announcedLength_; }
    // The memory held for the current response: the header block, a body that is kept, and a
    // receive block or so.
    std::size_t HeldBytes() const { return buffer_.capacity(); }
    // Bytes of the current response received and counted so far.
    std::uint32_t ReceivedCount() const { return receivedCount_; }
    // The body of the final response of the last request, exactly, however it ended; until the
    // next request or ReleaseResponse.
    BodyCount CountBody() const;

    Failure LastFailure() const { return fault_.kind; }
    // Why the last request failed, in a few English words a user can act on: "name not resolved
    // (host)", "Connection refused (127.0.0.1:1)", "404 Not Found", "no data for 10 s". For a
    // request that succeeded, the final status and its words ("204 No Content").
    void DescribeOutcome(char* out, std::size_t size) const { Describe(fault_.kind, out, size); }
    // The words of `failure` with what the client knows of its last request: its final status,
    // the host, the peer and the system's words, the proxy.
    void Describe(Failure failure, char* out, std::size_t size) const;
    // Lines of what the requests do, from now on; null: none. The trace outlives the client.
    void SetTrace(platform::Trace* trace);
    // Safe from any thread: the request in progress ends as a stopped one at its next network
    // wait, or at once if it is in one; so does every later request of this client.
    void Stop();

private:
    // How one receive is reported to `progress`, and what the end of the stream means.
    struct ReceiveRule {
        bool report;     // a progress call for each completed receive, before its bytes count
        bool closeEnds;  // an orderly close ends the body; a failed receive is reported too
    };
    // What becomes of a response's body, decided once its head is parsed.
    enum class BodyUse {
        Keep,     // held whole: it may be the body handed over
        Discard,  // received to its end by its framing, each receive dropped once counted
        Drain,    // a redirect to follow: read and dropped only while its connection may be kept
    };

    bool Fail(Fault fault);
    // Forgets the current response: status, headers, bytes and counts.
    void ClearResponse();
    bool CanReuse(const ConnectionKey& key) const;
    // Gives a connection that the last response left clean to the network's pool, if it has one.
    void KeepConnection();
    // Takes a connection for `key` (made for `url`) from the network's pool, if it holds one
    // that is still good.
    bool TakeKeptConnection(const Url& url, const ConnectionKey& key);
    // What a connection for `url` starts with, new or taken: nothing clean yet, and the host that
    // a failure's words name.
    void BeginConnection(const Url& url);
    // Decides the proxy for `url` from the network's proxy settings, read anew, and sets it into
    // `*key`; a setting that names no usable proxy is the request's failure.
    Failure ChooseRoute(const Url& url, ConnectionKey* key);
    // Closes and frees the connection in use, which no stop reaches any more.
    void DropTransport();
    BodyUse UseOfBody(const TransferSettings& settings) const;
    // The current response's extent: the bytes held and the body bytes dropped. The response
    // limit and the body's framing are measured by it, whether the body is kept or not.
    std::size_t Extent() const { return buffer_.size() + discarded_; }
    // Drops what the buffer holds past the header block, counting it as discarded.
    void DropBody();
    // One request and its response, over the kept connection or a new one.
    Fault Exchange(const Url& url, const TransferSettings& settings);
    Fault Connect(const Url& url, const ConnectionKey& key, const TransferSettings& settings);
    Fault SendRequest(const Url& url, const TransferSettings& settings);
    Fault SendBody(const TransferSettings& settings);
    Fault ReceiveResponse(const TransferSettings& settings);
    // The body of the response whose head was just parsed, by its framing.
    Fault ReceiveBody(const TransferSettings& settings);
    // A 200 whose connection broke in its body (`broken`) resumed, as the settings allow, with
    // range requests for the rest on new connections; none when the body is whole now, else the
    // fault that ended it.
    Fault Resume(const Url& url, const TransferSettings& settings, Fault broken);
    // One resume attempt for the body after the bytes held, validated by `validator`, whose whole
    // length is `complete` (UINT64_MAX: not known). When the answer cannot continue the body,
    // resumeRefusal_ says why.
    Fault ResumeOnce(const Url& url, const TransferSettings& settings, std::string_view validator,
                     std::uint64_t complete);
    // The rest of the body by the framing of the 206 just parsed, whose first bytes are in the
    // buffer already from `from` on.
    Fault ContinueBody(const TransferSettings& settings, const Framing& framing,
                       std::uint64_t complete, std::size_t from);
    Fault ReceiveHead(const TransferSettings& settings);
    // Each sets `*whole` when the body ended exactly where the received bytes end.
    // `from`: where the undecoded bytes begin (past the header block, or past a body held).
    Fault ReceiveChunkedBody(const TransferSettings& settings, BodyUse use, bool* whole,
                             std::size_t from);
    Fault ReceiveLengthBody(const TransferSettings& settings, std::uint64_t length, BodyUse use,
                            bool* whole);
    // A Content-Length body that is not kept, ending at `total` bytes of the response.
    Fault DropLengthBody(const TransferSettings& settings, std::size_t total, BodyUse use,
                         bool* whole);
    Fault ReceiveUntilClose(const TransferSettings& settings, BodyUse use);
    // The one receive step of every part of a response: at most `want` bytes onto the end of the
    // buffer (which grows towards `expected`, when known), reported and counted by `rule`.
    // `*ended` is set when an orderly close ended a body that the close may end.
    Fault ReceiveOnce(const TransferSettings& settings, std::size_t want, ReceiveRule rule,
                      bool* ended, std::size_t expected = 0);
    bool Report(const TransferSettings& settings, std::size_t received);
    // The host as written and as looked up, when they differ (an international name).
    void TraceHost(const Url& url) const;
    void TraceBody(BodyFraming framing) const;
    void TraceBodySummary(BodyUse use) const;

    // Where a request is, for the words of a failure.
    enum class Phase { Connecting, Sending, Receiving };

    Connector connector_;
    // The connection in use, or the last one; armed in `stop_` while it is in use, so that a Stop
    // from another thread ends its waits and never reaches it once freed.
    std::unique_ptr<platform::Transport> transport_;
    platform::StopSignal stop_;
    Limits limits_;
    ConnectionKey connected_;  // what the transport is connected to
    std::uint32_t connectionNumber_ = 0;  // the pool's number for it, for the trace
    bool reusable_ = false;    // the last response left the connection clean for another request
    // The proxy chosen for the URL in progress, for an outcome's words.
    BoundedString<Endpoint::kMaxAuthority> proxyForOutcome_;  // "host:port"; empty: none
    const char* proxySource_ = "";
    BoundedString<16> proxyScheme_;

    platform::Trace* trace_ = nullptr;
    Phase phase_ = Phase::Connecting;
    std::uint32_t timeoutMs_ = 0;           // of the request in progress
    int redirects_ = 0;                     // followed by the request in progress
    BoundedString<96> hostForOutcome_;      // the host being connected to, cut short if need be
    bool hostIsAddress_ = false;            // that host is an IP address
    BoundedString<96> locationForOutcome_;  // the start of a Location that was refused
    std::uint64_t headAtUs_ = 0;            // when the current header block was whole

    ResponseHead head_;  // of the current response, once its header block is parsed
    std::int32_t announcedLength_ = 0;
    ByteBuffer buffer_;             // the current response; a chunked body decoded in place
    ByteBuffer request_{SIZE_MAX};  // the request\'s header block, then a supplied body piece
    std::size_t bodyOffset_ = 0;    // just past the current header block: where the body begins
    std::uint32_t bodySize_ = 0;
    std::size_t discarded_ = 0;  // body bytes of the current response received and dropped
    // Set once the current response's framing is known: its body is being received, and its
    // whole length (-1: not announced).
    bool bodyBegun_ = false;
    std::int64_t wholeLength_ = -1;
    std::uint32_t receivedCount_ = 0;
    Fault fault_;  // of the last request
    // A resume's own: the body held while the answer's head comes, how many resumes the request
    // took, and why one could not continue the body.
    ByteBuffer held_;
    std::uint32_t resumes_ = 0;
    BoundedString<96> resumeRefusal_;
};

}  // namespace bgfetch::http

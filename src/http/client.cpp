#include "http/client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/numbers.h"
#include "base/shown_text.h"
#include "http/chunked.h"
#include "http/connection_pool.h"
#include "http/content_length.h"
#include "http/framing.h"
#include "http/masked_trace.h"
#include "http/proxy_choice.h"
#include "http/request_writer.h"
#include "http/resume.h"

namespace bgfetch::http {

namespace {

// Receives of the header block ask for at most this much, so progress comes at a fine grain.
constexpr std::size_t kHeaderReceiveSize = 2048;
// A receiveBlockSize of 0 stands for this.
constexpr std::size_t kDefaultReceiveBlock = 2048;
// A sendBlockSize of 0 stands for the settings' default.
constexpr std::uint32_t kDefaultSendBlock = TransferSettings{}.sendBlockSize;

// The connection that `url` needs, without a proxy.
ConnectionKey KeyOf(const Url& url)
{
    ConnectionKey key;
    key.scheme.Assign(url.scheme->name);
    key.tls = url.scheme->tls;
    key.origin = EndpointOf(url);
    return key;
}

std::size_t ReceiveBlock(const TransferSettings& settings)
{
    return settings.receiveBlockSize != 0 ? settings.receiveBlockSize : kDefaultReceiveBlock;
}

// The status rule's judgement of a whole response.
StatusJudgement Judge(const ResponseHead& head, const TransferSettings& settings)
{
    return JudgeStatus(settings, head.statusCode, HasHeader(head.headers, "Location"));
}

// What a kept connection shows when the server closed it while it stood idle.
bool IsStaleConnection(Failure failure)
{
    return failure == Failure::SendFailed || failure == Failure::ConnectionClosed ||
           failure == Failure::ReceiveFailed || failure == Failure::TlsTruncated;
}

// A break in a body that a range request may mend: the connection ended, broke or fell silent
// before the body's framing ended it.
bool BreaksBody(Failure failure)
{
    return failure == Failure::ReceiveFailed || failure == Failure::ConnectionClosed ||
           failure == Failure::TlsTruncated || failure == Failure::TimedOut;
}

// What a resume attempt may meet on the way to its answer and try again after: the network,
// not the server's refusal.
bool WorthAnotherAttempt(Failure failure)
{
    return BreaksBody(failure) || failure == Failure::NotResolved ||
           failure == Failure::ConnectFailed || failure == Failure::SendFailed ||
           failure == Failure::TlsHandshakeTimedOut || failure == Failure::NoTransport;
}

// RFC 9110 9.2.2: a request that may be sent twice with the effect of once.
bool IsIdempotent(const char* method)
{
    const std::string_view name = method != nullptr ? method : "GET";
    for (const char* idempotent : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
        if (name == idempotent) return true;
    }
    return false;
}

// Room for a response of `limit` bytes and the 0 byte handed over after its body.
std::size_t BufferLimit(std::uint32_t limit)
{
    const std::uint64_t wanted = std::uint64_t{limit} + 1;
    return wanted < SIZE_MAX ? static_cast<std::size_t>(wanted) : SIZE_MAX;
}

// Microseconds on a steady clock, for the trace's body summary.
std::uint64_t NowUs()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// How much of a header block the trace shows.
constexpr std::size_t kTracedHead = 8192;

}  // namespace

HttpClient::HttpClient(std::unique_ptr<Network> network, const Limits& limits)
    : connector_(std::move(network)),
      limits_(limits),
      buffer_(BufferLimit(limits.maxResponseSize)),
      held_(BufferLimit(limits.maxResponseSize))
{
}

HttpClient::~HttpClient()
{
    DropTransport();
}

void HttpClient::ReleaseResponse()
{
    buffer_.Release();
    bodyOffset_ = 0;
    bodySize_ = 0;
}

void HttpClient::CloseConnection()
{
    reusable_ = false;
    if (transport_) {
        transport_->Close();
    }
}

bool HttpClient::FindHeader(const char* name, std::string* value) const
{
    return FindHeaderValue(head_.headers, name, value);
}

void HttpClient::SetTrace(platform::Trace* trace)
{
    trace_ = trace;
    if (transport_) {
        transport_->SetTrace(trace);
    }
}

void HttpClient::Describe(Failure failure, char* out, std::size_t size) const
{
    OutcomeFacts facts;
    facts.status = head_.statusCode;
    facts.reason = head_.reason;
    facts.systemReason = fault_.reason;
    facts.address = fault_.peer;
    facts.host = hostForOutcome_;
    facts.hostIsAddress = hostIsAddress_;
    facts.location = locationForOutcome_;
    facts.proxy = proxyForOutcome_;
    facts.proxySource = proxySource_;
    facts.proxyScheme = proxyScheme_;
    facts.connecting = phase_ == Phase::Connecting;
    facts.otherScheme = NamesOtherScheme(locationForOutcome_);
    facts.seconds = (timeoutMs_ + 500) / 1000;
    facts.headerLimitKiB = static_cast<std::uint32_t>(limits_.maxHeaderBlock / 1024);
    facts.responseLimit = limits_.maxResponseSize;
    facts.interimLimit = static_cast<std::uint32_t>(limits_.maxInterimResponses);
    facts.redirects = static_cast<std::uint32_t>(redirects_ + 1);
    DescribeFailure(failure, facts, out, size);
    // What resuming did: "connection broken: connection reset by peer, after 2 resumes".
    if (size == 0 || (resumes_ == 0 && resumeRefusal_.empty())) {
        return;
    }
    const std::size_t used = std::strlen(out);
    int added = 0;
    if (resumes_ > 0) {
        added = std::snprintf(out + used, size - used, ", after %u resume%s",
                              static_cast<unsigned>(resumes_), resumes_ == 1 ? "" : "s");
    }
    const std::size_t after = used + (added > 0 ? static_cast<std::size_t>(added) : 0);
    if (!resumeRefusal_.empty() && after < size) {
        // The refusal may quote the server's reason phrase.
        std::snprintf(out + after, size - after, "; not resumed: ");
        std::size_t shown = std::strlen(out);
        AppendShown(resumeRefusal_, out, size - 1, &shown);
        out[shown] = '\0';
    }
}

void HttpClient::Stop()
{
    stop_.Stop();
}

bool HttpClient::Fail(Fault fault)
{
    fault_ = std::move(fault);
    // A proxy's refusal of a tunnel stands for the request's status: no response of the origin
    // came.
    if (fault_.status >= 0) {
        head_.statusCode = fault_.status;
        head_.reason = fault_.answer;
    }
    // A whole response that fails the request (a 404) leaves its connection as good as any.
    KeepConnection();
    reusable_ = false;
    if (transport_) {
        transport_->Close();
    }
    return false;
}

void HttpClient::KeepConnection()
{
    ConnectionPool* pool = connector_.Pool();
    if (pool == nullptr || !reusable_ || !transport_) {
        return;
    }
    const std::uint32_t serverIdleMs = ServerIdleMs(head_);
    TraceLine(trace_, "connection %u kept for the next request", connectionNumber_);
    // No stop or trace of this client's may reach it from now on.
    stop_.Arm(nullptr);
    transport_->SetTrace(nullptr);
    pool->Keep(connected_, std::move(transport_), connectionNumber_, serverIdleMs);
    reusable_ = false;
}

void HttpClient::BeginConnection(const Url& url)
{
    reusable_ = false;
    phase_ = Phase::Connecting;
    // An international name shows as written and as looked up: "bücher.example
    // (xn--bcher-kva.example)".
    hostForOutcome_.Clear();
    const auto put = [this](std::string_view text) {
        hostForOutcome_.Append(text.substr(0, hostForOutcome_.kCapacity - hostForOutcome_.size()));
    };
    if (!url.shownHost.empty()) {
        put(url.shownHost);
        put(" (");
        put(url.host);
        put(")");
    } else {
        put(url.host);
    }
    hostIsAddress_ = url.hostKind != HostKind::Name;
}

bool HttpClient::TakeKeptConnection(const Url& url, const ConnectionKey& key)
{
    ConnectionPool* pool = connector_.Pool();
    if (pool == nullptr) {
        return false;
    }
    ConnectionPool::Taken taken = pool->Take(key);
    if (!taken.connection) {
        return false;
    }
    BeginConnection(url);
    DropTransport();
    transport_ = std::move(taken.connection);
    transport_->SetTrace(trace_);
    stop_.Arm(transport_.get());
    connected_ = key;
    connectionNumber_ = taken.number;
    TraceLine(trace_, "connection %u to %s reused, idle %.1f s", connectionNumber_,
              key.origin.Authority().c_str(), static_cast<double>(taken.idleMs) / 1000);
    return true;
}

void HttpClient::DropTransport()
{
    stop_.Arm(nullptr);
    transport_.reset();
}

void HttpClient::ClearResponse()
{
    head_ = ResponseHead{};
    announcedLength_ = 0;
    buffer_.Clear();
    bodyOffset_ = 0;
    bodySize_ = 0;
    discarded_ = 0;
    bodyBegun_ = false;
    wholeLength_ = -1;
    receivedCount_ = 0;
}

BodyCount HttpClient::CountBody() const
{
    BodyCount count;
    if (!bodyBegun_ || bodyOffset_ == 0 || buffer_.size() < bodyOffset_) {
        return count;
    }
    // Past the header block the buffer holds only body: a chunked body's decoded data, a
    // Content-Length body's bytes up to its length, a resumed body's parts joined.
    count.received = discarded_ + (buffer_.size() - bodyOffset_);
    count.length = wholeLength_;
    if (count.length >= 0 && count.received > static_cast<std::uint64_t>(count.length)) {
        count.received = static_cast<std::uint64_t>(count.length);
    }
    return count;
}

bool HttpClient::PerformRequest(const char* url, const TransferSettings& settings)
{
    fault_ = Fault();
    timeoutMs_ = settings.timeoutMs;
    redirects_ = 0;
    resumes_ = 0;
    resumeRefusal_.Clear();
    phase_ = Phase::Connecting;
    hostForOutcome_.Clear();
    locationForOutcome_.Clear();
    ClearResponse();
    Url current;
    Url next;
    Failure refused = Failure::BadUrl;
    HostRefusal badName;
    if (url == nullptr || !SplitUrl(url, settings.defaultPort, &current, &refused, &badName)) {
        Fault fault(refused);
        if (refused == Failure::BadHostName) {
            hostForOutcome_.Assign(badName.host.view().substr(0, hostForOutcome_.kCapacity));
            fault.reason.Assign(badName.reason);
        }
        return Fail(std::move(fault));
    }
    TraceHost(current);
    for (;; ++redirects_) {
        Fault fault = Exchange(current, settings);
        if (fault) fault = Resume(current, settings, std::move(fault));
        if (fault) {
            return Fail(std::move(fault));
        }
        const std::int32_t status = head_.statusCode;
        const Verdict verdict = Judge(head_, settings).verdict;
        if (verdict == Verdict::Accept) {
            KeepConnection();
            return true;
        }
        if (verdict == Verdict::Reject) {
            // A 407 to a request in absolute form is the proxy's own.
            const bool fromProxy = status == 407 && !connected_.proxy.empty() && !connected_.tls;
            return Fail(fromProxy ? Failure::ProxyAuthRequired : Failure::StatusRejected);
        }
        // Repeated Location lines give their values joined, as one reference.
        BoundedString<kMaxLocation> location;
        bool fits = true;
        VisitHeader(head_.headers, "Location", [&](std::string_view value) {
            fits = (location.empty() || location.Append(',')) && location.Append(value);
            return fits;
        });
        if (redirects_ == limits_.maxRedirects) {
            return Fail(Failure::TooManyRedirects);
        }
        Failure badLocation = Failure::BadLocation;
        if (!fits || !ResolveLocation(current, location, &next, &badLocation)) {
            // Masked whole before it is cut, as the trace masks it: a lenient parser may read
            // user information where ResolveLocation found none ("http:\\user:pw@host/").
            char shown[decltype(locationForOutcome_)::kCapacity];
            TraceText masked(shown, sizeof shown);
            masked.AppendMasked(location, false);
            locationForOutcome_.Assign(masked.view());
            return Fail(badLocation);
        }
        TraceLine(trace_, "redirect %d to %.*s://%s:%u%s%s", status,
                  static_cast<int>(next.scheme->name.size()), next.scheme->name.data(),
                  next.host.c_str(), static_cast<unsigned>(next.port), next.path.c_str(),
                  next.rest.c_str());
        TraceHost(next);
        current = next;
    }
}

HttpClient::BodyUse HttpClient::UseOfBody(const TransferSettings& settings) const
{
    const StatusJudgement judgement = Judge(head_, settings);
    // A followed redirect's body is never the one handed over.
    if (judgement.verdict == Verdict::Follow) {
        return BodyUse::Drain;
    }
    return judgement.keepsBody ? BodyUse::Keep : BodyUse::Discard;
}

void HttpClient::DropBody()
{
    discarded_ += buffer_.size() - bodyOffset_;
    buffer_.Truncate(bodyOffset_);
}

bool HttpClient::CanReuse(const ConnectionKey& key) const
{
    return reusable_ && transport_ && transport_->IsOpen() && SameConnection(connected_, key);
}

Failure HttpClient::ChooseRoute(const Url& url, ConnectionKey* key)
{
    proxyForOutcome_.Clear();
    proxySource_ = "";
    proxyScheme_.Clear();
    const ProxySettings* settings = connector_.Proxies();
    if (settings == nullptr) {
        return Failure::None;
    }
    const ProxyChoice choice = ChooseProxy(url.scheme->name, url.host, url.port, *settings);
    if (trace_ != nullptr) {
        char line[512];
        DescribeProxyChoice(choice, line, sizeof line);
        TraceLine(trace_, "%s", line);
    }
    proxySource_ = choice.source;
    proxyScheme_ = choice.scheme;
    if (!choice.UsesProxy()) {
        return choice.failure;
    }
    MakeEndpoint(choice.host, choice.port, &key->proxy);
    proxyForOutcome_ = key->proxy.Authority();
    return Failure::None;
}

Fault HttpClient::Exchange(const Url& url, const TransferSettings& settings)
{
    ConnectionKey key = KeyOf(url);
    if (Failure failure = ChooseRoute(url, &key); failure != Failure::None) {
        return failure;
    }
    bool reused = CanReuse(key);
    if (reused) {
        TraceLine(trace_, "on the kept connection to %s:%u", url.host.c_str(),
                  static_cast<unsigned>(url.port));
    } else {
        // A redirect's connection to another place waits for a request of its own.
        KeepConnection();
        reused = TakeKeptConnection(url, key);
    }
    for (;;) {
        ClearResponse();
        Fault fault = reused ? Fault() : Connect(url, key, settings);
        if (!fault) fault = SendRequest(url, settings);
        if (!fault) fault = ReceiveResponse(settings);
        // RFC 9112 9.3.1: a server may close an idle connection just as the next request goes
        // out. When nothing of the response came, the request is sent once more on a new one.
        if (!reused || !IsStaleConnection(fault.kind) || receivedCount_ != 0 ||
            buffer_.size() != 0 || !IsIdempotent(settings.method)) {
            return fault;
        }
        TraceLine(trace_, "the server closed the kept connection: the request goes again");
        reused = false;
    }
}

Fault HttpClient::Connect(const Url& url, const ConnectionKey& key,
                          const TransferSettings& settings)
{
    BeginConnection(url);
    DropTransport();
    std::unique_ptr<platform::Transport> made;
    if (Fault fault = connector_.Connect(key, settings.timeoutMs, stop_, trace_, &made)) {
        return fault;
    }
    transport_ = std::move(made);
    stop_.Arm(transport_.get());
    connected_ = key;
    if (ConnectionPool* pool = connector_.Pool()) {
        connectionNumber_ = pool->NumberConnection();
        TraceLine(trace_, "connection %u to %s", connectionNumber_, key.origin.Authority().c_str());
    }
    return Failure::None;
}

Fault HttpClient::SendRequest(const Url& url, const TransferSettings& settings)
{
    // RFC 9112 3.2.2: a request to a proxy names the whole URL.
    const bool absoluteForm = !connected_.proxy.empty() && !connected_.tls;
    if (Failure failure = WriteRequest(url, settings, &request_, absoluteForm);
        failure != Failure::None) {
        return failure;
    }
    TraceLines(trace_, "> ", std::string_view(request_.data(), request_.size()), kTracedHead);
    phase_ = Phase::Sending;
    if (Fault sent = transport_->Send(request_.data(), request_.size(), settings.timeoutMs)) {
        return sent;
    }
    if (settings.sendProgress != nullptr &&
        !settings.sendProgress(static_cast<std::uint32_t>(request_.size()),
                               settings.sendProgressContext)) {
        return Failure::Stopped;
    }
    return SendBody(settings);
}

Fault HttpClient::SendBody(const TransferSettings& settings)
{
    std::uint32_t left = settings.bodyLength;
    if (left == 0) {
        return Failure::None;
    }
    const bool fromSupplier = (settings.flags & kBodyFromSupplier) != 0;
    if (fromSupplier ? settings.bodySupplier == nullptr : settings.body == nullptr) {
        return Failure::BadRequestBody;
    }
    const std::uint32_t block =
        settings.sendBlockSize != 0 ? settings.sendBlockSize : kDefaultSendBlock;
    const bool inBlocks = fromSupplier || (settings.flags & kSendBodyInBlocks) != 0;
    const char* next = settings.body;
    std::uint32_t sent = 0;
    while (left > 0) {
        std::uint32_t size = inBlocks ? std::min(left, block) : left;
        const char* data = next;
        if (fromSupplier) {
            request_.Clear();
            if (request_.ReserveMore(size) != Failure::None) {
                return Failure::OutOfMemory;
            }
            std::uint32_t written = 0;
            if (!settings.bodySupplier(request_.data(), size, &written,
                                       settings.bodySupplierContext)) {
                return Failure::Stopped;
            }
            if (written == 0 || written > size) {
                return Failure::BadRequestBody;
            }
            size = written;
            data = request_.data();
        } else {
            next += size;
        }
        if (Fault fault = transport_->Send(data, size, settings.timeoutMs)) {
            return fault;
        }
        left -= size;
        sent += size;
        if (settings.sendProgress != nullptr &&
            !settings.sendProgress(sent, settings.sendProgressContext)) {
            return Failure::Stopped;
        }
    }
    return Failure::None;
}

bool HttpClient::Report(const TransferSettings& settings, std::size_t received)
{
    return settings.progress == nullptr ||
           settings.progress(announcedLength_, receivedCount_, static_cast<std::uint32_t>(received),
                             settings.progressContext);
}

Fault HttpClient::ReceiveOnce(const TransferSettings& settings, std::size_t want, ReceiveRule rule,
                              bool* ended, std::size_t expected)
{
    *ended = false;
    // Never more than the response limit leaves room for, whether the body is kept or not.
    const std::size_t room = buffer_.limit() - Extent();
    if (room == 0) {
        return Failure::ResponseTooLarge;
    }
    want = std::min(want, room);
    if (Failure failure = buffer_.ReserveMore(want, expected); failure != Failure::None) {
        return failure;
    }
    std::size_t received = 0;
    Fault fault = transport_->Receive(buffer_.end(), want, settings.timeoutMs, &received);
    if (fault.kind == Failure::Stopped) {
        return fault;
    }
    // A completed receive is reported before its bytes count, also when it brought nothing; a
    // body that the close ends reports a failed receive too.
    const bool completed = !fault || fault.kind == Failure::ConnectionClosed;
    if (rule.report && (completed || rule.closeEnds) && !Report(settings, received)) {
        return Failure::Stopped;
    }
    if (!fault) {
        if (received > limits_.maxResponseSize - receivedCount_) {
            return Failure::ResponseTooLarge;
        }
        buffer_.Commit(received);
        receivedCount_ += static_cast<std::uint32_t>(received);
        return Failure::None;
    }
    if (fault.kind == Failure::ConnectionClosed && rule.closeEnds) {
        // The end of the body, reported once more with the same numbers.
        *ended = true;
        return rule.report && !Report(settings, 0) ? Failure::Stopped : Failure::None;
    }
    // Only an orderly close ends a body: a reset or a silence leaves it cut short. Over TLS a
    // close without close_notify is no orderly close; where the framing was to say where the
    // response ends, it is as any close before that end.
    if (fault.kind == Failure::TlsTruncated && !rule.closeEnds) {
        return Failure::ConnectionClosed;
    }
    return fault;
}

Fault HttpClient::ReceiveHead(const TransferSettings& settings)
{
    constexpr ReceiveRule kReported{true, false};
    bool started = false;     // a byte of the status line is in hand
    std::size_t scanned = 0;  // bytes already searched for the blank line
    std::size_t emptyLines = 0;
    int interim = 0;  // 1xx responses passed over
    bool ended = false;
    for (;;) {
        if (!started) {
            // RFC 9112 2.2: empty lines ahead of the status line are skipped, a few at most.
            buffer_.EraseFront(SkipEmptyLines(buffer_.data(), buffer_.size(), &emptyLines));
            if (emptyLines > kMaxEmptyLinesBeforeStatus) {
                return Failure::BadStatusLine;
            }
            // A lone CR may still begin an empty line.
            started = buffer_.size() > 1 || (buffer_.size() == 1 && buffer_.data()[0] != '\r');
        }
        if (started) {
            bodyOffset_ = FindHeaderBlockEnd(buffer_.data(), buffer_.size(), scanned);
            if (bodyOffset_ != 0) {
                ResponseHead head;
                TraceLines(trace_, "< ", std::string_view(buffer_.data(), bodyOffset_),
                           kTracedHead);
                const Failure parsed =
                    ParseHeaderBlock(std::string_view(buffer_.data(), bodyOffset_), &head);
                if (parsed != Failure::None) {
                    return parsed;
                }
                if (!IsInterim(head.statusCode)) {
                    head_ = std::move(head);
                    return Failure::None;
                }
                // Each one starts the wait for the final response afresh, so a server could hold
                // the request for ever with them.
                if (++interim > limits_.maxInterimResponses) {
                    return Failure::TooManyInterimResponses;
                }
                // The final response follows on the same connection; its count starts afresh
                // with whatever came after the interim one.
                buffer_.EraseFront(bodyOffset_);
                receivedCount_ = static_cast<std::uint32_t>(buffer_.size());
                started = false;
                scanned = 0;
                emptyLines = 0;
                continue;
            }
            scanned = buffer_.size();
        }
        if (buffer_.size() >= limits_.maxHeaderBlock) {
            return Failure::HeaderBlockTooLarge;
        }
        const std::size_t want =
            std::min(kHeaderReceiveSize, limits_.maxHeaderBlock - buffer_.size());
        if (Fault fault = ReceiveOnce(settings, want, kReported, &ended)) {
            return fault;
        }
    }
}

Fault HttpClient::ReceiveResponse(const TransferSettings& settings)
{
    reusable_ = false;
    phase_ = Phase::Receiving;
    if (Fault fault = ReceiveHead(settings)) {
        return fault;
    }
    return ReceiveBody(settings);
}

Fault HttpClient::ReceiveBody(const TransferSettings& settings)
{
    // As atoi reads the joined values: that is, the first one.
    VisitHeader(head_.headers, "Content-Length", [this](std::string_view value) {
        announcedLength_ = http::AnnouncedLength(value);
        return false;
    });

    const Framing framing = ChooseFraming(
        head_, ascii::EqualsIgnoreCase(settings.method != nullptr ? settings.method : "", "HEAD"));
    Fault fault = framing.failure;
    if (trace_ != nullptr && !fault) {
        TraceBody(framing.body);
        headAtUs_ = NowUs();
    }
    // A resume's 200 is a response of its own: nothing of the count before it stands.
    bodyBegun_ = false;
    wholeLength_ = -1;
    if (!fault) {
        // The body's count begins with the bytes that came with the head.
        bodyBegun_ = true;
        if (framing.body == BodyFraming::None) {
            wholeLength_ = 0;
        } else if (framing.body == BodyFraming::Length &&
                   framing.length <= std::uint64_t{INT64_MAX}) {
            wholeLength_ = static_cast<std::int64_t>(framing.length);
        }
    }
    const BodyUse use = UseOfBody(settings);
    bool whole = false;
    if (!fault && use == BodyUse::Drain && framing.body != BodyFraming::None &&
        !KeepsConnection(head_, framing.body)) {
        // A redirect's body is read only so that its connection can carry the next request.
        DropBody();
    } else if (!fault) {
        switch (framing.body) {
            case BodyFraming::None:
                whole = buffer_.size() == bodyOffset_;
                buffer_.Truncate(bodyOffset_);
                break;
            case BodyFraming::Chunked:
                fault = ReceiveChunkedBody(settings, use, &whole, bodyOffset_);
                break;
            case BodyFraming::Length:
                fault = ReceiveLengthBody(settings, framing.length, use, &whole);
                break;
            case BodyFraming::UntilClose:
                fault = ReceiveUntilClose(settings, use);
                break;
        }
    }
    // Room for the 0 byte handed over after the body.
    if (!fault) fault = buffer_.ReserveMore(1, buffer_.size() + 1);
    if (fault) {
        return fault;
    }
    bodySize_ = static_cast<std::uint32_t>(buffer_.size() - bodyOffset_);
    *buffer_.end() = '\0';

    reusable_ = whole && KeepsConnection(head_, framing.body);
    if (trace_ != nullptr) {
        TraceBodySummary(use);
    }
    if (!reusable_) {
        transport_->Close();
    }
    return Failure::None;
}

void HttpClient::TraceBodySummary(BodyUse use) const
{
    // A body that is not kept shows the bytes that came of it, not the empty body held.
    const bool kept = use == BodyUse::Keep;
    const auto bytes = static_cast<unsigned>(kept ? bodySize_ : discarded_);
    if (use == BodyUse::Drain && !reusable_) {
        TraceLine(trace_, "body: %u bytes discarded; the connection is not kept for the redirect",
                  bytes);
        return;
    }
    const char* discarded = kept ? "" : " discarded";
    const double seconds = static_cast<double>(NowUs() - headAtUs_) / 1e6;
    const double rate = seconds > 0 ? bytes / seconds / (1 << 20) : 0.0;
    if (seconds < 1) {
        TraceLine(trace_, "body: %u bytes%s in %.1f ms (%.1f MiB/s)", bytes, discarded,
                  seconds * 1000, rate);
    } else {
        TraceLine(trace_, "body: %u bytes%s in %.2f s (%.1f MiB/s)", bytes, discarded, seconds,
                  rate);
    }
}

void HttpClient::TraceHost(const Url& url) const
{
    if (!url.shownHost.empty()) {
        TraceLine(trace_, "host %s (%s)", url.shownHost.c_str(), url.host.c_str());
    }
}

void HttpClient::TraceBody(BodyFraming framing) const
{
    switch (framing) {
        case BodyFraming::None:
            TraceLine(trace_, "framing: no body");
            return;
        case BodyFraming::Chunked:
            TraceLine(trace_, "framing: chunked");
            return;
        case BodyFraming::Length:
            TraceLine(trace_, "framing: Content-Length");
            return;
        case BodyFraming::UntilClose:
            TraceLine(trace_, "framing: until the server closes the connection");
            return;
    }
}

Fault HttpClient::ReceiveChunkedBody(const TransferSettings& settings, BodyUse use, bool* whole,
                                     std::size_t from)
{
    // Chunks are decoded in place: the data moves down over the chunk framing before it, so the
    // buffer holds the header block, then the joined data, then nothing undecoded. The data of a
    // body that is not kept is dropped after each decode.
    constexpr ReceiveRule kUnreported{false, false};
    ChunkedDecoder decoder;
    const std::size_t block = ReceiveBlock(settings);
    std::size_t decoded = from;
    // The body's bytes received, framing included, against a redirect's bound.
    std::size_t drained = buffer_.size() - from;
    bool ended = false;
    for (;;) {
        if (decoded < buffer_.size()) {
            char* at = buffer_.data() + decoded;
            const std::size_t available = buffer_.size() - decoded;
            std::size_t consumed = 0;
            std::size_t produced = 0;
            const ChunkedDecoder::Status status =
                decoder.Decode(at, available, at, &consumed, &produced);
            if (use == BodyUse::Keep) {
                decoded += produced;
            } else {
                discarded_ += produced;
            }
            buffer_.Truncate(decoded);
            if (status == ChunkedDecoder::Status::Failed) {
                return Failure::BadChunk;
            }
            if (decoder.announcedTotal() > limits_.maxResponseSize - from) {
                return Failure::ResponseTooLarge;
            }
            if (status == ChunkedDecoder::Status::Done) {
                *whole = consumed == available;
                return Failure::None;
            }
        }
        std::size_t want = block;
        if (use == BodyUse::Drain) {
            if (drained >= limits_.maxRedirectDrain) {
                return Failure::None;  // left unread: the connection cannot be kept
            }
            want = std::min(want, limits_.maxRedirectDrain - drained);
        }
        const std::size_t before = buffer_.size();
        if (Fault fault = ReceiveOnce(settings, want, kUnreported, &ended)) {
            return fault;
        }
        drained += buffer_.size() - before;
    }
}

Fault HttpClient::ReceiveLengthBody(const TransferSettings& settings, std::uint64_t length,
                                    BodyUse use, bool* whole)
{
    constexpr ReceiveRule kReported{true, false};
    if (length > limits_.maxResponseSize - bodyOffset_) {
        return Failure::ResponseTooLarge;
    }
    const std::size_t total = bodyOffset_ + static_cast<std::size_t>(length);
    const std::size_t withTerminator = total < SIZE_MAX ? total + 1 : total;
    if (use != BodyUse::Keep) {
        return DropLengthBody(settings, total, use, whole);
    }
    // Room for the whole body at once, but no more than the up-front reservation: the
    // announcement is only a claim until the bytes come. The block is placed where it can grow
    // to the whole body without a copy. If even that fails, growing as they arrive may succeed.
    buffer_.Reserve(std::min(withTerminator, bodyOffset_ + limits_.upFrontReservation),
                    withTerminator);
    const std::size_t block = ReceiveBlock(settings);
    bool ended = false;
    while (buffer_.size() < total) {
        const std::size_t want = std::min(block, total - buffer_.size());
        if (Fault fault = ReceiveOnce(settings, want, kReported, &ended, withTerminator)) {
            return fault;
        }
    }
    // RFC 9112 6.3: the body is exactly Content-Length bytes; what came after it is not body.
    *whole = buffer_.size() == total;
    buffer_.Truncate(total);
    return Failure::None;
}

Fault HttpClient::DropLengthBody(const TransferSettings& settings, std::size_t total, BodyUse use,
                                 bool* whole)
{
    // The same receives and progress calls as for a body that is kept, measured by the bytes
    // that came, not by those held: the buffer keeps the header block and one receive at most.
    constexpr ReceiveRule kReported{true, false};
    DropBody();
    if (use == BodyUse::Drain && Extent() < total && total - Extent() > limits_.maxRedirectDrain) {
        return Failure::None;  // left unread: the connection cannot be kept
    }
    const std::size_t block = ReceiveBlock(settings);
    bool ended = false;
    while (Extent() < total) {
        const std::size_t want = std::min(block, total - Extent());
        if (Fault fault = ReceiveOnce(settings, want, kReported, &ended)) {
            return fault;
        }
        DropBody();
    }
    // RFC 9112 6.3: what came after the body is not body.
    *whole = Extent() == total;
    discarded_ -= Extent() - total;
    return Failure::None;
}

Fault HttpClient::ReceiveUntilClose(const TransferSettings& settings, BodyUse use)
{
    constexpr ReceiveRule kReportedToTheClose{true, true};
    const std::size_t block = ReceiveBlock(settings);
    bool ended = false;
    while (!ended) {
        if (use != BodyUse::Keep) {
            DropBody();
        }
        if (Fault fault = ReceiveOnce(settings, block, kReportedToTheClose, &ended)) {
            return fault;
        }
    }
    if (use != BodyUse::Keep) {
        DropBody();
    }
    return Failure::None;
}

Fault HttpClient::Resume(const Url& url, const TransferSettings& settings, Fault broken)
{
    Validator validator;
    if (settings.resumeAttempts == 0 || !BreaksBody(broken.kind) || phase_ != Phase::Receiving ||
        bodyOffset_ == 0 || head_.statusCode != 200 || UseOfBody(settings) != BodyUse::Keep ||
        !ResumeValidatorOf(head_, &validator)) {
        return broken;
    }
    const Framing framing = ChooseFraming(head_, false);
    const std::uint64_t complete =
        framing.body == BodyFraming::Length ? framing.length : std::uint64_t{UINT64_MAX};
    const Fault first = broken;
    std::uint32_t left = settings.resumeAttempts;
    std::uint32_t fruitless = 0;  // attempts in a row that brought no body byte
    while (left > 0) {
        --left;
        const std::size_t held = buffer_.size() - bodyOffset_;
        const std::uint32_t pauseMs =
            ResumePauseMs(fruitless, limits_.resumeFirstPauseMs, limits_.resumeMaxPauseMs);
        TraceLine(trace_, "resume %u in %.1f s, from body byte %llu: %s%s%s",
                  static_cast<unsigned>(resumes_ + 1), pauseMs / 1000.0,
                  static_cast<unsigned long long>(held), FailureName(broken.kind),
                  broken.reason.empty() ? "" : ", ", broken.reason.c_str());
        DropTransport();
        if (stop_.Pause(pauseMs)) {
            return Failure::Stopped;
        }
        ++resumes_;
        Fault fault = ResumeOnce(url, settings, validator.view(), complete);
        if (!fault) {
            return fault;
        }
        if (!resumeRefusal_.empty()) {
            TraceLine(trace_, "resume refused: %s", resumeRefusal_.c_str());
            return first;
        }
        if (!WorthAnotherAttempt(fault.kind)) {
            return fault;
        }
        // An attempt that brought body bytes starts the count afresh.
        if (buffer_.size() - bodyOffset_ > held) {
            left = settings.resumeAttempts;
            fruitless = 0;
        } else {
            ++fruitless;
        }
        broken = std::move(fault);
    }
    return broken;
}

Fault HttpClient::ResumeOnce(const Url& url, const TransferSettings& settings,
                             std::string_view validator, std::uint64_t complete)
{
    ConnectionKey key = KeyOf(url);
    if (Failure failure = ChooseRoute(url, &key); failure != Failure::None) {
        return failure;
    }
    if (!TakeKeptConnection(url, key)) {
        if (Fault fault = Connect(url, key, settings)) {
            return fault;
        }
    }
    // RFC 9110 14.2 and 13.1.5: the rest, if the entity is still the one whose start is held.
    const std::size_t held = buffer_.size() - bodyOffset_;
    BoundedString<2048> lines;
    if (!lines.Assign(settings.extraHeaders != nullptr ? settings.extraHeaders : "") ||
        !lines.Append("Range: bytes=") || !lines.Append(Decimal(held).view()) ||
        !lines.Append("-\r\nIf-Range: ") || !lines.Append(validator) || !lines.Append("\r\n")) {
        resumeRefusal_.Assign("the request's header lines are too long for a range");
        return Failure::BadRequestBody;
    }
    TransferSettings ranged = settings;
    ranged.extraHeaders = lines.c_str();
    if (Fault fault = SendRequest(url, ranged)) {
        return fault;
    }
    // The answer's head comes into a buffer of its own while the body held waits aside; its
    // receives are counted on from the bytes of the response so far.
    held_.Swap(buffer_);
    ResponseHead first = std::move(head_);
    const std::size_t firstOffset = bodyOffset_;
    const std::int32_t announced = announcedLength_;
    head_ = ResponseHead{};
    buffer_.Clear();
    bodyOffset_ = 0;
    phase_ = Phase::Receiving;
    auto restore = [&] {
        buffer_.Swap(held_);
        held_.Release();
        head_ = std::move(first);
        bodyOffset_ = firstOffset;
        announcedLength_ = announced;
    };
    if (Fault fault = ReceiveHead(settings)) {
        restore();
        return fault;
    }
    if (head_.statusCode == 200) {
        // RFC 9110 13.1.5: the entity changed, and this is all of the new one: the body starts
        // over, and so does the count of the response's bytes.
        TraceLine(trace_, "resume: 200, the body starts over");
        held_.Release();
        receivedCount_ = static_cast<std::uint32_t>(buffer_.size());
        return ReceiveBody(settings);
    }
    const Framing framing = ChooseFraming(head_, false);
    const char* why = nullptr;
    ContentRange range;
    char status[96];
    if (head_.statusCode != 206) {
        std::snprintf(status, sizeof status, "the server answered %d %.*s",
                      static_cast<int>(head_.statusCode),
                      static_cast<int>(std::min<std::size_t>(head_.reason.size(), 40)),
                      head_.reason.data());
        why = status;
    } else if ((why = RefuseContinuation(head_, held, complete, &range)) == nullptr &&
               (framing.failure != Failure::None || framing.body == BodyFraming::None ||
                (framing.body == BodyFraming::Length &&
                 framing.length != range.last - range.first + 1))) {
        why = "a 206 whose framing does not match its Content-Range";
    }
    if (why != nullptr) {
        resumeRefusal_.Assign(std::string_view(why).substr(0, resumeRefusal_.kCapacity));
        restore();
        return Failure::StatusRejected;
    }
    TraceLine(trace_, "resume: 206 from body byte %llu of %llu",
              static_cast<unsigned long long>(range.first),
              static_cast<unsigned long long>(range.complete));
    // The bytes that came with the head are the body's next ones.
    if (range.complete > limits_.maxResponseSize - firstOffset) {
        restore();
        return Failure::ResponseTooLarge;
    }
    const std::size_t tail = buffer_.size() - bodyOffset_;
    const auto whole = static_cast<std::size_t>(firstOffset + range.complete + 1);
    if (Failure failure = held_.ReserveMore(tail, whole); failure != Failure::None) {
        restore();
        return failure;
    }
    std::memcpy(held_.end(), buffer_.data() + bodyOffset_, tail);
    held_.Commit(tail);
    restore();
    // From here the body's whole length is the Content-Range's, also for a body that had none.
    wholeLength_ = static_cast<std::int64_t>(range.complete);
    return ContinueBody(settings, framing, range.complete, firstOffset + held);
}

Fault HttpClient::ContinueBody(const TransferSettings& settings, const Framing& framing,
                               std::uint64_t complete, std::size_t from)
{
    bool whole = false;
    Fault fault;
    switch (framing.body) {
        case BodyFraming::Length:
            fault = ReceiveLengthBody(settings, complete, BodyUse::Keep, &whole);
            break;
        case BodyFraming::Chunked:
            // The chunks come after the body held: only what follows it is decoded.
            fault = ReceiveChunkedBody(settings, BodyUse::Keep, &whole, from);
            break;
        case BodyFraming::UntilClose:
            fault = ReceiveUntilClose(settings, BodyUse::Keep);
            break;
        case BodyFraming::None:
            break;
    }
    if (fault) {
        return fault;
    }
    if (buffer_.size() - bodyOffset_ != complete) {
        resumeRefusal_.Assign("the 206's body is not the rest of the body");
        return Failure::StatusRejected;
    }
    if (Failure failure = buffer_.ReserveMore(1, buffer_.size() + 1); failure != Failure::None) {
        return failure;
    }
    bodySize_ = static_cast<std::uint32_t>(buffer_.size() - bodyOffset_);
    *buffer_.end() = '\0';
    // The connection answered a range: it is not kept for another request.
    reusable_ = false;
    transport_->Close();
    if (trace_ != nullptr) {
        TraceBodySummary(BodyUse::Keep);
    }
    return Failure::None;
}

}  // namespace bgfetch::http

// The whole client over a scripted transport. The input decides the bytes, how they are split
// into receives, the statuses that end them, the settings, and when progress stops or wakes the
// request. Either the bytes are free, or they form a valid response (after an interim response
// and a redirect, perhaps) whose body must come out whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "http/client.h"
#include "http/header_block.h"
#include "scripted_transport.h"

using namespace bgfetch::http;
using bgfetch::Failure;
using bgfetch::test::IoStatus;
using bgfetch::test::ReconnectingTransport;
using bgfetch::test::ScriptedTransport;

namespace {

// The scripted transport, watched: what it delivered since the last request was sent.
class WatchedTransport final : public ReconnectingTransport {
public:
    explicit WatchedTransport(std::unique_ptr<ScriptedTransport> inner) : inner_(std::move(inner))
    {
    }

    bgfetch::Fault Open(const bgfetch::Endpoint& peer, std::uint32_t timeoutMs) override
    {
        ++connects;
        return inner_->Open(peer, timeoutMs);
    }
    bgfetch::Fault Send(const char* data, std::size_t size, std::uint32_t timeoutMs) override
    {
        FUZZ_CHECK(inner_->IsOpen());
        bgfetch::Fault fault = inner_->Send(data, size, timeoutMs);
        if (!fault) {
            ++sends;
            sinceSend.clear();
            lastSent.assign(data, size);
        }
        return fault;
    }
    bgfetch::Fault Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                           std::size_t* received) override
    {
        FUZZ_CHECK(inner_->IsOpen() && capacity > 0);
        bgfetch::Fault fault = inner_->Receive(buffer, capacity, timeoutMs, received);
        FUZZ_CHECK(*received <= capacity);
        lastReceived = !fault ? *received : 0;
        if (!fault) {
            sinceSend.append(buffer, *received);
            delivered += *received;
        }
        return fault;
    }
    void Close() override { inner_->Close(); }
    bool IsOpen() const override { return inner_->IsOpen(); }
    void Wake() override { inner_->Wake(); }

    int connects = 0;
    int sends = 0;
    std::string lastSent;
    std::string sinceSend;  // the bytes of the current exchange
    std::size_t lastReceived = 0;
    std::size_t delivered = 0;

private:
    std::unique_ptr<ScriptedTransport> inner_;
};

struct Watch {
    HttpClient* client = nullptr;
    WatchedTransport* transport = nullptr;
    int calls = 0;
    int stopAt = -1;  // the call that returns false
    int wakeAt = -1;  // the call that wakes the transport and goes on
    bool stopped = false;
    bool woken = false;
    int sendsSeen = 0;
    std::uint32_t lastCount = 0;
    std::vector<std::uint64_t> trace;  // the count and the receive's size of every call
};

// Whether the exchange so far began with an interim (1xx) response, after which the count
// starts again with the bytes that followed it.
bool HadInterimResponse(std::string_view exchange)
{
    std::size_t emptyLines = 0;
    exchange.remove_prefix(SkipEmptyLines(exchange.data(), exchange.size(), &emptyLines));
    std::size_t end = FindHeaderBlockEnd(exchange.data(), exchange.size(), 0);
    ResponseHead head;
    return end != 0 && ParseHeaderBlock(exchange.substr(0, end), &head) == Failure::None &&
           head.statusCode >= 100 && head.statusCode <= 199 && head.statusCode != 101;
}

bool CheckProgress(std::int32_t announced, std::uint32_t count, std::uint32_t received,
                   void* context)
{
    auto* watch = static_cast<Watch*>(context);
    WatchedTransport& transport = *watch->transport;
    FUZZ_CHECK(!watch->stopped);  // nothing is received once progress said stop
    FUZZ_CHECK(transport.sends > 0);
    // The numbers a call is told are the client's own.
    FUZZ_CHECK(count == watch->client->ReceivedCount());
    FUZZ_CHECK(announced == watch->client->AnnouncedLength());
    // The receive being reported is not counted yet, and no count goes beyond what arrived.
    FUZZ_CHECK(received == transport.lastReceived);
    FUZZ_CHECK(std::uint64_t{count} + received <= transport.sinceSend.size());
    if (transport.sends != watch->sendsSeen) {
        // The first call of a response: nothing counted, no headers yet.
        watch->sendsSeen = transport.sends;
        std::string value;
        FUZZ_CHECK(count == 0);
        FUZZ_CHECK(!watch->client->FindHeader("Content-Length", &value));
        FUZZ_CHECK(!watch->client->FindHeader("Location", &value));
    } else if (count < watch->lastCount) {
        FUZZ_CHECK(HadInterimResponse(transport.sinceSend));
    }
    watch->lastCount = count;
    watch->trace.push_back(std::uint64_t{count} << 32 | received);
    const int call = watch->calls++;
    if (call == watch->wakeAt) {
        watch->woken = true;
        watch->client->Stop();
    }
    if (call == watch->stopAt) {
        watch->stopped = true;
        return false;
    }
    return true;
}

// What the transport will do, kept so the same run can be played again.
struct Script {
    std::vector<IoStatus> connects;
    std::vector<IoStatus> sends;
    std::vector<std::pair<IoStatus, std::string>> receives;

    void Deliver(std::string bytes) { receives.emplace_back(IoStatus::Ok, std::move(bytes)); }
    void Then(IoStatus status) { receives.emplace_back(status, std::string()); }
    std::unique_ptr<ScriptedTransport> Play() const
    {
        auto transport = std::make_unique<ScriptedTransport>();
        for (IoStatus status : connects) transport->ConnectResult(status);
        for (IoStatus status : sends) transport->SendResult(status);
        for (const auto& step : receives) {
            if (step.first == IoStatus::Ok) {
                transport->Deliver(step.second);
            } else {
                transport->Then(step.first);
            }
        }
        return transport;
    }
};

// Splits `bytes` into receives of sizes the provider picks.
void DeliverInPieces(FuzzedDataProvider& provider, Script* script, const std::string& bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t size = provider.ConsumeIntegralInRange<std::size_t>(1, bytes.size() - at);
        script->Deliver(bytes.substr(at, size));
        at += size;
    }
}

std::string Hex(std::size_t value)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// A whole response with status 200 and the body in the framing the provider picks; `*closes` is
// set when the body ends with the connection.
std::string ValidResponse(FuzzedDataProvider& provider, const std::string& body, bool* closes)
{
    std::string head = provider.ConsumeBool() ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
    head += "Server: fuzz\r\n";
    std::string out;
    switch (provider.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            *closes = false;
            return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        case 1: {
            *closes = false;
            out = head + "Transfer-Encoding: chunked\r\n\r\n";
            for (std::size_t at = 0; at < body.size();) {
                std::size_t size =
                    provider.ConsumeIntegralInRange<std::size_t>(1, body.size() - at);
                out += Hex(size) + "\r\n" + body.substr(at, size) + "\r\n";
                at += size;
            }
            return out + "0\r\n\r\n";
        }
        default:
            *closes = true;
            return head + "\r\n" + body;
    }
}

struct Outcome {
    bool ok = false;
    Failure failure = Failure::None;
    std::int32_t status = -1;
    std::string body;
    std::vector<std::uint64_t> trace;
    bool operator==(const Outcome& o) const
    {
        return ok == o.ok && failure == o.failure && status == o.status && body == o.body &&
               trace == o.trace;
    }
};

// One request on `client`, with every check of what came of it.
Outcome Perform(HttpClient& client, WatchedTransport* transport, Watch& watch,
                TransferSettings settings)
{
    watch.sendsSeen = transport->sends;
    watch.lastCount = 0;
    settings.progress = CheckProgress;
    settings.progressContext = &watch;
    Outcome outcome;
    outcome.ok = client.PerformRequest("http://fuzz.test/dir/file?q#f", settings);
    outcome.failure = client.LastFailure();
    outcome.status = client.StatusCode();
    outcome.trace = watch.trace;
    FUZZ_CHECK(outcome.ok == (outcome.failure == Failure::None));
    if (watch.stopped) {
        FUZZ_CHECK(!outcome.ok && outcome.failure == Failure::Stopped);
    }
    if (!outcome.ok) {
        FUZZ_CHECK(!transport->IsOpen());  // a failed request closes its connection
        return outcome;
    }
    // No body beyond what arrived for the last request, and every byte of it readable.
    const std::uint32_t bodySize = client.ResponseBodySize();
    FUZZ_CHECK(bodySize <= transport->sinceSend.size());
    outcome.body.assign(client.ResponseBody(), bodySize);
    if (!KeepsBody(settings, outcome.status)) FUZZ_CHECK(bodySize == 0);
    FUZZ_CHECK(client.ResponseBody()[bodySize] == '\0');  // handed over as a C string too
    const std::int32_t status = outcome.status;
    if ((settings.flags & kCheckStatus) != 0) {
        std::string location;
        const bool accepted = (status >= 200 && status <= 206) || status == 304 || status == 305;
        const bool redirectNowhere =
            (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
            (settings.flags & kFollowRedirect) != 0 && !client.FindHeader("Location", &location);
        FUZZ_CHECK(accepted || redirectNowhere);
    }
    return outcome;
}

// Plays the script to a new client, and in `twice` a second request on the same client, over
// the connection the first may have left open.
std::vector<Outcome> Run(const Script& script, const TransferSettings& settings, int stopAt,
                         int wakeAt, bool twice)
{
    auto watched = std::make_unique<WatchedTransport>(script.Play());
    WatchedTransport* transport = watched.get();
    HttpClient client(std::move(watched));
    Watch watch;
    watch.client = &client;
    watch.transport = transport;
    watch.stopAt = stopAt;
    watch.wakeAt = wakeAt;
    std::vector<Outcome> outcomes;
    outcomes.push_back(Perform(client, transport, watch, settings));
    if (outcomes[0].ok) {
        FUZZ_CHECK(transport->sends >= 1 && transport->sends <= kMaxRedirects + 1);
    }
    if (twice && !watch.stopped && !watch.woken) {
        const int connects = transport->connects;
        const bool open = transport->IsOpen();
        outcomes.push_back(Perform(client, transport, watch, settings));
        // Only a connection left open is used again.
        if (!open) FUZZ_CHECK(transport->connects > connects || !outcomes[1].ok);
    }
    return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const bool valid = provider.ConsumeBool();

    TransferSettings settings;
    static const std::uint32_t kFlags[] = {11, 11, 11, 3, 2, 0};
    settings.flags = provider.PickValueInArray(kFlags);
    static const std::uint32_t kBlocks[] = {4096, 0, 1, 7, 100};
    settings.receiveBlockSize = provider.PickValueInArray(kBlocks);
    settings.timeoutMs = 1;
    // As the library asks: only a 200 keeps its body; every other one is received and dropped.
    settings.keptBodyStatus = provider.ConsumeBool() ? 200 : 0;
    const int stopAt = provider.ConsumeBool() ? provider.ConsumeIntegralInRange<int>(0, 64) : -1;
    const int wakeAt = provider.ConsumeBool() ? provider.ConsumeIntegralInRange<int>(0, 64) : -1;

    Script script;
    std::string body;
    bool closes = false;
    if (valid) {
        settings.flags = 11;
        if (provider.ConsumeBool()) {
            DeliverInPieces(provider, &script, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        if (provider.ConsumeBool()) {
            DeliverInPieces(
                provider, &script,
                "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 3\r\n\r\nabc");
        }
        body = provider.ConsumeRandomLengthString(20000);
        DeliverInPieces(provider, &script, ValidResponse(provider, body, &closes));
        if (closes) script.Then(IoStatus::Closed);
    } else {
        if (provider.ConsumeBool()) {
            static const IoStatus kConnect[] = {IoStatus::NotResolved, IoStatus::Failed,
                                                IoStatus::TimedOut, IoStatus::Woken};
            script.connects.push_back(provider.PickValueInArray(kConnect));
        }
        if (provider.ConsumeBool()) script.sends.push_back(IoStatus::Failed);
        static const IoStatus kEnds[] = {IoStatus::Closed, IoStatus::TimedOut, IoStatus::Failed,
                                         IoStatus::Woken};
        while (provider.remaining_bytes() > 0) {
            if (provider.ConsumeIntegralInRange<int>(0, 15) == 0) {
                script.Then(provider.PickValueInArray(kEnds));
            } else {
                script.Deliver(provider.ConsumeRandomLengthString(4096));
            }
        }
    }

    const std::vector<Outcome> outcomes = Run(script, settings, stopAt, wakeAt, !valid);
    // The same bytes, split the same way, give the same result: nothing depends on state left
    // over or uninitialised.
    FUZZ_CHECK(Run(script, settings, stopAt, wakeAt, !valid) == outcomes);
    const Outcome& first = outcomes[0];
    if (valid && first.ok) {
        // A whole valid response, even when the wake came after its last receive.
        FUZZ_CHECK(first.status == 200);
        FUZZ_CHECK(first.body == body);
    }
    if (valid && stopAt < 0 && wakeAt < 0) {
        FUZZ_CHECK(first.ok);
    }
    return 0;
}

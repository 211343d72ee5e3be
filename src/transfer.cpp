#include "transfer.h"

#include "process_settings.h"

namespace bgfetch {

http::TransferSettings MakeTransferSettings(TransferContext* context)
{
    // The defaults of TransferSettings are the library's; only what differs from them is set.
    http::TransferSettings settings;
    settings.flags = http::kFollowRedirect | http::kCheckStatus | http::kSendBodyInBlocks;
    settings.progressContext = context;
    settings.progress = ProgressHook;
    settings.keptBodyStatus = 200;  // only a 200 body is delivered; no other is held
    settings.resumeAttempts = ResumeAttempts();
    return settings;
}

bool ProgressHook(std::int32_t announcedLength, std::uint32_t receivedSoFar, std::uint32_t received,
                  void* context)
{
    const auto* transfer = static_cast<const TransferContext*>(context);
    if (trace::progressOn.load(std::memory_order_relaxed)) {
        trace::Printf(transfer->trace->handle(), transfer->trace->request(),
                      "progress %d, %u (a receive of %u)", static_cast<int>(announcedLength),
                      static_cast<unsigned>(receivedSoFar), static_cast<unsigned>(received));
    }
    transfer->listener->OnProgress(announcedLength, receivedSoFar);
    return !transfer->state->StopAsked();
}

Outcome PerformTransfer(http::HttpClient& client, const http::TransferSettings& settings,
                        const char* url, const TransferContext& context)
{
    const bool performed = client.PerformRequest(url, settings);
    // Each request has a client of its own, so a connection it still holds (the pool, when
    // connections are kept, has taken any it could) would only wait for the handle's close;
    // closed now, the server ends it while it is still awake.
    client.CloseConnection();
    Outcome outcome;
    outcome.status = client.StatusCode() < 0 ? 0 : client.StatusCode();
    outcome.body = client.CountBody();
    if (!performed) {
        outcome.failure = client.LastFailure();
    } else if (!context.state->StopAsked() &&
               http::JudgeStatus(settings, client.StatusCode(), false).Delivers()) {
        // Delivered by the status rule by which the client kept the body. A request that
        // succeeded ended on a response that was not followed, so whether it had a Location
        // matters no more.
        outcome.failure = Failure::None;
    } else {
        outcome.failure = Failure::StatusRejected;
    }
    return outcome;
}

void DeliverBody(http::HttpClient& client, const TransferContext& context)
{
    if (trace::On()) {
        trace::Printf(context.trace->handle(), context.trace->request(), "delivered %u bytes",
                      static_cast<unsigned>(client.ResponseBodySize()));
    }
    // Lent straight from the client's buffer, with the 0 byte after it that lets text be read as
    // a C string: the host cannot tell it from a copy, and a second block of the body's size may
    // not be found in a 32-bit host.
    context.listener->OnComplete(client.ResponseBody(), client.ResponseBodySize());
}

}  // namespace bgfetch

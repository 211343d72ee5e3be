// One request's transfer on its worker thread: the settings every request of the library uses,
// the progress function that hands the client's numbers to the listener, and the request itself,
// which answers what became of it. Nothing here knows the handle: what a transfer reports to and
// asks of it is its TransferContext.
#pragma once

#include <cstdint>

#include "base/failure.h"
#include "bgfetch.h"
#include "handle_state.h"
#include "http/client.h"
#include "http/transfer_settings.h"
#include "trace.h"

namespace bgfetch {

// What became of a transfer, as HttpGetOutcome reports it. Its words are the client's, made only
// when someone asks (http::HttpClient::Describe).
struct Outcome {
    Failure failure = Failure::NotEnded;  // None: the body is delivered
    std::int32_t status = 0;              // of the final response; 0 when none came
    http::BodyCount body;                 // of the final response, as HttpGetBodyCount reports it
};

// Who a transfer reports to: the listener of its request, the handle's state, which says whether
// a stop was asked, and the request's trace lines.
struct TransferContext {
    HttpListener* listener = nullptr;
    const HandleState* state = nullptr;
    trace::RequestTrace* trace = nullptr;
};

// The settings every request of the library uses: TransferSettings' defaults, with redirects
// followed and the status checked, ProgressHook with `context`, and only a 200 response's body
// kept.
http::TransferSettings MakeTransferSettings(TransferContext* context);

// Hands the client's numbers to the context's listener (and `received`, the receive's size, to
// the trace); false once a stop was asked.
bool ProgressHook(std::int32_t announcedLength, std::uint32_t receivedSoFar, std::uint32_t received,
                  void* context);

// Performs the request with `client`: Failure::None when a 200 body is there to be delivered and
// no stop was asked; Failure::StatusRejected for a whole response of another status; otherwise
// the client's failure; with the count of the final response's body. The connection is closed
// before it returns.
Outcome PerformTransfer(http::HttpClient& client, const http::TransferSettings& settings,
                        const char* url, const TransferContext& context);

// Lends the delivered body to the listener's OnComplete.
void DeliverBody(http::HttpClient& client, const TransferContext& context);

}  // namespace bgfetch

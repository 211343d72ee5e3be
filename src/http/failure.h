// The one table of failures (failure.cpp): each Failure's name, its outcome class (the
// BGFETCH_FAILURE_* that HttpGetOutcome reports) and its words; every other place looks them up
// there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/failure.h"

namespace bgfetch::http {

// The failure's name as written in the enumeration ("TimedOut"), for tests and diagnosis.
const char* FailureName(Failure failure);
// The outcome class of the failure: one of include/bgfetch.h's BGFETCH_FAILURE_* values.
std::int32_t FailureClass(Failure failure);
// The failure's words as the table has them, parts unfilled: the whole text of a failure whose
// words name no part ("no transfer has ended").
const char* FailureWords(Failure failure);

// What the words of a request's end are made of, as the client knows it then.
struct OutcomeFacts {
    std::int32_t status = -1;       // of the final response; -1 while no status line was read
    std::string_view reason;        // that response's reason phrase
    std::string_view host;          // the host being connected to
    bool hostIsAddress = false;     // that host is an IP address
    std::string_view address;       // the peer's address; empty when none was reached
    std::string_view systemReason;  // the system's words for the error it reported, or empty
    std::string_view location;      // the start of a Location that was refused, its user
                                    // information hidden
    std::string_view proxy;         // the proxy in use ("127.0.0.1:3128"), or empty
    std::string_view proxySource;   // where the proxy setting came from ("https_proxy")
    std::string_view proxyScheme;   // the scheme of a refused proxy URL ("socks5")
    bool connecting = false;        // the failure came while the connection was being made
    bool otherScheme = false;       // the refused Location names a scheme the client does not speak
    std::uint32_t seconds = 0;      // the bound of each network wait
    std::uint32_t headerLimitKiB = 0;
    std::uint32_t responseLimit = 0;
    std::uint32_t interimLimit = 0;
    std::uint32_t redirects = 0;  // redirects the request met, the one refused included
};

// The words of a request that ended with `failure` (None: it succeeded), in a few English words a
// user can act on: "name not resolved (host)", "404 Not Found", "no data for 10 s". Written to
// `out` as snprintf writes: cut short to `size` bytes, 0 byte included, though never within an
// escape: the control bytes of the facts (a reason phrase, a Location) are written as
// base/shown_text.h shows them ("404 \x1b[2JNot Found").
void DescribeFailure(Failure failure, const OutcomeFacts& facts, char* out, std::size_t size);

}  // namespace bgfetch::http

/*
 * Works out from a parsed response head, with no I/O, where the body ends, whether the connection
 * can serve another request and how long the server will hold it idle. ChooseFraming looks at the
 * status first, then the transfer codings, then the content length; KeepsConnection takes the kind
 * of framing that results. Repeated header lines are gathered through VisitHeader, whose visitors
 * keep their running answer in captured locals and return false to end the visit early. Nothing is
 * stored between calls.
 */
#include "http/framing.h"

#include <algorithm>
#include <string_view>

#include "base/ascii.h"
#include "base/numbers.h"
#include "http/content_length.h"

namespace bgfetch::http {
namespace {

// RFC 9110 8.6: repeated Content-Length lines, or a list in one, count only when they agree.
bool ReadContentLength(const ResponseHead& head, std::uint64_t* length)
{
    bool valid = true;
    bool first = true;
    VisitHeader(head.headers, "Content-Length", [&](std::string_view value) {
        std::uint64_t next = 0;
        // The first value has nothing to agree with, so `first` lets it through; after that 5 and
        // 5 pass, while 5 and 6 end the visit with false. `*length` is overwritten either way and
        // means nothing after a failure.
        valid = ParseContentLength(value, UINT64_MAX, &next) && (first || next == *length);
        *length = next;
        first = false;
        return valid;
    });
    return valid;
}

enum class Codings { Absent, Identity, Chunked, Unsupported };

// RFC 9112 6.1: Transfer-Encoding is a list of codings, which may be split over several lines.
Codings TransferCodings(const ResponseHead& head)
{
    Codings found = Codings::Absent;
    bool unsupported = false;
    // `found` lives outside the visitor, so codings on separate lines add up as if they stood in
    // one list.
    VisitHeader(head.headers, "Transfer-Encoding", [&](std::string_view list) {
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            const std::string_view coding = ascii::TrimBlanks(list.substr(0, comma));
            list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
            // Empty items, as in "chunked,,", are passed over; a header of nothing else stays
            // Absent.
            if (coding.empty()) continue;
            if (ascii::EqualsIgnoreCase(coding, "chunked")) {
                found = Codings::Chunked;
            } else if (ascii::EqualsIgnoreCase(coding, "identity")) {
                // Identity never replaces Chunked, so "chunked, identity" and "identity, chunked"
                // both end as Chunked.
                if (found == Codings::Absent) found = Codings::Identity;
            } else {
                // One unknown coding decides the whole answer: "gzip, chunked" is Unsupported,
                // whatever `found` holds.
                unsupported = true;
                return false;
            }
        }
        return true;
    });
    return unsupported ? Codings::Unsupported : found;
}

}  // namespace

bool IsInterim(std::int32_t status)
{
    return status >= 100 && status <= 199 && status != 101;
}

Framing ChooseFraming(const ResponseHead& head, bool headRequest)
{
    Framing framing;
    const std::int32_t status = head.statusCode;
    // Comes before the headers are looked at, since an answer to HEAD may carry a Content-Length
    // with no body behind it. A status of -1 or 101 lands here too.
    if (headRequest || status < 200 || status == 204 || status == 304) {
        framing.body = BodyFraming::None;
        return framing;
    }
    switch (TransferCodings(head)) {
        case Codings::Unsupported:
            framing.failure = Failure::UnsupportedCoding;
            return framing;
        case Codings::Chunked:
            framing.body = BodyFraming::Chunked;
            return framing;
        case Codings::Absent:
        // Identity leaves the bytes as they are, so Content-Length still decides.
        case Codings::Identity:
            break;
    }
    if (HasHeader(head.headers, "Content-Length")) {
        framing.body = BodyFraming::Length;
        if (!ReadContentLength(head, &framing.length)) {
            // ReadContentLength may have left the last value it tried here.
            framing.length = 0;
            framing.failure = Failure::BadContentLength;
        }
        return framing;
    }
    framing.body = BodyFraming::UntilClose;
    return framing;
}

bool KeepsConnection(const ResponseHead& head, BodyFraming body)
{
    if (body == BodyFraming::UntilClose || head.statusCode == 101) {
        return false;
    }
    if (HasHeader(head.headers, "Transfer-Encoding") && HasHeader(head.headers, "Content-Length")) {
        return false;
    }
    bool close = false;
    bool keepAlive = false;
    VisitHeader(head.headers, "Connection", [&](std::string_view value) {
        close = close || HasToken(value, "close");
        keepAlive = keepAlive || HasToken(value, "keep-alive");
        return true;
    });
    // "close" beats "keep-alive" when both are sent, on whatever line each stands.
    return !close && (!head.http10 || keepAlive);
}

std::uint32_t ServerIdleMs(const ResponseHead& head)
{
    // 4294967 seconds, so that the multiplication by 1000 below still fits 32 bits.
    constexpr std::uint64_t kMaxSeconds = UINT32_MAX / 1000;
    std::uint64_t seconds = 0;
    bool found = false;
    VisitHeader(head.headers, "Keep-Alive", [&](std::string_view list) {
        while (!list.empty() && !found) {
            const std::size_t comma = list.find(',');
            std::string_view item = ascii::TrimBlanks(list.substr(0, comma));
            list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
            const std::size_t equals = item.find('=');
            if (equals == std::string_view::npos ||
                !ascii::EqualsIgnoreCase(ascii::TrimBlanks(item.substr(0, equals)), "timeout")) {
                continue;
            }
            std::string_view value = ascii::TrimBlanks(item.substr(equals + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            found = !value.empty() && std::all_of(value.begin(), value.end(), ascii::IsDigit);
            // Beyond what is counted, as long as can be counted.
            if (found && !ParseDecimal(value, kMaxSeconds, &seconds)) seconds = kMaxSeconds;
        }
        // An unusable timeout does not end the search: "timeout=x, timeout=5" gives 5000.
        return !found;
    });
    if (!found) return 0;
    // 0 is kept for "nothing usable", so a stated timeout of 0 becomes 1.
    return seconds == 0 ? 1 : static_cast<std::uint32_t>(seconds * 1000);
}

}  // namespace bgfetch::http

#include "http/framing.h"

#include <string>
#include <string_view>

#include "http/ascii.h"
#include "http/content_length.h"

namespace bgfetch::http {
namespace {

bool Named(const Header& header, std::string_view name)
{
    return ascii::EqualsIgnoreCase(header.first, name);
}

bool HasHeader(const ResponseHead& head, std::string_view name)
{
    for (const Header& header : head.headers) {
        if (Named(header, name)) return true;
    }
    return false;
}

enum class Codings { Absent, Identity, Chunked, Unsupported };

// RFC 9112 6.1: Transfer-Encoding is a list of codings, which may be split over several lines.
Codings TransferCodings(const ResponseHead& head)
{
    Codings found = Codings::Absent;
    for (const Header& header : head.headers) {
        if (!Named(header, "Transfer-Encoding")) continue;
        std::string_view list = header.second;
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            const std::string_view coding = ascii::TrimBlanks(list.substr(0, comma));
            list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
            if (coding.empty()) continue;
            if (ascii::EqualsIgnoreCase(coding, "chunked")) {
                found = Codings::Chunked;
            } else if (ascii::EqualsIgnoreCase(coding, "identity")) {
                if (found == Codings::Absent) found = Codings::Identity;
            } else {
                return Codings::Unsupported;
            }
        }
    }
    return found;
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
        case Codings::Identity:
            break;
    }
    std::string value;
    if (FindHeaderValue(head.headers, "Content-Length", &value)) {
        framing.body = BodyFraming::Length;
        if (!ParseContentLength(value, UINT64_MAX, &framing.length)) {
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
    if (HasHeader(head, "Transfer-Encoding") && HasHeader(head, "Content-Length")) {
        return false;
    }
    std::string connection;
    const bool hasConnection = FindHeaderValue(head.headers, "Connection", &connection);
    if (hasConnection && HasToken(connection, "close")) {
        return false;
    }
    return !head.http10 || (hasConnection && HasToken(connection, "keep-alive"));
}

}  // namespace bgfetch::http

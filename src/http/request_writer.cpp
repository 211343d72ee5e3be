/*
 * Builds a request's header block in one exact reservation. WriteRequest runs the same list of
 * parts twice, first to add up the size and then, once the buffer has room, to copy the bytes.
 */
#include "http/request_writer.h"

#include <cstring>
#include <string_view>

namespace bgfetch::http {
namespace {

// The decimal digits of `value`, written at the end of `digits`; returns them.
std::string_view Decimal(std::uint32_t value, char (&digits)[10])
{
    // Filled from the back: 8080 lands in digits[6] to digits[9]. Ten places hold the largest
    // value, 4294967295, and the do loop gives 0 its one digit. The view points into the caller's
    // array, which must outlive it.
    std::size_t at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return std::string_view(digits + at, sizeof digits - at);
}

std::string_view Text(const char* text)
{
    return text != nullptr ? std::string_view(text) : std::string_view();
}

}  // namespace

Failure WriteRequest(const Url& url, const TransferSettings& settings, ByteBuffer* out,
                     bool absoluteForm)
{
    const std::string_view method = settings.method != nullptr ? settings.method : "GET";
    const std::string_view contentType = Text(settings.contentType);
    const std::string_view extraHeaders = Text(settings.extraHeaders);
    char lengthDigits[10];
    char portDigits[10];
    const std::string_view length = Decimal(settings.bodyLength, lengthDigits);
    const std::string_view port = Decimal(url.port, portDigits);
    const bool hasLength = settings.bodyLength > 0;
    const bool hasPort = url.port != url.scheme->defaultPort;

    // Two passes over the same parts: the first counts, the second writes.
    std::size_t size = 0;
    // Null selects the counting pass; both passes must take the same branches, or the size
    // reserved and committed would not fit the bytes written.
    char* at = nullptr;
    auto put = [&](std::string_view text) {
        if (at != nullptr) {
            // An empty view may hold a null pointer, which memcpy must not be given even for zero
            // bytes.
            if (!text.empty()) std::memcpy(at, text.data(), text.size());
            at += text.size();
        } else {
            size += text.size();
        }
    };
    auto parts = [&]() {
        put(method);
        put(" ");
        if (absoluteForm) {
            put(url.scheme->name);
            put("://");
            put(url.host);
            if (hasPort) {
                put(":");
                put(port);
            }
        }
        if (at != nullptr) {
            at = WriteRequestTarget(url, at);
        } else {
            size += RequestTargetSize(url);
        }
        put(" HTTP/1.1\r\n");
        if (hasLength) {
            put("Content-Length: ");
            put(length);
            put("\r\n");
        }
        if (!contentType.empty()) {
            put("Content-Type: ");
            put(contentType);
            put("\r\n");
        }
        // Copied unchanged with nothing added, so a value that is not empty must end in CR LF, or
        // Host would join its last line.
        put(extraHeaders);
        put("Host: ");
        put(url.host);
        if (hasPort) {
            put(":");
            put(port);
        }
        put("\r\nUser-Agent: bgfetch/1.0\r\n\r\n");
    };
    parts();
    out->Clear();
    if (Failure failure = out->ReserveMore(size); failure != Failure::None) {
        return Failure::OutOfMemory;
    }
    // Set only after the reservation, this switches put from counting to copying.
    at = out->end();
    parts();
    out->Commit(size);
    return Failure::None;
}

}  // namespace bgfetch::http

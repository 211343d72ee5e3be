/*
 * Builds a request's header block in one exactly sized reservation. The same list of parts runs
 * twice: first with no write position, adding up sizes, then with one, copying bytes into the
 * reserved room. Both runs must yield the same bytes, so whatever decides a part is fixed before
 * the first.
 */
#include "http/request_writer.h"

#include <cstring>
#include <string_view>

#include "base/numbers.h"

namespace bgfetch::http {
namespace {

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
    // The digits live in these two named objects because the views below are used through both
    // passes; a view of a temporary would dangle.
    const Decimal lengthDigits(settings.bodyLength);
    const Decimal portDigits(url.port);
    const std::string_view length = lengthDigits;
    const std::string_view port = portDigits;
    const bool hasLength = settings.bodyLength > 0;
    const bool hasPort = url.port != url.scheme->defaultPort;

    // Two passes over the same parts: the first counts, the second writes.
    std::size_t size = 0;
    char* at = nullptr;
    auto put = [&](std::string_view text) {
        if (at != nullptr) {
            // An unset content type or header text is a view with a null pointer, which memcpy
            // must not be given even for 0 bytes.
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
            // The target has its own pair of functions, so RequestTargetSize must count exactly
            // what WriteRequestTarget writes, or the committed size would be wrong.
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
        // Copied as it stands: its last line must end in CR LF, or "Host: " would run on in that
        // line.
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
    // Taken only after ReserveMore, which may move the buffer. Being no longer null, it also
    // switches put from counting to writing.
    at = out->end();
    parts();
    out->Commit(size);
    return Failure::None;
}

}  // namespace bgfetch::http

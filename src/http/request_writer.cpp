#include "http/request_writer.h"

#include "http/transfer_settings.h"

namespace bgfetch::http {

std::string WriteRequest(const Url& url, const TransferSettings& settings)
{
    std::string request;
    request.reserve(128 + url.host.size() + url.path.size() + url.rest.size());
    request.append(settings.method != nullptr ? settings.method : "GET");
    request.push_back(' ');
    request.append(RequestTarget(url));
    request.append(" HTTP/1.1\r\n");
    if (settings.bodyLength > 0) {
        request.append("Content-Length: ")
            .append(std::to_string(settings.bodyLength))
            .append("\r\n");
    }
    if (settings.contentType != nullptr && *settings.contentType != '\0') {
        request.append("Content-Type: ").append(settings.contentType).append("\r\n");
    }
    if (settings.extraHeaders != nullptr) {
        request.append(settings.extraHeaders);
    }
    request.append("Host: ").append(url.host);
    if (url.port != 80) {
        request.push_back(':');
        request.append(std::to_string(url.port));
    }
    request.append("\r\nUser-Agent: bgfetch/1.0\r\n\r\n");
    return request;
}

}  // namespace bgfetch::http

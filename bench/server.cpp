// Loopback HTTP/1.1 server for the benchmarks. Listens on 127.0.0.1 (another IPv4 address with
// --address, port 0 unless --port), prints the port as its first line, and exits by itself after
// --requests N answered requests (once their connections have ended) or after --seconds S,
// whichever comes first, or on SIGTERM; as it exits it prints "connections=C requests=R body=B",
// the connections it accepted, the requests it answered and the body bytes it handed to the
// kernel in all.
//
// Paths:
//   /bytes/N?framing=length|chunked|close   N pattern bytes (see common.h); chunked in chunks of
//                                            --chunk bytes (64 KiB), close: ended by closing
//   /stall/header|length|chunked|close      part of a response, then nothing until the client
//                                            hangs up: the stalled states of a stopped transfer
//   /redirect/N/PATH                         N redirects (302, kept alive) ending at /PATH
//   /file/N                                  N pattern bytes as a file: Content-Length, a strong
//                                            ETag, Last-Modified and Accept-Ranges; a Range of
//                                            bytes=A- or A-B gets a 206 unless an If-Range names
//                                            another validator (then the whole body, 200)
//
// --reset-after N: the first /file/ response is cut once, after N body bytes have been sent and
// acknowledged, with a reset (SO_LINGER 0, then close). --report-after N: once N body bytes of
// the first /file/ response have been acknowledged, the line "reached=N" is printed (bench/run
// starts an outage of the link from it).
//
// A pool of blocking threads serves the connections, one connection per thread at a time; the
// pool grows whenever its last idle thread takes a connection, so 256 concurrent downloads get
// 256 threads and a run of small requests reuses the same few. Bodies go out with large send()s
// from one pre-filled buffer, so the server stays far ahead of any client.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace {

constexpr std::size_t kSendBlock = std::size_t{1} << 20;
constexpr std::size_t kMaxRequestHead = 16384;
constexpr std::uint64_t kStallAnnounced = std::uint64_t{1} << 30;
constexpr std::size_t kStallBody = 65536;

std::vector<char> gPattern;  // kSendBlock + kPatternPeriod bytes: any offset's block starts inside
std::size_t gChunkSize = 65536;
int gListener = -1;

std::atomic<int> gIdle{0};
std::atomic<int> gActive{0};
std::atomic<std::uint64_t> gServed{0};
std::atomic<std::uint64_t> gAccepted{0};
std::atomic<std::uint64_t> gBodySent{0};
std::atomic<bool> gFileServed{false};  // the first /file/ response has begun
std::uint64_t gResetAfter = 0;          // --reset-after
std::uint64_t gReportAfter = 0;         // --report-after
volatile std::sig_atomic_t gTerminated = 0;
bool gCounting = false;  // --requests given: the main thread waits for the count
std::mutex gMutex;
std::condition_variable gChanged;

// Wakes the main thread only when it counts requests: with a time bound alone it just sleeps, so
// it costs the clients nothing.
void NoteChange()
{
    if (gCounting) {
        std::lock_guard<std::mutex> lock(gMutex);
        gChanged.notify_all();
    }
}

const char* PatternFrom(std::uint64_t offset)
{
    return gPattern.data() + offset % bench::kPatternPeriod;
}

bool SendVector(int fd, iovec* iov, int count)
{
    while (count > 0) {
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        auto left = static_cast<std::size_t>(sent);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

bool SendText(int fd, const std::string& text)
{
    iovec iov{const_cast<char*>(text.data()), text.size()};
    return SendVector(fd, &iov, 1);
}

// Bytes sent on `fd` that its peer has acknowledged, as far as `sent` of them go.
std::uint64_t Acknowledged(int fd, std::uint64_t sent)
{
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) {
        return 0;
    }
    return sent - std::min<std::uint64_t>(sent, static_cast<std::uint64_t>(queued));
}

// Where a body is to stop and be reported: the first /file/ response's marks, none otherwise.
struct Marks {
    std::uint64_t resetAt = 0;   // body bytes after which the connection is reset; 0: never
    std::uint64_t reportAt = 0;  // body bytes whose acknowledgement is printed; 0: never
};

// The header block, then the body bytes [from, from + size) straight from the pattern.
bool SendPlainBody(int fd, const std::string& head, std::uint64_t size, std::uint64_t from = 0,
                   Marks marks = {})
{
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {nullptr, 0}};
    std::uint64_t offset = 0;
    std::uint64_t stopAt = marks.resetAt != 0 ? std::min(marks.resetAt, size) : size;
    int count = 1;
    for (;;) {
        std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(stopAt - offset, kSendBlock));
        iov[count] = {const_cast<char*>(PatternFrom(from + offset)), piece};
        if (!SendVector(fd, iov, count + 1)) {
            return false;
        }
        offset += piece;
        gBodySent.fetch_add(piece);
        count = 0;
        std::uint64_t sent = head.size() + offset;
        if (marks.reportAt != 0 && Acknowledged(fd, sent) >= head.size() + marks.reportAt) {
            std::printf("reached=%llu\n", static_cast<unsigned long long>(marks.reportAt));
            std::fflush(stdout);
            marks.reportAt = 0;
        }
        if (offset == size) {
            return true;
        }
        if (offset == stopAt) {
            // Cut once every byte sent has been acknowledged, so the peer holds exactly `stopAt`.
            for (int waited = 0; waited < 10000 && Acknowledged(fd, sent) < sent; ++waited) {
                usleep(1000);
            }
            linger hard{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            return false;
        }
    }
}

bool SendChunkedBody(int fd, const std::string& head, std::uint64_t size, std::uint64_t stopAt)
{
    // Up to kSendBlock of chunks per sendmsg: size line, data, CR LF for each.
    std::size_t perCall = std::max<std::size_t>(1, std::min<std::size_t>(kSendBlock / gChunkSize, 300));
    std::vector<iovec> iov;
    std::vector<std::string> lines;
    iov.reserve(perCall * 3 + 2);
    lines.reserve(perCall + 1);
    std::string terminator = "0\r\n\r\n";
    static char crlf[] = "\r\n";
    std::uint64_t offset = 0;
    bool first = true;
    for (;;) {
        iov.clear();
        lines.clear();
        if (first) {
            iov.push_back({const_cast<char*>(head.data()), head.size()});
            first = false;
        }
        std::uint64_t before = offset;
        for (std::size_t n = 0; n < perCall && offset < stopAt; ++n) {
            std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(stopAt - offset, gChunkSize));
            char line[32];
            std::snprintf(line, sizeof line, "%zx\r\n", piece);
            lines.emplace_back(line);
            iov.push_back({const_cast<char*>(lines.back().data()), lines.back().size()});
            iov.push_back({const_cast<char*>(PatternFrom(offset)), piece});
            iov.push_back({crlf, 2});
            offset += piece;
        }
        bool last = offset == size;
        if (last) {
            iov.push_back({const_cast<char*>(terminator.data()), terminator.size()});
        }
        if (!SendVector(fd, iov.data(), static_cast<int>(iov.size()))) {
            return false;
        }
        gBodySent.fetch_add(offset - before);
        if (last || offset == stopAt) {
            return true;
        }
    }
}

// Waits until the client hangs up (or the request ends some other way).
void WaitForHangUp(int fd)
{
    char scratch[4096];
    while (recv(fd, scratch, sizeof scratch, 0) > 0) {
    }
}

enum class Outcome { KeepAlive, Close };

// The value of header `name` (lower case) in `request` (the lines after the request line), its
// surrounding spaces trimmed; empty when absent.
std::string FindHeader(const std::string& request, const std::string& name)
{
    std::size_t at = 0;
    while (at < request.size()) {
        std::size_t end = request.find("\r\n", at);
        if (end == std::string::npos) {
            end = request.size();
        }
        std::size_t colon = request.find(':', at);
        if (colon < end && colon - at == name.size()) {
            std::string field = request.substr(at, colon - at);
            std::transform(field.begin(), field.end(), field.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (field == name) {
                std::size_t first = request.find_first_not_of(" \t", colon + 1);
                std::size_t last = request.find_last_not_of(" \t", end - 1);
                return first == std::string::npos || first > last || first >= end
                           ? std::string()
                           : request.substr(first, last - first + 1);
            }
        }
        at = end + 2;
    }
    return std::string();
}

// RFC 9110 14.2: "bytes=A-" or "bytes=A-B" as [first, last]; anything else (several ranges, a
// suffix range) is not read, and the server may then answer the whole body.
bool ParseRange(const std::string& value, std::uint64_t size, std::uint64_t& first,
                std::uint64_t& last)
{
    if (value.rfind("bytes=", 0) != 0 || value.find(',') != std::string::npos) {
        return false;
    }
    const char* text = value.c_str() + 6;
    if (*text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    first = std::strtoull(text, &end, 10);
    if (*end != '-') {
        return false;
    }
    last = size - 1;
    if (end[1] != 0) {
        char* after = nullptr;
        last = std::min<std::uint64_t>(std::strtoull(end + 1, &after, 10), size - 1);
        if (*after != 0) {
            return false;
        }
    }
    return true;
}

// /file/N: a body with the validators a resumed download needs (RFC 9110 8.8, 13.1.5, 14).
Outcome RespondFile(int fd, std::uint64_t size, const std::string& request)
{
    const std::string etag = "\"bench-" + std::to_string(size) + "\"";
    const std::string modified = "Thu, 01 Jan 2026 00:00:00 GMT";
    const std::string validators = "ETag: " + etag + "\r\nLast-Modified: " + modified +
                                   "\r\nAccept-Ranges: bytes\r\n";
    Marks marks;
    if (!gFileServed.exchange(true)) {
        marks.resetAt = gResetAfter;
        marks.reportAt = gReportAfter;
    }
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::string range = FindHeader(request, "range");
    std::string ifRange = FindHeader(request, "if-range");
    // If-Range: a strong ETag matches only itself; a date only the exact Last-Modified.
    bool current = ifRange.empty() || ifRange == etag || ifRange == modified;
    if (!range.empty() && current && size > 0 && ParseRange(range, size, first, last)) {
        if (first >= size || first > last) {
            SendText(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                             std::to_string(size) + "\r\nContent-Length: 0\r\n" + validators +
                             "\r\n");
            return Outcome::KeepAlive;
        }
        std::uint64_t length = last - first + 1;
        std::string partial = "HTTP/1.1 206 Partial Content\r\nContent-Length: " +
                              std::to_string(length) + "\r\nContent-Range: bytes " +
                              std::to_string(first) + "-" + std::to_string(last) + "/" +
                              std::to_string(size) + "\r\n" + validators + "\r\n";
        return SendPlainBody(fd, partial, length, first, marks) ? Outcome::KeepAlive
                                                                : Outcome::Close;
    }
    std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n" +
                        validators + "\r\n";
    return SendPlainBody(fd, whole, size, 0, marks) ? Outcome::KeepAlive : Outcome::Close;
}

Outcome Respond(int fd, const std::string& target, const std::string& request)
{
    std::string path = target;
    std::string query;
    std::size_t mark = target.find('?');
    if (mark != std::string::npos) {
        path = target.substr(0, mark);
        query = target.substr(mark + 1);
    }
    auto framingOf = [&query]() -> std::string {
        std::size_t at = query.find("framing=");
        if (at == std::string::npos) {
            return "length";
        }
        std::size_t end = query.find('&', at);
        return query.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
    };

    if (path.rfind("/bytes/", 0) == 0) {
        std::uint64_t size = std::strtoull(path.c_str() + 7, nullptr, 10);
        std::string framing = framingOf();
        if (framing == "length") {
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
            return SendPlainBody(fd, head, size) ? Outcome::KeepAlive : Outcome::Close;
        }
        if (framing == "chunked") {
            std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            return SendChunkedBody(fd, head, size, size) ? Outcome::KeepAlive : Outcome::Close;
        }
        if (framing == "close") {
            SendPlainBody(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", size);
            return Outcome::Close;
        }
    } else if (path.rfind("/file/", 0) == 0) {
        return RespondFile(fd, std::strtoull(path.c_str() + 6, nullptr, 10), request);
    } else if (path.rfind("/redirect/", 0) == 0) {
        char* rest = nullptr;
        unsigned long left = std::strtoul(path.c_str() + 10, &rest, 10);
        if (*rest == '/') {
            std::string next = left <= 1 ? std::string(rest)
                                         : "/redirect/" + std::to_string(left - 1) + rest;
            if (!query.empty()) {
                next += "?" + query;
            }
            return SendText(fd, "HTTP/1.1 302 Found\r\nLocation: " + next +
                                    "\r\nContent-Length: 0\r\n\r\n")
                       ? Outcome::KeepAlive
                       : Outcome::Close;
        }
    } else if (path.rfind("/stall/", 0) == 0) {
        std::string state = path.substr(7);
        bool sent = false;
        if (state == "header") {
            sent = SendText(fd, "HTTP/1.1 200 OK\r\nContent-");
        } else if (state == "length") {
            sent = SendPlainBody(fd,
                                 "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kStallAnnounced) +
                                     "\r\n\r\n",
                                 kStallBody);
        } else if (state == "chunked") {
            sent = SendChunkedBody(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                                   kStallAnnounced, kStallBody);
        } else if (state == "close") {
            sent = SendPlainBody(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", kStallBody);
        }
        if (sent) {
            WaitForHangUp(fd);
            return Outcome::Close;
        }
    }
    SendText(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return Outcome::Close;
}

void NoteServed()
{
    gServed.fetch_add(1);
    NoteChange();
}

void Serve(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string held;
    char scratch[8192];
    for (;;) {
        std::size_t end;
        while ((end = held.find("\r\n\r\n")) == std::string::npos) {
            if (held.size() > kMaxRequestHead) {
                return;
            }
            ssize_t got = recv(fd, scratch, sizeof scratch, 0);
            if (got <= 0) {
                return;
            }
            held.append(scratch, static_cast<std::size_t>(got));
        }
        std::size_t lineEnd = held.find("\r\n");
        std::string line = held.substr(0, lineEnd);
        std::string fields =
            lineEnd < end ? held.substr(lineEnd + 2, end - lineEnd) : std::string();
        held.erase(0, end + 4);
        std::size_t first = line.find(' ');
        std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second == std::string::npos || line.compare(0, first, "GET") != 0) {
            SendText(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            NoteServed();
            return;
        }
        Outcome outcome = Respond(fd, line.substr(first + 1, second - first - 1), fields);
        NoteServed();
        if (outcome == Outcome::Close) {
            return;
        }
    }
}

void SpawnAcceptor();

void AcceptLoop()
{
    for (;;) {
        int fd = accept4(gListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            std::perror("accept");
            std::_Exit(1);
        }
        gAccepted.fetch_add(1);
        if (gIdle.fetch_sub(1) == 1) {
            SpawnAcceptor();
        }
        gActive.fetch_add(1);
        Serve(fd);
        close(fd);
        gActive.fetch_sub(1);
        NoteChange();
        gIdle.fetch_add(1);
    }
}

void SpawnAcceptor()
{
    gIdle.fetch_add(1);
    std::thread(AcceptLoop).detach();
}

}  // namespace

int main(int argc, char** argv)
{
    bench::Options options(argc, argv);
    auto port = static_cast<std::uint16_t>(options.Number("port", 0));
    std::uint64_t requests = options.Number("requests", 0);
    double seconds = options.Real("seconds", 0);
    gChunkSize = std::max<std::uint64_t>(1, options.Number("chunk", 65536));
    gResetAfter = options.Number("reset-after", 0);
    gReportAfter = options.Number("report-after", 0);
    if (requests == 0 && seconds <= 0) {
        seconds = 600;  // never run unbounded
    }
    gCounting = requests > 0;

    gPattern.resize(kSendBlock + bench::kPatternPeriod);
    bench::FillPattern(gPattern.data(), gPattern.size(), 0);

    gListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (options.Has("address") &&
        inet_pton(AF_INET, options.Text("address", "").c_str(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "--address takes an IPv4 address\n");
        return 2;
    }
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (gListener < 0 || bind(gListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(gListener, 1024) != 0 ||
        getsockname(gListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("%u\n", ntohs(address.sin_port));
    std::fflush(stdout);

    // SIGTERM ends the run as its bounds do, counters printed (bench/run ends a server whose
    // requests it cannot count in advance so).
    struct sigaction ending{};
    ending.sa_handler = [](int) { gTerminated = 1; };
    ending.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &ending, nullptr);

    for (int i = 0; i < 4; ++i) {
        SpawnAcceptor();
    }
    double deadline = seconds > 0 ? bench::NowSeconds() + seconds : 0;
    std::unique_lock<std::mutex> lock(gMutex);
    for (;;) {
        if (requests > 0 && gServed.load() >= requests && gActive.load() == 0) {
            break;
        }
        if ((deadline > 0 && bench::NowSeconds() >= deadline) || gTerminated != 0) {
            break;
        }
        gChanged.wait_for(lock, std::chrono::milliseconds(gCounting ? 50 : 200));
    }
    std::printf("connections=%llu requests=%llu body=%llu\n",
                static_cast<unsigned long long>(gAccepted.load()),
                static_cast<unsigned long long>(gServed.load()),
                static_cast<unsigned long long>(gBodySent.load()));
    std::fflush(stdout);
    std::_Exit(0);  // the pool's threads sit in accept() or recv()
}

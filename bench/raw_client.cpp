// Raw-socket reference client: the library's work and nothing else. Each transfer runs on a thread
// of its own and resolves, connects, sends one GET, receives the header block 2048 bytes at a time
// and the body 4096 at a time with a progress call per receive (none while a chunked body
// arrives, as in the library), appends everything to one growing buffer (reserved whole from
// Content-Length), decodes chunks in place, and hands a fresh copy of length + 1 to the check.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace {

// Each constant is both the room reserved and the upper limit of one recv, so the two can't drift
// apart when a value is changed.
constexpr std::size_t kHeaderReceive = 2048;
constexpr std::size_t kBodyReceive = 4096;

using ProgressFunction = bool (*)(std::int32_t announced, std::uint32_t received, void* context);

std::atomic<std::uint64_t> gProgressCalls{0};

// `context` is the calling transfer's own counter, so no locking is needed.
bool CountProgress(std::int32_t /*announced*/, std::uint32_t /*received*/, void* context)
{
    ++*static_cast<std::uint64_t*>(context);
    return true;
}

// Read through a volatile pointer so every call stays a real call, as the library's hook is.
ProgressFunction volatile gProgress = CountProgress;

// Only `a` is lowered, so `b` must already be lower case: 'C' (67) becomes 'c' (99). Both must
// have n readable bytes.
bool EqualsNoCase(const char* a, const char* b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        if (x != b[i]) {
            return false;
        }
    }
    return true;
}

// The chunked coding, decoded in place (RFC 9112 7.1): enough for the benchmark server's bodies.
class Dechunker {
public:
    // Decodes data[from..size) down to data + *out (at most `from`), advancing *out.
    void Feed(char* data, std::size_t from, std::size_t size, std::size_t* out)
    {
        // All state lives in the members, so a receive may end anywhere, even inside a size line.
        // Output can't overtake input, because framing bytes are read but not written.
        std::size_t i = from;
        while (i < size && !done_) {
            switch (state_) {
            case State::Size: {
                char c = data[i++];
                int digit = c >= '0' && c <= '9'   ? c - '0'
                            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                   : -1;
                if (digit >= 0) {
                    // "400" builds 4, 64, 1024. The value starts from 0 for every chunk because
                    // State::Data has counted it down to 0.
                    remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
                } else if (c == '\n') {
                    // A size of zero marks the last chunk; only trailer lines and the closing
                    // empty line follow.
                    state_ = remaining_ == 0 ? State::Trailer : State::Data;
                } else {
                    state_ = State::Extension;  // CR, white space, or ";" and an extension
                }
                break;
            }
            case State::Extension:
                if (data[i++] == '\n') {
                    state_ = remaining_ == 0 ? State::Trailer : State::Data;
                }
                break;
            case State::Data: {
                // With 4096 bytes left in the chunk and 1500 received, this takes 1500 and stays
                // in Data with 2596 to go.
                std::size_t take = size - i < remaining_ ? size - i : static_cast<std::size_t>(remaining_);
                // Source and target may overlap, which memcpy doesn't allow.
                std::memmove(data + *out, data + i, take);
                *out += take;
                i += take;
                remaining_ -= take;
                if (remaining_ == 0) {
                    state_ = State::DataEnd;
                }
                break;
            }
            case State::DataEnd:
                // Skips the CRLF that follows the chunk's data.
                if (data[i++] == '\n') {
                    state_ = State::Size;
                }
                break;
            case State::Trailer: {
                char c = data[i++];
                if (c == '\n') {
                    // An LF right after the last one, CR ignored, ends the body. A trailer field
                    // has a nonzero length, so its LF only starts the next line.
                    done_ = lineLength_ == 0;
                    lineLength_ = 0;
                } else if (c != '\r') {
                    ++lineLength_;
                }
                break;
            }
            }
        }
    }
    bool done() const { return done_; }

private:
    enum class State { Size, Extension, Data, DataEnd, Trailer };
    State state_ = State::Size;
    // The size being read while in State::Size, then the data bytes still to come in this chunk.
    std::uint64_t remaining_ = 0;
    std::size_t lineLength_ = 0;
    bool done_ = false;
};

struct Response {
    // Stays -1 when no status line can be read, which Fetch rejects like any status other than
    // 200.
    int status = -1;
    bool chunked = false;
    // Tells a missing Content-Length from one of 0: the first means reading until the connection
    // closes, the second an empty body.
    bool hasLength = false;
    std::uint64_t length = 0;
};

// Status code and the two framing headers; the block ends with its blank line.
Response ParseHead(const char* data, std::size_t size)
{
    Response response;
    const char* end = data + size;
    const char* line = data;
    bool first = true;
    while (line < end) {
        const char* eol = static_cast<const char*>(std::memchr(line, '\n', end - line));
        if (eol == nullptr) {
            break;
        }
        std::size_t n = static_cast<std::size_t>(eol - line);
        // The CR is dropped if present, so lines ending in a bare LF work too.
        if (n > 0 && line[n - 1] == '\r') {
            --n;
        }
        if (first) {
            // In "HTTP/1.1 200 OK" the first space is at index 8, and atoi reads 200 from there.
            const char* space = static_cast<const char*>(std::memchr(line, ' ', n));
            if (space != nullptr) {
                response.status = std::atoi(space + 1);
            }
            first = false;
        } else if (n > 15 && EqualsNoCase(line, "content-length:", 15)) {
            response.hasLength = true;
            response.length = std::strtoull(line + 15, nullptr, 10);
        } else if (n > 18 && EqualsNoCase(line, "transfer-encoding:", 18)) {
            std::string value(line + 18, n - 18);
            response.chunked = value.find("chunked") != std::string::npos;
        }
        line = eol + 1;
    }
    return response;
}

// One transfer on a connection of its own. True only for status 200 and a complete body that
// passes CopyAndCheck.
bool Fetch(const bench::ClientOptions& options)
{
    ProgressFunction progress = gProgress;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string port = std::to_string(options.port);
    if (getaddrinfo("127.0.0.1", port.c_str(), &hints, &found) != 0) {
        return false;
    }
    int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    bool connected = fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    // Freed only after connect, since ai_addr points into this list.
    freeaddrinfo(found);
    if (!connected) {
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    // No "Connection: close" is sent, so the server may keep the connection open; the end of the
    // body has to come from its framing.
    std::string request = "GET " + options.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                          "\r\nUser-Agent: bench-raw\r\n\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE. A partial send
    // counts as failure.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return false;
    }

    std::uint64_t calls = 0;
    bench::GrowBuffer buffer;
    // Offset of the first body byte; 0 means the blank line hasn't been found yet.
    std::size_t headEnd = 0;
    std::size_t scanned = 0;
    while (headEnd == 0) {
        // Must come before buffer.end() is taken, as growing may move the block.
        if (!buffer.ReserveMore(kHeaderReceive)) {
            close(fd);
            return false;
        }
        ssize_t got = recv(fd, buffer.end(), kHeaderReceive, 0);
        // Called before Commit, so it reports the bytes held before this receive, and also when
        // the receive failed.
        progress(0, static_cast<std::uint32_t>(buffer.size()), &calls);
        if (got <= 0) {
            close(fd);
            return false;
        }
        buffer.Commit(static_cast<std::size_t>(got));
        // Goes back 3 bytes because the blank line may be split between receives. If the first
        // 2048 bytes end in CR LF CR, the search resumes at 2045 and headEnd becomes 2049.
        std::size_t from = scanned > 3 ? scanned - 3 : 0;
        for (std::size_t i = from; i + 4 <= buffer.size(); ++i) {
            if (std::memcmp(buffer.data() + i, "\r\n\r\n", 4) == 0) {
                headEnd = i + 4;
                break;
            }
        }
        scanned = buffer.size();
    }
    Response head = ParseHead(buffer.data(), headEnd);
    auto announced = static_cast<std::int32_t>(head.hasLength ? head.length : 0);

    bool good = head.status == 200;
    // Tested before Content-Length, as chunked coding takes precedence in HTTP when both are
    // present.
    if (good && head.chunked) {
        Dechunker decoder;
        // Body bytes that arrived with the header are decoded first. Input and output both start
        // at headEnd, so the header stays in place before the body.
        std::size_t decoded = headEnd;
        decoder.Feed(buffer.data(), headEnd, buffer.size(), &decoded);
        buffer.Truncate(decoded);
        while (!decoder.done()) {
            if (!buffer.ReserveMore(kBodyReceive)) {
                good = false;
                break;
            }
            ssize_t got = recv(fd, buffer.end(), kBodyReceive, 0);
            if (got <= 0) {
                good = false;
                break;
            }
            std::size_t before = buffer.size();
            buffer.Commit(static_cast<std::size_t>(got));
            // New output continues where the decoded body ends. With 10000 bytes held, a receive
            // of 4096 that opens with "1000" and CRLF adds 4090, and Truncate sets the size to
            // 14090.
            std::size_t out = before;
            decoder.Feed(buffer.data(), before, buffer.size(), &out);
            buffer.Truncate(out);
        }
    } else if (good && head.hasLength) {
        // The total includes the header block, as both share the buffer. Reserving it at once
        // means the loop below needs no room checks.
        std::size_t total = headEnd + static_cast<std::size_t>(head.length);
        good = buffer.Reserve(total);
        while (good && buffer.size() < total) {
            // Capped at what is missing, so a receive never writes past the reserved total.
            std::size_t want = total - buffer.size() < kBodyReceive ? total - buffer.size() : kBodyReceive;
            ssize_t got = recv(fd, buffer.end(), want, 0);
            progress(announced, static_cast<std::uint32_t>(buffer.size()), &calls);
            if (got <= 0) {
                good = false;
                break;
            }
            buffer.Commit(static_cast<std::size_t>(got));
        }
        // Cuts off bytes beyond the announced body that came along with the header; a short buffer
        // is left as it is.
        buffer.Truncate(total);
    } else if (good) {
        // Neither chunked nor a length: the body ends when the peer closes. An error ends it the
        // same way, so a body cut short shows only in the length check of CopyAndCheck.
        for (;;) {
            if (!buffer.ReserveMore(kBodyReceive)) {
                good = false;
                break;
            }
            ssize_t got = recv(fd, buffer.end(), kBodyReceive, 0);
            progress(announced, static_cast<std::uint32_t>(buffer.size()), &calls);
            if (got <= 0) {
                progress(announced, static_cast<std::uint32_t>(buffer.size()), &calls);
                break;
            }
            buffer.Commit(static_cast<std::size_t>(got));
        }
    }
    close(fd);
    // Added once per transfer, so parallel threads don't contend for the shared counter at each
    // receive.
    gProgressCalls.fetch_add(calls);
    return good && bench::CopyAndCheck(buffer.data() + headEnd, buffer.size() - headEnd, options.size);
}

}  // namespace

int main(int argc, char** argv)
{
    bench::ClientOptions options = bench::ClientOptions::From(bench::Options(argc, argv));
    std::atomic<std::uint64_t> failures{0};
    double start = bench::NowSeconds();
    for (std::uint64_t round = 0; round < options.count; ++round) {
        // Even a single transfer gets a new thread, so starting and joining it is part of the
        // measured time.
        std::vector<std::thread> threads;
        threads.reserve(options.parallel);
        for (std::uint64_t i = 0; i < options.parallel; ++i) {
            threads.emplace_back([&] {
                if (!Fetch(options)) {
                    failures.fetch_add(1);
                }
            });
        }
        // A round ends only when all its transfers have; the lambdas' references to locals stay
        // valid until then.
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    double seconds = bench::NowSeconds() - start;
    if (failures.load() != 0) {
        return bench::Bad("raw client: a transfer failed or delivered a wrong body");
    }
    std::uint64_t requests = options.count * options.parallel;
    // Bytes are body bytes only, headers not counted.
    bench::PrintReport(requests, requests * options.size, seconds);
    return 0;
}

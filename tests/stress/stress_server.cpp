/*
 * Plays scripted HTTP answers to loopback clients from a single background thread. Plan turns a
 * request's target into a queue of steps (send, pause, reset, close, wait for the next request),
 * and the loop in Run advances each connection's queue as far as it goes without blocking, then
 * polls. The constructor finishes the sockets and the wake pipe before it starts the thread; the
 * destructor writes to that pipe and joins before it closes them. One generator, used only on that
 * thread, makes the random choices, so they depend on the order in which requests arrive as well
 * as on the seed.
 */
#include "stress_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <random>
#include <vector>

namespace stress {
namespace {

using Clock = std::chrono::steady_clock;

struct Step {
    enum Kind { Send, Pause, Reset, Close, NextRequest } kind;
    std::string bytes;  // Send
    int ms = 0;         // Pause
};

struct Connection {
    // Becomes -1 once dropped; the entry stays in the list until the next remove_if, so dropping
    // is possible while iterating.
    int fd = -1;
    std::string in;
    std::deque<Step> plan;
    bool waitingForRequest = true;
    bool pausing = false;
    Clock::time_point resumeAt;
    // Bytes of the front Send step already handed to the kernel, since one send may take only part
    // of them. Goes back to 0 when the step is finished.
    std::size_t sentOfStep = 0;
};

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Splits `bytes` into sends of random sizes, a short pause now and then.
void AddInPieces(std::deque<Step>* plan, const std::string& bytes, Random& random)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        // At least 1, so the loop always advances and ends. An empty input adds no step at all.
        std::size_t size = std::min<std::size_t>(bytes.size() - at, 1 + random() % 65536);
        if (random() % 4 == 0) size = std::min<std::size_t>(size, 1 + random() % 64);
        plan->push_back({Step::Send, bytes.substr(at, size), 0});
        at += size;
        if (random() % 8 == 0) plan->push_back({Step::Pause, std::string(), static_cast<int>(random() % 4)});
    }
}

std::string Chunked(const std::string& body, Random& random)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t at = 0; at < body.size();) {
        std::size_t size = std::min<std::size_t>(body.size() - at, 1 + random() % 20000);
        std::string hex;
        // Builds the size in hex from the lowest digit up: 300 gives 'c', then '2', then '1',
        // hence "12c". The size is never 0 here, which matters because a zero-sized chunk would
        // end the body early.
        for (std::size_t v = size; v != 0; v >>= 4) hex.insert(hex.begin(), kHex[v & 15]);
        out += hex + (random() % 4 == 0 ? ";ext=1\r\n" : "\r\n");
        out.append(body, at, size);
        out += "\r\n";
        at += size;
    }
    return out + "0\r\n\r\n";
}

// The answer to one request line's target, as the target asks for it.
std::deque<Step> Plan(const std::string& target, std::uint16_t port, int maxStallMs, Random& random)
{
    std::deque<Step> plan;
    unsigned seed = 0;
    unsigned long size = 0;
    char framing = 0;
    char trouble = 0;
    // All four fields must convert: "/b/7/100/Ln" gives seed 7, size 100, framing 'L' and trouble
    // 'n'.
    if (std::sscanf(target.c_str(), "/b/%u/%lu/%c%c", &seed, &size, &framing, &trouble) != 4) {
        plan.push_back({Step::Send, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", 0});
        plan.push_back({Step::Close, std::string(), 0});
        return plan;
    }
    switch (trouble) {
    case kRedirect: {
        // Relative or absolute, answered on the same connection when it is kept.
        std::string location = "/b/" + std::to_string(seed) + "/" + std::to_string(size) + "/" +
                               framing + kNoTrouble;
        if (random() % 2 == 0) location = "http://127.0.0.1:" + std::to_string(port) + location;
        static const char* kStatuses[] = {"301 Moved Permanently", "302 Found", "303 See Other"};
        const bool close = random() % 3 == 0;
        AddInPieces(&plan,
                    std::string("HTTP/1.1 ") + kStatuses[random() % 3] + "\r\nLocation: " + location +
                        (close ? "\r\nConnection: close" : "") + "\r\nContent-Length: 5\r\n\r\nmoved",
                    random);
        // The step has to agree with the header sent above: after "Connection: close" the socket
        // is closed, otherwise it stays open for the client's next request.
        plan.push_back({close ? Step::Close : Step::NextRequest, std::string(), 0});
        return plan;
    }
    case kNotFound:
        AddInPieces(&plan, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", random);
        plan.push_back({Step::NextRequest, std::string(), 0});
        return plan;
    case kNoAnswer:
        plan.push_back({random() % 2 == 0 ? Step::Reset : Step::Close, std::string(), 0});
        return plan;
    default: break;
    }

    // StressBody guarantees only kMaxBodySize readable bytes, so a larger size would read past its
    // block.
    if (size > kMaxBodySize) size = kMaxBodySize;
    const std::string body(StressBody(seed), size);
    const std::string head = "HTTP/1.1 200 OK\r\nServer: stress\r\n";
    std::string message;
    if (framing == kContentLength) {
        message = head + "Content-Length: " + std::to_string(size) + "\r\n\r\n" + body;
    } else if (framing == kChunked) {
        message = head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(body, random);
    } else {
        // Neither a length nor chunks: the client learns the end of the body only from the closing
        // of the connection.
        message = (random() % 2 == 0 ? "HTTP/1.0 200 OK\r\n" : head) + "\r\n" + body;
    }
    // Where a stall or a break falls: anywhere, header block included, but short of the end.
    const std::size_t at = random() % message.size();
    switch (trouble) {
    case kStall:
    case kStallReset:
        AddInPieces(&plan, message.substr(0, at), random);
        // The + 1 makes maxStallMs itself possible and keeps the modulus above 0 when it is 0.
        plan.push_back({Step::Pause, std::string(), static_cast<int>(random() % (maxStallMs + 1))});
        if (trouble == kStallReset) {
            plan.push_back({Step::Reset, std::string(), 0});
            return plan;
        }
        AddInPieces(&plan, message.substr(at), random);
        break;
    case kBreakReset:
    case kBreakClose:
        AddInPieces(&plan, message.substr(0, at), random);
        plan.push_back({trouble == kBreakReset ? Step::Reset : Step::Close, std::string(), 0});
        return plan;
    default:
        AddInPieces(&plan, message, random);
        break;
    }
    plan.push_back({framing == kUntilClose ? Step::Close : Step::NextRequest, std::string(), 0});
    return plan;
}

}  // namespace

// Returns a pointer into one shared static block, so the caller must not free it. The block is
// kOffsets longer than a body, so every start offset leaves kMaxBodySize bytes. Seeds that are
// equal modulo 1048576 share a body: 1048577 starts at offset 1, as 1 does.
const char* StressBody(std::uint32_t seed)
{
    constexpr std::size_t kOffsets = 1 << 20;
    static const std::string block = [] {
        std::string bytes(kMaxBodySize + kOffsets, '\0');
        std::uint32_t state = 1;
        for (char& byte : bytes) {
            state = state * 1103515245u + 12345u;
            // Takes high bits, because the low bits of such a generator repeat after short
            // periods.
            byte = static_cast<char>(state >> 23);
        }
        return bytes;
    }();
    return block.data() + seed % kOffsets;
}

StressServer::StressServer(std::uint32_t seed, int maxStallMs) : seed_(seed), maxStallMs_(maxStallMs)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 here, so the kernel picks a free one, and getsockname reads it back into
    // the address.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 256) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        std::perror("stress server");
        std::abort();
    }
    SetNonBlocking(listener_);
    port_ = ntohs(address.sin_port);
    // Comes last, because Run uses the listener, the pipe and the port without a lock.
    thread_ = std::thread([this] { Run(); });
}

StressServer::~StressServer()
{
    char byte = 1;
    if (::write(wake_[1], &byte, 1) != 1) std::abort();
    // Joining before the closes keeps Run from polling descriptors that are closed or already
    // reused.
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void StressServer::Run()
{
    Random random(seed_);
    std::list<Connection> connections;
    auto drop = [](Connection& c, bool reset) {
        if (reset) {
            // Lingering with a time of zero makes close send a reset and discard unsent data,
            // instead of ending the stream in order.
            linger option{1, 0};
            ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        }
        ::close(c.fd);
        c.fd = -1;
    };
    for (;;) {
        // Move every connection's plan on as far as it goes now.
        const Clock::time_point now = Clock::now();
        int waitMs = 50;
        for (Connection& c : connections) {
            while (c.fd >= 0 && !c.plan.empty()) {
                Step& step = c.plan.front();
                if (step.kind == Step::Pause) {
                    if (!c.pausing) {
                        c.pausing = true;
                        // Set once, when the pause reaches the front of the queue; later passes
                        // only compare against it.
                        c.resumeAt = now + std::chrono::milliseconds(step.ms);
                    }
                    if (now < c.resumeAt) {
                        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.resumeAt - now);
                        // The cast rounds down, so 2.7 ms left becomes 2; adding 1 keeps poll from
                        // waking early and spinning until the pause is over.
                        waitMs = std::min<int>(waitMs, static_cast<int>(left.count()) + 1);
                        break;
                    }
                    c.pausing = false;
                    c.plan.pop_front();
                } else if (step.kind == Step::Send) {
                    // MSG_NOSIGNAL turns a write to a connection the client has closed into an
                    // error, where SIGPIPE would by default end the whole process.
                    ssize_t sent = ::send(c.fd, step.bytes.data() + c.sentOfStep,
                                          step.bytes.size() - c.sentOfStep, MSG_NOSIGNAL);
                    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    if (sent < 0) {
                        drop(c, false);
                        break;
                    }
                    c.sentOfStep += static_cast<std::size_t>(sent);
                    if (c.sentOfStep == step.bytes.size()) {
                        c.sentOfStep = 0;
                        c.plan.pop_front();
                    }
                } else if (step.kind == Step::NextRequest) {
                    c.plan.pop_front();
                    c.waitingForRequest = true;
                } else {
                    drop(c, step.kind == Step::Reset);
                }
            }
            // A request already received while the last answer went out.
            std::size_t end = c.in.find("\r\n\r\n");
            if (c.fd >= 0 && c.waitingForRequest && end != std::string::npos) {
                std::size_t space = c.in.find(' ');
                // The text between the first two spaces: in "GET /b/7/100/Ln HTTP/1.1" they are at
                // 3 and 15, which gives 11 characters from 4.
                std::string target = c.in.substr(space + 1, c.in.find(' ', space + 1) - space - 1);
                // Removes just this header block; bytes after it stay for the next request.
                c.in.erase(0, end + 4);
                c.waitingForRequest = false;
                c.plan = Plan(target, port_, maxStallMs_, random);
                // The new plan has not been started yet, so poll must return at once for the next
                // pass to do so.
                waitMs = 0;
            }
        }
        connections.remove_if([](const Connection& c) { return c.fd < 0; });

        std::vector<pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listener_, POLLIN, 0});
        for (const Connection& c : connections) {
            short events = POLLIN;
            // Asked for only while a send is waiting. An idle socket is nearly always writable, so
            // asking during a pause would make poll return at once every time.
            if (!c.plan.empty() && c.plan.front().kind == Step::Send) events |= POLLOUT;
            fds.push_back({c.fd, events, 0});
        }
        if (::poll(fds.data(), fds.size(), waitMs) < 0 && errno != EINTR) std::abort();
        if (fds[0].revents != 0) break;
        // Entries 0 and 1 are the pipe and the listener; connections follow in list order. The
        // list must therefore not change between filling fds and the end of this walk, which is
        // why removal and accepting come after it.
        std::size_t i = 2;
        for (Connection& c : connections) {
            const short revents = fds[i++].revents;
            if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char chunk[4096];
            ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
            if (got > 0) {
                c.in.append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                drop(c, false);  // the client is gone
            }
        }
        connections.remove_if([](const Connection& c) { return c.fd < 0; });
        if (fds[1].revents != 0) {
            // Accepts until the non-blocking listener has no more to give.
            for (;;) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                ++accepted_;
                connections.emplace_back();
                connections.back().fd = fd;
            }
        }
    }
    for (Connection& c : connections) drop(c, false);
}

}  // namespace stress

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "platform/socket.h"
#include "platform/thread.h"

namespace bgfetch::platform {
namespace {

// A non-blocking TCP socket. A stop wakes the socket's own wait: Wake shuts the socket down, which
// ends a poll at once in every state (connecting, sending, receiving), so no second descriptor is
// needed. The descriptor changes only under `lock_`, which Wake takes too, so the shutdown never
// reaches a descriptor that was closed and perhaps reused meanwhile.
class SocketTransport final : public Transport {
public:
    explicit SocketTransport(Resolver resolve) : resolve_(std::move(resolve)) {}
    ~SocketTransport() override { Close(); }

    IoStatus Connect(const char* host, std::uint16_t port, std::uint32_t timeoutMs) override;
    IoStatus Send(const char* data, std::size_t size, std::uint32_t timeoutMs) override;
    bool Connecting() const override { return connecting_; }
    IoStatus Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                     std::size_t* received) override;
    void Close() override;
    bool IsOpen() const override { return socket_ >= 0; }
    void Wake() override;
    void SetTrace(Trace* trace) override { trace_ = trace; }
    const char* PeerAddress() const override { return detail_.address; }
    const char* SystemReason() const override { return detail_.reason; }

private:
    AttemptResult ConnectTo(const Address& address, const Deadline& deadline, bool last);
    // The socket's descriptor, set under the lock (the worker alone reads it without).
    void Adopt(int fd);
    // A call failed with `error`: its words are kept for the outcome. When the connection was
    // still under way, the failure is the connect's, and the address goes with it.
    IoStatus FailWith(int error);
    // Every wait of the transport: for `events` on the socket, or for the deadline, whichever
    // comes first. A Wake ends it through the socket.
    IoStatus Wait(short events, const Deadline& deadline);
    bool Woken() const { return woken_.load(std::memory_order_acquire); }

    int socket_ = -1;
    Lock lock_;
    std::atomic<bool> woken_{false};
    // The connection was left under way by Connect (see Connecting); `pending_` is its address.
    bool connecting_ = false;
    Address pending_;
    // A request has just gone: the reply cannot be there yet, so the first receive waits first.
    bool awaitingReply_ = false;
    Resolver resolve_;
    FailureDetail detail_;
    Trace* trace_ = nullptr;
};

void SocketTransport::Adopt(int fd)
{
    int old = -1;
    {
        LockGuard guard(lock_);
        old = socket_;
        socket_ = fd;
    }
    if (old >= 0) {
        ::close(old);
    }
}

void SocketTransport::Close()
{
    Adopt(-1);
    connecting_ = false;
    awaitingReply_ = false;
}

void SocketTransport::Wake()
{
    woken_.store(true, std::memory_order_release);
    LockGuard guard(lock_);
    if (socket_ >= 0) {
        // Not yet connecting, the socket ignores it; the flag, read right after the connect
        // starts, covers that moment.
        ::shutdown(socket_, SHUT_RDWR);
    }
}

IoStatus SocketTransport::FailWith(int error)
{
    FormatSystemError(error, detail_.reason, sizeof detail_.reason);
    if (connecting_) {
        FormatAddress(pending_, detail_.address, sizeof detail_.address);
    }
    return IoStatus::Failed;
}

IoStatus SocketTransport::Wait(short events, const Deadline& deadline)
{
    for (;;) {
        if (Woken()) {
            return IoStatus::Woken;
        }
        pollfd fd = {socket_, events, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(deadline.LeftMs(INT_MAX)));
        if (ready > 0) {
            // Ready, in error or shut down by a Wake: the next call on the socket tells, after
            // the caller has looked at the flag.
            return Woken() ? IoStatus::Woken : IoStatus::Ok;
        }
        if (ready < 0 && errno != EINTR) {
            return IoStatus::Failed;
        }
        if (deadline.Passed()) {
            return IoStatus::TimedOut;
        }
    }
}

IoStatus SocketTransport::Connect(const char* host, std::uint16_t port, std::uint32_t timeoutMs)
{
    Close();
    return ConnectToHost(
        resolve_, host, port, timeoutMs, woken_,
        [this](const Address& address, const Deadline& deadline, bool last) {
            return ConnectTo(address, deadline, last);
        },
        &detail_, trace_);
}

AttemptResult SocketTransport::ConnectTo(const Address& address, const Deadline& deadline,
                                         bool last)
{
    const int fd =
        ::socket(address.family, address.type | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol);
    if (fd < 0) {
        return {IoStatus::Failed, errno};
    }
    Adopt(fd);
    const int started = ::connect(socket_, reinterpret_cast<const sockaddr*>(address.bytes),
                                  static_cast<socklen_t>(address.size));
    const int error = started == 0 ? 0 : errno;
    if (Woken()) {
        // A stop that came before the socket could be shut down.
        Close();
        return IoStatus::Woken;
    }
    if (started == 0) {
        return IoStatus::Ok;
    }
    if (error != EINPROGRESS) {
        Close();
        return {IoStatus::Failed, error};
    }
    if (last && trace_ == nullptr) {
        // Nothing would follow a failure: the request's send waits for the connection instead,
        // which on a near server is made by then and costs no wait at all. The trace waits, so
        // that its line tells how the attempt ended.
        connecting_ = true;
        pending_ = address;
        return IoStatus::Ok;
    }
    if (const IoStatus status = Wait(POLLOUT, deadline); status != IoStatus::Ok) {
        Close();
        return status;
    }
    int outcome = 0;
    socklen_t length = sizeof outcome;
    if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &outcome, &length) != 0) {
        outcome = errno;
    }
    if (outcome != 0) {
        Close();
        return {Woken() ? IoStatus::Woken : IoStatus::Failed, outcome};
    }
    return IoStatus::Ok;
}

IoStatus SocketTransport::Send(const char* data, std::size_t size, std::uint32_t timeoutMs)
{
    Deadline deadline(timeoutMs);
    while (size > 0) {
        if (Woken()) {
            return IoStatus::Woken;
        }
        // On a connection still under way this answers EAGAIN until it is made, and its error
        // (ECONNREFUSED, say) if it fails.
        const ssize_t sent = ::send(socket_, data, size, MSG_NOSIGNAL);
        if (sent > 0) {
            connecting_ = false;
            data += sent;
            size -= static_cast<std::size_t>(sent);
            deadline.Restart();
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (const IoStatus status = Wait(POLLOUT, deadline); status != IoStatus::Ok) {
                if (status == IoStatus::TimedOut && connecting_) {
                    FormatAddress(pending_, detail_.address, sizeof detail_.address);
                }
                return status;
            }
            continue;
        }
        const int error = errno;
        return Woken() ? IoStatus::Woken : FailWith(error);
    }
    awaitingReply_ = true;
    return IoStatus::Ok;
}

IoStatus SocketTransport::Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                                  std::size_t* received)
{
    *received = 0;
    const Deadline deadline(timeoutMs);
    // Data already waiting is taken at once; an empty socket costs a poll. Right after a request
    // it is empty, so the receive that would only say so is left out.
    bool wait = awaitingReply_;
    awaitingReply_ = false;
    for (;;) {
        if (wait) {
            if (const IoStatus status = Wait(POLLIN, deadline); status != IoStatus::Ok) {
                return status;
            }
        }
        wait = true;
        if (Woken()) {
            return IoStatus::Woken;
        }
        const ssize_t got = ::recv(socket_, buffer, capacity, 0);
        if (got > 0) {
            *received = static_cast<std::size_t>(got);
            return IoStatus::Ok;
        }
        if (Woken()) {
            return IoStatus::Woken;  // the shutdown of a stop reads as an end: it is none
        }
        if (got == 0) {
            return IoStatus::Closed;  // the peer's FIN: an orderly end of the stream
        }
        if (errno == EINTR) {
            wait = false;
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return FailWith(errno);  // ECONNRESET among them: a reset never reads as an end
        }
    }
}

}  // namespace

void FormatSystemError(int error, char* out, std::size_t size)
{
    char text[128];
    // The GNU strerror_r, which returns its text (perhaps not in `text`).
    const char* words = ::strerror_r(error, text, sizeof text);
    std::snprintf(out, size, "%s", words);
}

bool StartNetwork()
{
    return true;  // POSIX sockets need no start-up
}

std::unique_ptr<Transport> CreateSocketTransport()
{
    return CreateSocketTransport(ResolveHost);
}

std::unique_ptr<Transport> CreateSocketTransport(Resolver resolve)
{
    return std::unique_ptr<Transport>(new (std::nothrow) SocketTransport(std::move(resolve)));
}

}  // namespace bgfetch::platform

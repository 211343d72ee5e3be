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
class SocketTransport final : public SocketTransportBase {
public:
    explicit SocketTransport(Resolver resolve) : SocketTransportBase(std::move(resolve)) {}
    ~SocketTransport() override { Close(); }

    Fault Send(const char* data, std::size_t size, std::uint32_t timeoutMs) override;
    Fault Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                  std::size_t* received) override;
    void Close() override;
    bool IsOpen() const override { return socket_ >= 0; }
    void Wake() override;

private:
    AttemptResult ConnectTo(const Address& address, const Deadline& deadline) override;
    // The socket's descriptor, set under the lock (the worker alone reads it without).
    void Adopt(int fd);
    // Every wait of the transport: for `events` on the socket, or for the deadline, whichever
    // comes first. A Wake ends it through the socket. None once the socket is ready; a failed
    // wait is `failed`, the failure of the call that waits.
    Fault Wait(short events, const Deadline& deadline, Failure failed);

    int socket_ = -1;
    Lock lock_;
    // A request has just gone: the reply cannot be there yet, so the first receive waits first.
    bool awaitingReply_ = false;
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

Fault SocketTransport::Wait(short events, const Deadline& deadline, Failure failed)
{
    for (;;) {
        if (Woken()) {
            return Failure::Stopped;
        }
        pollfd fd = {socket_, events, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(deadline.LeftMs(INT_MAX)));
        if (ready > 0) {
            // Ready, in error or shut down by a Wake: the next call on the socket tells, after
            // the caller has looked at the flag.
            return Woken() ? Failure::Stopped : Failure::None;
        }
        if (ready < 0 && errno != EINTR) {
            return SystemFault(failed, errno);
        }
        if (deadline.Passed()) {
            return Failure::TimedOut;
        }
    }
}

AttemptResult SocketTransport::ConnectTo(const Address& address, const Deadline& deadline)
{
    const int fd =
        ::socket(address.family, address.type | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol);
    if (fd < 0) {
        return {Failure::ConnectFailed, errno};
    }
    Adopt(fd);
    const int started = ::connect(socket_, reinterpret_cast<const sockaddr*>(address.bytes),
                                  static_cast<socklen_t>(address.size));
    const int error = started == 0 ? 0 : errno;
    if (Woken()) {
        // A stop that came before the socket could be shut down.
        Close();
        return Failure::Stopped;
    }
    if (started == 0) {
        return Failure::None;
    }
    if (error != EINPROGRESS) {
        Close();
        return {Failure::ConnectFailed, error};
    }
    if (const Fault waited = Wait(POLLOUT, deadline, Failure::ConnectFailed)) {
        Close();
        return waited.kind;
    }
    int outcome = 0;
    socklen_t length = sizeof outcome;
    if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &outcome, &length) != 0) {
        outcome = errno;
    }
    if (outcome != 0) {
        Close();
        return {Woken() ? Failure::Stopped : Failure::ConnectFailed, outcome};
    }
    return Failure::None;
}

Fault SocketTransport::Send(const char* data, std::size_t size, std::uint32_t timeoutMs)
{
    Deadline deadline(timeoutMs);
    while (size > 0) {
        if (Woken()) {
            return Failure::Stopped;
        }
        const ssize_t sent = ::send(socket_, data, size, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            deadline.Restart();
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Fault waited = Wait(POLLOUT, deadline, Failure::SendFailed)) {
                return waited;
            }
            continue;
        }
        const int error = errno;
        return Woken() ? Fault(Failure::Stopped) : SystemFault(Failure::SendFailed, error);
    }
    awaitingReply_ = true;
    return Failure::None;
}

Fault SocketTransport::Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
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
            if (Fault waited = Wait(POLLIN, deadline, Failure::ReceiveFailed)) {
                return waited;
            }
        }
        wait = true;
        if (Woken()) {
            return Failure::Stopped;
        }
        const ssize_t got = ::recv(socket_, buffer, capacity, 0);
        if (got > 0) {
            *received = static_cast<std::size_t>(got);
            return Failure::None;
        }
        if (Woken()) {
            return Failure::Stopped;  // the shutdown of a stop reads as an end: it is none
        }
        if (got == 0) {
            return Failure::ConnectionClosed;  // the peer's FIN: an orderly end of the stream
        }
        if (errno == EINTR) {
            wait = false;
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // ECONNRESET among them: a reset never reads as an end.
            return SystemFault(Failure::ReceiveFailed, errno);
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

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
// needed; while connecting, it shuts down every pending attempt's socket the same way. The
// descriptors change only under `lock_`, which Wake takes too, so the shutdown never reaches a
// descriptor that was closed and perhaps reused meanwhile.
class SocketTransport final : public SocketTransportBase {
public:
    SocketTransport(Resolver resolve, std::uint32_t attemptDelayMs)
        : SocketTransportBase(std::move(resolve), attemptDelayMs)
    {
        for (int& fd : attempts_) fd = -1;
    }
    ~SocketTransport() override
    {
        Close();
        for (int& fd : attempts_) Replace(&fd, -1);
    }

    Fault Send(const char* data, std::size_t size, std::uint32_t timeoutMs) override;
    Fault Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                  std::size_t* received) override;
    void Close() override;
    bool IsOpen() const override { return socket_ >= 0; }
    void Wake() override;

private:
    AttemptResult StartAttempt(std::size_t slot, const Address& address) override;
    AttemptEnd WaitForAttempt(std::uint32_t waitMs) override;
    void CloseAttempt(std::size_t slot) override;
    void KeepAttempt(std::size_t slot) override;
    // Sets `*place` (the socket or an attempt's) to `fd` under the lock and closes what it held.
    // The worker alone changes the descriptors, so it reads them without the lock.
    void Replace(int* place, int fd);
    // Every wait of the transport: for `events` on the socket, or for the deadline, whichever
    // comes first. A Wake ends it through the socket. None once the socket is ready; a failed
    // wait is `failed`, the failure of the call that waits.
    Fault Wait(short events, const Deadline& deadline, Failure failed);

    int socket_ = -1;
    int attempts_[AddressList::kMaxCount];  // the pending connect attempts' sockets, or -1
    Lock lock_;
    // A request has just gone: the reply cannot be there yet, so the first receive waits first.
    bool awaitingReply_ = false;
};

void SocketTransport::Replace(int* place, int fd)
{
    int old = -1;
    {
        LockGuard guard(lock_);
        old = *place;
        *place = fd;
    }
    if (old >= 0) {
        ::close(old);
    }
}

void SocketTransport::Close()
{
    Replace(&socket_, -1);
    awaitingReply_ = false;
}

void SocketTransport::Wake()
{
    woken_.store(true, std::memory_order_release);
    LockGuard guard(lock_);
    // A socket not yet connecting ignores the shutdown; the flag, read right after each connect
    // starts, covers that moment.
    if (socket_ >= 0) {
        ::shutdown(socket_, SHUT_RDWR);
    }
    for (const int fd : attempts_) {
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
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

AttemptResult SocketTransport::StartAttempt(std::size_t slot, const Address& address)
{
    const int fd =
        ::socket(address.family, address.type | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol);
    if (fd < 0) {
        return {Failure::ConnectFailed, errno};
    }
    Replace(&attempts_[slot], fd);
    const int started = ::connect(fd, reinterpret_cast<const sockaddr*>(address.bytes),
                                  static_cast<socklen_t>(address.size));
    const int error = started == 0 ? 0 : errno;
    if (Woken()) {
        return Failure::Stopped;  // a stop that came before the socket could be shut down
    }
    if (started == 0) {
        return Failure::None;
    }
    if (error != EINPROGRESS) {
        return {Failure::ConnectFailed, error};
    }
    return AttemptResult::Pending();
}

AttemptEnd SocketTransport::WaitForAttempt(std::uint32_t waitMs)
{
    pollfd fds[AddressList::kMaxCount];
    std::size_t slots[AddressList::kMaxCount];
    nfds_t count = 0;
    for (std::size_t slot = 0; slot < AddressList::kMaxCount; ++slot) {
        if (attempts_[slot] >= 0) {
            fds[count] = {attempts_[slot], POLLOUT, 0};
            slots[count++] = slot;
        }
    }
    if (Woken()) {
        return {AttemptEnd::kNoAttempt, Failure::Stopped};
    }
    const int ready = ::poll(fds, count, static_cast<int>(waitMs));
    const int error = errno;
    // A Wake's shutdown ends the poll as a failed connect would: the flag tells them apart.
    if (Woken()) {
        return {AttemptEnd::kNoAttempt, Failure::Stopped};
    }
    if (ready < 0) {
        return {AttemptEnd::kNoAttempt, error == EINTR
                                            ? AttemptResult(Failure::None)
                                            : AttemptResult(Failure::ConnectFailed, error)};
    }
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        int outcome = 0;
        socklen_t length = sizeof outcome;
        if (::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &outcome, &length) != 0) {
            outcome = errno;
        }
        if (outcome != 0) {
            return {slots[i], {Failure::ConnectFailed, outcome}};
        }
        return {slots[i], Failure::None};
    }
    return {AttemptEnd::kNoAttempt, Failure::None};
}

void SocketTransport::CloseAttempt(std::size_t slot)
{
    Replace(&attempts_[slot], -1);
}

void SocketTransport::KeepAttempt(std::size_t slot)
{
    LockGuard guard(lock_);
    socket_ = attempts_[slot];  // Open closed the socket before the race
    attempts_[slot] = -1;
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

std::unique_ptr<Transport> CreateSocketTransport(Resolver resolve, std::uint32_t attemptDelayMs)
{
    return std::unique_ptr<Transport>(new (std::nothrow)
                                          SocketTransport(std::move(resolve), attemptDelayMs));
}

}  // namespace bgfetch::platform

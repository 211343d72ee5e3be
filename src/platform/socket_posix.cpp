#include <poll.h>
#include <sys/eventfd.h>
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

namespace bgfetch::platform {
namespace {

using http::IoStatus;

// A file descriptor that is closed once, when its owner goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { Reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void Reset(int fd = -1)
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

class SocketTransport final : public http::Transport {
public:
    SocketTransport(int wakeFd, Resolver resolve) : wake_(wakeFd), resolve_(std::move(resolve)) {}

    IoStatus Connect(const char* host, std::uint16_t port, std::uint32_t timeoutMs) override;
    IoStatus Send(const char* data, std::size_t size, std::uint32_t timeoutMs) override;
    IoStatus Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                     std::size_t* received) override;
    void Close() override { socket_.Reset(); }
    bool IsOpen() const override { return socket_.valid(); }
    void Wake() override;
    void SetTrace(http::Trace* trace) override { trace_ = trace; }
    const char* PeerAddress() const override { return words_.address; }
    const char* SystemReason() const override { return words_.reason; }

private:
    AttemptResult ConnectTo(const Address& address, const Deadline& deadline);
    // A call failed with `error`: its words are kept for the outcome.
    IoStatus FailWith(int error)
    {
        FormatSystemError(error, words_.reason, sizeof words_.reason);
        return IoStatus::Failed;
    }
    // Every wait of the transport: for `events` on the socket, for the wake-up, or for the
    // deadline, whichever comes first.
    IoStatus Wait(short events, const Deadline& deadline);
    bool Woken() const { return woken_.load(std::memory_order_acquire); }

    FileDescriptor socket_;
    FileDescriptor wake_;  // an eventfd, readable once Wake was called
    std::atomic<bool> woken_{false};
    Resolver resolve_;
    FailureWords words_;
    http::Trace* trace_ = nullptr;
};

IoStatus SocketTransport::Wait(short events, const Deadline& deadline)
{
    for (;;) {
        if (Woken()) {
            return IoStatus::Woken;
        }
        pollfd fds[2] = {{socket_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(deadline.LeftMs(INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return IoStatus::Failed;
        }
        if (fds[1].revents != 0) {
            return IoStatus::Woken;
        }
        if (fds[0].revents != 0) {
            return IoStatus::Ok;  // ready, or in error: the next call on the socket tells
        }
        if (deadline.Passed()) {
            return IoStatus::TimedOut;
        }
    }
}

void SocketTransport::Wake()
{
    woken_.store(true, std::memory_order_release);
    std::uint64_t one = 1;
    // The counter only has to become readable; a write that fails leaves the flag to do it.
    ssize_t written = ::write(wake_.get(), &one, sizeof one);
    (void)written;
}

IoStatus SocketTransport::Connect(const char* host, std::uint16_t port, std::uint32_t timeoutMs)
{
    Close();
    return ConnectToHost(
        resolve_, host, port, timeoutMs, woken_,
        [this](const Address& address, const Deadline& deadline) {
            return ConnectTo(address, deadline);
        },
        &words_, trace_);
}

AttemptResult SocketTransport::ConnectTo(const Address& address, const Deadline& deadline)
{
    socket_.Reset(
        ::socket(address.family, address.type | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol));
    if (!socket_.valid()) {
        return {IoStatus::Failed, errno};
    }
    if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(address.bytes),
                  static_cast<socklen_t>(address.size)) == 0) {
        return IoStatus::Ok;
    }
    if (errno != EINPROGRESS) {
        const int error = errno;
        Close();
        return {IoStatus::Failed, error};
    }
    IoStatus status = Wait(POLLOUT, deadline);
    if (status != IoStatus::Ok) {
        Close();
        return status;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    if (error != 0) {
        Close();
        return {IoStatus::Failed, error};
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
        ssize_t sent = ::send(socket_.get(), data, size, MSG_NOSIGNAL);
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
            IoStatus status = Wait(POLLOUT, deadline);
            if (status != IoStatus::Ok) {
                return status;
            }
            continue;
        }
        return FailWith(errno);
    }
    return IoStatus::Ok;
}

IoStatus SocketTransport::Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                                  std::size_t* received)
{
    *received = 0;
    const Deadline deadline(timeoutMs);
    for (;;) {
        if (Woken()) {
            return IoStatus::Woken;
        }
        // Data already waiting is taken at once; only an empty socket costs a poll.
        ssize_t got = ::recv(socket_.get(), buffer, capacity, 0);
        if (got > 0) {
            *received = static_cast<std::size_t>(got);
            return IoStatus::Ok;
        }
        if (got == 0) {
            return IoStatus::Closed;  // the peer's FIN: an orderly end of the stream
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return FailWith(errno);  // ECONNRESET among them: a reset never reads as an end
        }
        IoStatus status = Wait(POLLIN, deadline);
        if (status != IoStatus::Ok) {
            return status;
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

std::unique_ptr<http::Transport> CreateSocketTransport()
{
    return CreateSocketTransport(ResolveHost);
}

std::unique_ptr<http::Transport> CreateSocketTransport(Resolver resolve)
{
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        return nullptr;
    }
    std::unique_ptr<http::Transport> transport(new (std::nothrow)
                                                   SocketTransport(wakeFd, std::move(resolve)));
    if (!transport) {
        ::close(wakeFd);
    }
    return transport;
}

}  // namespace bgfetch::platform

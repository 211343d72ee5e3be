#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/socket.h"

namespace bgfetch::platform {
namespace {

using http::IoStatus;
using Clock = std::chrono::steady_clock;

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
    int Release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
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
    explicit SocketTransport(int wakeFd) : wake_(wakeFd) {}

    IoStatus Connect(const std::string& host, std::uint16_t port, std::uint32_t timeoutMs) override;
    IoStatus Send(const char* data, std::size_t size, std::uint32_t timeoutMs) override;
    IoStatus Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                     std::size_t* received) override;
    void Close() override { socket_.Reset(); }
    bool IsOpen() const override { return socket_.valid(); }
    void Wake() override;

private:
    // Every wait of the transport: for `events` on the socket, for the wake-up, or for the
    // time-out, whichever comes first.
    IoStatus Wait(short events, std::uint32_t timeoutMs);

    FileDescriptor socket_;
    FileDescriptor wake_;  // an eventfd, readable once Wake was called
    std::atomic<bool> woken_{false};
};

IoStatus SocketTransport::Wait(short events, std::uint32_t timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (woken_.load(std::memory_order_acquire)) {
            return IoStatus::Woken;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Rounded up, so a wait never ends before its time-out.
        int waitMs = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
        pollfd fds[2] = {{socket_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
        int ready = ::poll(fds, 2, waitMs);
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
        if (Clock::now() >= deadline) {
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

IoStatus SocketTransport::Connect(const std::string& host, std::uint16_t port,
                                  std::uint32_t timeoutMs)
{
    Close();
    if (woken_.load(std::memory_order_acquire)) {
        return IoStatus::Woken;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // Name resolution is one blocking call that nothing can wake.
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        return IoStatus::NotResolved;
    }
    // Only the first address is tried.
    FileDescriptor fd(::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                               found->ai_protocol));
    int connected = fd.valid() ? ::connect(fd.get(), found->ai_addr, found->ai_addrlen) : -1;
    const int connectError = errno;
    ::freeaddrinfo(found);
    if (!fd.valid()) {
        return IoStatus::Failed;
    }
    socket_.Reset(fd.Release());
    if (connected == 0) {
        return IoStatus::Ok;
    }
    if (connectError != EINPROGRESS) {
        Close();
        return IoStatus::Failed;
    }
    IoStatus status = Wait(POLLOUT, timeoutMs);
    if (status != IoStatus::Ok) {
        Close();
        return status;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        Close();
        return IoStatus::Failed;
    }
    return IoStatus::Ok;
}

IoStatus SocketTransport::Send(const char* data, std::size_t size, std::uint32_t timeoutMs)
{
    while (size > 0) {
        if (woken_.load(std::memory_order_acquire)) {
            return IoStatus::Woken;
        }
        ssize_t sent = ::send(socket_.get(), data, size, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            IoStatus status = Wait(POLLOUT, timeoutMs);
            if (status != IoStatus::Ok) {
                return status;
            }
            continue;
        }
        return IoStatus::Failed;
    }
    return IoStatus::Ok;
}

IoStatus SocketTransport::Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                                  std::size_t* received)
{
    *received = 0;
    for (;;) {
        if (woken_.load(std::memory_order_acquire)) {
            return IoStatus::Woken;
        }
        // Data already waiting is taken at once; only an empty socket costs a poll.
        ssize_t got = ::recv(socket_.get(), buffer, capacity, 0);
        if (got > 0) {
            *received = static_cast<std::size_t>(got);
            return IoStatus::Ok;
        }
        if (got == 0) {
            return IoStatus::Closed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return IoStatus::Failed;
        }
        IoStatus status = Wait(POLLIN, timeoutMs);
        if (status != IoStatus::Ok) {
            return status;
        }
    }
}

}  // namespace

std::unique_ptr<http::Transport> CreateSocketTransport()
{
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        return nullptr;
    }
    return std::make_unique<SocketTransport>(wakeFd);
}

}  // namespace bgfetch::platform

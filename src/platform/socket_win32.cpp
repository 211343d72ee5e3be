#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <new>
#include <utility>

#include "platform/socket.h"
#include "platform/winsock_win32.h"

namespace bgfetch::platform {
namespace {

// The library's only global state: whether a start-up of Winsock has succeeded.
std::atomic<bool> networkStarted{false};

// A socket that is closed once, when its owner goes.
class Socket {
public:
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { Reset(); }

    SOCKET get() const { return socket_; }
    bool valid() const { return socket_ != INVALID_SOCKET; }
    void Reset(SOCKET socket = INVALID_SOCKET)
    {
        if (socket_ != INVALID_SOCKET) {
            ::closesocket(socket_);
        }
        socket_ = socket;
    }
    // The socket, which its new owner closes.
    SOCKET Release()
    {
        const SOCKET socket = socket_;
        socket_ = INVALID_SOCKET;
        return socket;
    }

private:
    SOCKET socket_ = INVALID_SOCKET;
};

// An event object, closed once.
class Event {
public:
    Event() = default;
    explicit Event(HANDLE event) : event_(event) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() { Reset(); }

    HANDLE get() const { return event_; }
    void Reset(HANDLE event = nullptr)
    {
        if (event_ != nullptr) {
            ::CloseHandle(event_);
        }
        event_ = event;
    }

private:
    HANDLE event_ = nullptr;
};

// Each connect attempt's socket signals an event of its own (slot i, event i), made once with the
// transport; the one that connects keeps its event as the connection's. A wait takes them all
// with the wake-up: at most 1 + AddressList::kMaxCount handles, below WSA_MAXIMUM_WAIT_EVENTS.
class SocketTransport final : public SocketTransportBase {
public:
    // Without every event (see Ready) the transport cannot be used.
    SocketTransport(Resolver resolve, std::uint32_t attemptDelayMs)
        : SocketTransportBase(std::move(resolve), attemptDelayMs),
          wakeEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        for (Event& event : events_) event.Reset(::WSACreateEvent());
    }
    bool Ready() const
    {
        for (const Event& event : events_) {
            if (event.get() == nullptr) return false;
        }
        return wakeEvent_.get() != nullptr;
    }

    Fault Send(const char* data, std::size_t size, std::uint32_t timeoutMs) override;
    Fault Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                  std::size_t* received) override;
    void Close() override { socket_.Reset(); }
    bool IsOpen() const override { return socket_.valid(); }
    void Wake() override;

private:
    static_assert(1 + AddressList::kMaxCount <= WSA_MAXIMUM_WAIT_EVENTS, "one wait takes all");

    AttemptResult StartAttempt(std::size_t slot, const Address& address) override;
    AttemptEnd WaitForAttempt(std::uint32_t waitMs) override;
    void CloseAttempt(std::size_t slot) override { attempts_[slot].Reset(); }
    void KeepAttempt(std::size_t slot) override;
    // Every wait of the connection: for the socket's next network event, for the wake-up, or for
    // the deadline, whichever comes first. None says an event came; `*events` holds what it was.
    // A failed wait is `failed`, the failure of the call that waits.
    Fault Wait(const Deadline& deadline, WSANETWORKEVENTS* events, Failure failed);

    Socket socket_;
    std::size_t socketEvent_ = 0;              // which of `events_` the connection's socket signals
    Socket attempts_[AddressList::kMaxCount];  // the pending connect attempts
    Event events_[AddressList::kMaxCount];     // signalled by Winsock (WSAEventSelect)
    Event wakeEvent_;  // manual reset and never reset: once Wake was called, stays signalled
};

Fault SocketTransport::Wait(const Deadline& deadline, WSANETWORKEVENTS* events, Failure failed)
{
    const HANDLE networkEvent = events_[socketEvent_].get();
    for (;;) {
        if (Woken()) {
            return Failure::Stopped;
        }
        // Kept below INFINITE.
        const DWORD waitMs = deadline.LeftMs(0x7FFFFFFEu);
        // The wake-up comes first, so it wins when both are signalled.
        const WSAEVENT handles[2] = {wakeEvent_.get(), networkEvent};
        const DWORD ready = ::WSAWaitForMultipleEvents(2, handles, FALSE, waitMs, FALSE);
        if (ready == WSA_WAIT_EVENT_0) {
            return Failure::Stopped;
        }
        if (ready == WSA_WAIT_EVENT_0 + 1) {
            // Also resets the event; a condition that persists is seen by the next call on the
            // socket, which every caller makes before it waits again.
            if (::WSAEnumNetworkEvents(socket_.get(), networkEvent, events) != 0) {
                return SystemFault(failed, ::WSAGetLastError());
            }
            return Failure::None;
        }
        if (ready != WSA_WAIT_TIMEOUT) {
            return SystemFault(failed, ::WSAGetLastError());
        }
        if (deadline.Passed()) {
            return Failure::TimedOut;
        }
    }
}

void SocketTransport::Wake()
{
    woken_.store(true, std::memory_order_release);
    ::SetEvent(wakeEvent_.get());
}

AttemptResult SocketTransport::StartAttempt(std::size_t slot, const Address& address)
{
    // The socket is not inherited by child processes.
    SOCKET raw = ::WSASocketW(address.family, address.type, address.protocol, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (raw == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
        // Systems before Windows 7 SP1 do not know the flag.
        raw = ::WSASocketW(address.family, address.type, address.protocol, nullptr, 0,
                           WSA_FLAG_OVERLAPPED);
    }
    Socket& socket = attempts_[slot];
    socket.Reset(raw);
    // What an earlier socket signalled must not end this one's wait. Selecting events also
    // makes the socket non-blocking.
    ::WSAResetEvent(events_[slot].get());
    if (!socket.valid() || ::WSAEventSelect(socket.get(), events_[slot].get(),
                                            FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
        return {Failure::ConnectFailed, ::WSAGetLastError()};
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(address.bytes),
                  static_cast<int>(address.size)) == 0) {
        return Failure::None;
    }
    if (const int error = ::WSAGetLastError(); error != WSAEWOULDBLOCK) {
        return {Failure::ConnectFailed, error};
    }
    return AttemptResult::Pending();
}

AttemptEnd SocketTransport::WaitForAttempt(std::uint32_t waitMs)
{
    // The wake-up comes first, so it wins when more are signalled.
    WSAEVENT handles[1 + AddressList::kMaxCount] = {wakeEvent_.get()};
    std::size_t slots[AddressList::kMaxCount];
    DWORD count = 1;
    for (std::size_t slot = 0; slot < AddressList::kMaxCount; ++slot) {
        if (attempts_[slot].valid()) {
            slots[count - 1] = slot;
            handles[count++] = events_[slot].get();
        }
    }
    if (Woken()) {
        return {AttemptEnd::kNoAttempt, Failure::Stopped};
    }
    const DWORD ready = ::WSAWaitForMultipleEvents(count, handles, FALSE, waitMs, FALSE);
    if (ready == WSA_WAIT_EVENT_0) {
        return {AttemptEnd::kNoAttempt, Failure::Stopped};
    }
    if (ready == WSA_WAIT_TIMEOUT) {
        return {AttemptEnd::kNoAttempt, Failure::None};
    }
    if (ready <= WSA_WAIT_EVENT_0 || ready >= WSA_WAIT_EVENT_0 + count) {
        return {AttemptEnd::kNoAttempt, {Failure::ConnectFailed, ::WSAGetLastError()}};
    }
    const std::size_t slot = slots[ready - WSA_WAIT_EVENT_0 - 1];
    WSANETWORKEVENTS events{};
    // Also resets the event. An FD_WRITE or FD_READ that came with FD_CONNECT is seen again by
    // the connection's first send or receive, which every caller makes before it waits.
    if (::WSAEnumNetworkEvents(attempts_[slot].get(), events_[slot].get(), &events) != 0) {
        return {slot, {Failure::ConnectFailed, ::WSAGetLastError()}};
    }
    if ((events.lNetworkEvents & FD_CONNECT) == 0) {
        return {AttemptEnd::kNoAttempt, Failure::None};
    }
    if (const int error = events.iErrorCode[FD_CONNECT_BIT]; error != 0) {
        return {slot, {Failure::ConnectFailed, error}};
    }
    return {slot, Failure::None};
}

void SocketTransport::KeepAttempt(std::size_t slot)
{
    socket_.Reset(attempts_[slot].Release());
    socketEvent_ = slot;
}

Fault SocketTransport::Send(const char* data, std::size_t size, std::uint32_t timeoutMs)
{
    Deadline deadline(timeoutMs);
    while (size > 0) {
        if (Woken()) {
            return Failure::Stopped;
        }
        const int piece = static_cast<int>(size < INT_MAX ? size : INT_MAX);
        const int sent = ::send(socket_.get(), data, piece, 0);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            deadline.Restart();
            continue;
        }
        if (sent == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
            // The failed send re-arms FD_WRITE; any event ends the wait and the send is retried.
            WSANETWORKEVENTS events{};
            if (Fault waited = Wait(deadline, &events, Failure::SendFailed)) {
                return waited;
            }
            continue;
        }
        return SystemFault(Failure::SendFailed, ::WSAGetLastError());
    }
    return Failure::None;
}

Fault SocketTransport::Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                               std::size_t* received)
{
    *received = 0;
    const Deadline deadline(timeoutMs);
    const int want = static_cast<int>(capacity < INT_MAX ? capacity : INT_MAX);
    for (;;) {
        if (Woken()) {
            return Failure::Stopped;
        }
        // Data already waiting is taken at once; only an empty socket costs a wait. A receive
        // that would block re-arms FD_READ.
        const int got = ::recv(socket_.get(), buffer, want, 0);
        if (got > 0) {
            *received = static_cast<std::size_t>(got);
            return Failure::None;
        }
        if (got == 0) {
            return Failure::ConnectionClosed;  // the peer's FIN: an orderly end of the stream
        }
        if (const int error = ::WSAGetLastError(); error != WSAEWOULDBLOCK) {
            // WSAECONNRESET among them: a reset never reads as an end.
            return SystemFault(Failure::ReceiveFailed, error);
        }
        WSANETWORKEVENTS events{};
        if (Fault waited = Wait(deadline, &events, Failure::ReceiveFailed)) {
            return waited;
        }
    }
}

}  // namespace

void FormatSystemError(int error, char* out, std::size_t size)
{
    char text[160] = "";
    const DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         static_cast<DWORD>(error), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text,
                         sizeof text, nullptr);
    std::size_t end = length;
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == '.' ||
                       text[end - 1] == ' ')) {
        --end;
    }
    if (end == 0) {
        std::snprintf(out, size, "error %d", error);
        return;
    }
    std::snprintf(out, size, "%.*s", static_cast<int>(end), text);
}

bool StartNetwork()
{
    if (networkStarted.load()) {
        return true;
    }
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 0), &data) != 0) {
        return false;
    }
    // Two threads may have started it at once: the one that lost gives its start-up back, so
    // exactly one remains for the unload to release.
    if (networkStarted.exchange(true)) {
        ::WSACleanup();
    }
    return true;
}

void ReleaseNetwork()
{
    if (networkStarted.exchange(false)) {
        ::WSACleanup();
    }
}

std::unique_ptr<Transport> CreateSocketTransport()
{
    return CreateSocketTransport(ResolveHost);
}

std::unique_ptr<Transport> CreateSocketTransport(Resolver resolve, std::uint32_t attemptDelayMs)
{
    // A failed start-up is tried again by the next transport; this one then fails to resolve.
    StartNetwork();
    std::unique_ptr<SocketTransport> transport(
        new (std::nothrow) SocketTransport(std::move(resolve), attemptDelayMs));
    if (!transport || !transport->Ready()) {
        return nullptr;
    }
    return transport;
}

}  // namespace bgfetch::platform

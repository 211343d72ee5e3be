/*
 * Provides the socket side of network tests: a scripted server, a listener whose connects hang,
 * and a few process helpers, over one thin layer that hides the differences between Winsock and
 * POSIX. An accept thread polls the listener and starts a thread per connection, which wraps the
 * socket in a ServerConnection and passes it to the handler. Waits are bounded by polls, so a
 * silent peer or a stop request is noticed. Destruction joins the accept thread before the handler
 * threads, so handlers have to return for it to finish.
 */
#include "loopback_server.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socklen_t = int;
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace bgfetch::test {
namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
// Cast to std::intptr_t this becomes -1, the value the classes use for no socket on both
// platforms.
constexpr NativeSocket kNoSocket = INVALID_SOCKET;
void CloseSocket(NativeSocket s)
{
    closesocket(s);
}
bool WaitReadable(NativeSocket s, int timeoutMs)
{
    WSAPOLLFD fd{s, POLLRDNORM, 0};
    return WSAPoll(&fd, 1, timeoutMs) > 0;
}
void StartNetwork()
{
    // Winsock has to be started before the first socket call; repeated calls only raise its count.
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}
bool WaitWritable(NativeSocket s, int timeoutMs)
{
    WSAPOLLFD fd{s, POLLWRNORM, 0};
    return WSAPoll(&fd, 1, timeoutMs) > 0;
}
void SetNonBlocking(NativeSocket s)
{
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}
constexpr int kNoSignal = 0;
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;
void CloseSocket(NativeSocket s)
{
    ::close(s);
}
// True also on hangup or error, since revents is not examined; the recv that follows then tells
// the cases apart.
bool WaitReadable(NativeSocket s, int timeoutMs)
{
    pollfd fd{s, POLLIN, 0};
    return ::poll(&fd, 1, timeoutMs) > 0;
}
void StartNetwork() {}
bool WaitWritable(NativeSocket s, int timeoutMs)
{
    pollfd fd{s, POLLOUT, 0};
    return ::poll(&fd, 1, timeoutMs) > 0;
}
void SetNonBlocking(NativeSocket s)
{
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
}
// Without this flag, sending to a peer that has closed would raise SIGPIPE and by default end the
// whole test process.
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

NativeSocket ToNative(std::intptr_t s)
{
    return static_cast<NativeSocket>(s);
}

// Returns a listening socket and stores its port, or returns kNoSocket and leaves the port
// untouched.
NativeSocket ListenOnLoopback(std::uint16_t* port, int backlog = 64, Loopback family = Loopback::V4)
{
    StartNetwork();
    // The zeroed address leaves the port at 0, so bind lets the system choose one and getsockname
    // reads it back into the same storage.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == Loopback::V6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr.s6_addr[15] = 1;  // ::1
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    }
    NativeSocket s = ::socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSocket || ::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(s, backlog) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (s != kNoSocket) CloseSocket(s);
        return kNoSocket;
    }
    *port = family == Loopback::V6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return s;
}

std::string LoopbackHost(Loopback family)
{
    return family == Loopback::V6 ? "[::1]" : "127.0.0.1";
}

}  // namespace

ServerConnection::~ServerConnection()
{
    Close();
}

// Bytes after the blank line stay in pending_ for the next call, be they a body or another
// request. With "GET / HTTP/1.1\r\n\r\nabc" the mark is found at 14, 18 characters are returned
// and "abc" remains. The whole buffer is searched again after each recv, so a mark split between
// two reads is still found.
std::string ServerConnection::ReadRequest()
{
    for (;;) {
        std::size_t end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string request = pending_.substr(0, end + 4);
            pending_.erase(0, end + 4);
            return request;
        }
        // The ten seconds apply to each wait, not to the whole request; a timeout gives the same
        // empty string as a hangup.
        if (socket_ == -1 || !WaitReadable(ToNative(socket_), 10000)) {
            return std::string();
        }
        char chunk[4096];
        int got = static_cast<int>(::recv(ToNative(socket_), chunk, sizeof chunk, 0));
        if (got <= 0) {
            return std::string();
        }
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::size_t ServerConnection::ReadSome(std::size_t maxBytes, std::uint32_t timeoutMs)
{
    // Leftovers from ReadRequest count first and are returned without touching the socket, so a
    // body that arrived with its headers is not missed. The bytes are dropped; only their number
    // is reported.
    if (!pending_.empty()) {
        const std::size_t taken = pending_.size() < maxBytes ? pending_.size() : maxBytes;
        pending_.erase(0, taken);
        return taken;
    }
    if (socket_ == -1 || maxBytes == 0 ||
        !WaitReadable(ToNative(socket_), static_cast<int>(timeoutMs))) {
        return 0;
    }
    // Caps the buffer at 1 MiB however large maxBytes is; a single recv may return less, so
    // callers loop to drain a body.
    std::string chunk(maxBytes < 1u << 20 ? maxBytes : 1u << 20, '\0');
    const int got =
        static_cast<int>(::recv(ToNative(socket_), &chunk[0], static_cast<int>(chunk.size()), 0));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// send may take only part of the data, hence the loop. True means the system accepted the bytes,
// not that the client has read them.
bool ServerConnection::Send(const std::string& bytes)
{
    std::size_t sent = 0;
    while (socket_ != -1 && sent < bytes.size()) {
        int n = static_cast<int>(::send(ToNative(socket_), bytes.data() + sent,
                                        static_cast<int>(bytes.size() - sent), kNoSignal));
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return socket_ != -1;
}

void ServerConnection::WaitForClientClose(std::uint32_t timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (socket_ != -1 && std::chrono::steady_clock::now() < deadline) {
        // Short slices let the deadline be checked again; data that arrives meanwhile is read and
        // discarded, because only the end of the stream matters here.
        if (!WaitReadable(ToNative(socket_), 50)) {
            continue;
        }
        char chunk[4096];
        if (::recv(ToNative(socket_), chunk, sizeof chunk, 0) <= 0) {
            return;
        }
    }
}

void ServerConnection::Close(bool reset)
{
    if (socket_ == -1) {
        return;
    }
    if (reset) {
        // Lingering switched on with a time of zero makes the close drop unsent data and send a
        // RST.
        linger option{};
        option.l_onoff = 1;
        option.l_linger = 0;
        ::setsockopt(ToNative(socket_), SOL_SOCKET, SO_LINGER,
                     reinterpret_cast<const char*>(&option), sizeof option);
    }
    CloseSocket(ToNative(socket_));
    // Makes a second Close harmless, so a handler may close early and the destructor still runs.
    socket_ = -1;
}

LoopbackServer::LoopbackServer(Handler handler, Loopback family)
    : handler_(std::move(handler)), family_(family)
{
    listener_ = static_cast<std::intptr_t>(ListenOnLoopback(&port_, 64, family));
    if (ToNative(listener_) == kNoSocket) {
        port_ = 0;
        return;
    }
    // Started last, once the members the loop uses are constructed; after a failed listen no
    // thread exists, which is why the destructor checks joinable.
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

// The order matters: once the accept thread is joined, the listener is no longer polled and
// handlers_ can no longer grow, so both can be taken down.
LoopbackServer::~LoopbackServer()
{
    stopping_ = true;
    if (acceptThread_.joinable()) acceptThread_.join();
    if (ToNative(listener_) != kNoSocket) CloseSocket(ToNative(listener_));
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::thread& handler : handlers_) {
        handler.join();
    }
}

std::string LoopbackServer::Url(const std::string& path) const
{
    return "http://" + HostAndPort() + path;
}

std::string LoopbackServer::HostAndPort() const
{
    return LoopbackHost(family_) + ":" + std::to_string(port_);
}

void LoopbackServer::AcceptLoop()
{
    while (!stopping_) {
        // Wakes every 20 ms to look at stopping_, which bounds how long the destructor waits for
        // this thread.
        if (!WaitReadable(ToNative(listener_), 20)) {
            continue;
        }
        NativeSocket accepted = ::accept(ToNative(listener_), nullptr, nullptr);
        if (accepted == kNoSocket) {
            continue;
        }
        ++accepted_;
        std::lock_guard<std::mutex> lock(mutex_);
        handlers_.emplace_back([this, accepted] {
            // Owned by the handler's thread, so the socket closes when handler_ returns. Several
            // connections may run handler_ at once, so state it shares needs its own locking.
            ServerConnection connection(static_cast<std::intptr_t>(accepted));
            handler_(connection);
        });
    }
}

LoopbackServer::Handler LoopbackServer::Responses(
    std::vector<std::string> responses, std::shared_ptr<std::vector<std::string>> requests)
{
    // Held by shared_ptr because std::function copies its target; copies and connections alike
    // then advance one script.
    auto shared = std::make_shared<std::vector<std::string>>(std::move(responses));
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    auto mutex = std::make_shared<std::mutex>();
    return [shared, next, requests, mutex](ServerConnection& connection) {
        for (;;) {
            std::string request = connection.ReadRequest();
            if (request.empty()) {
                return;
            }
            if (requests) {
                std::lock_guard<std::mutex> lock(*mutex);
                requests->push_back(request);
            }
            // Taken atomically across connections: with two responses, requests on two connections
            // get indexes 0 and 1, and a third gets 2 and ends its connection unanswered, though
            // it is already recorded. A response whose send fails is still used up.
            std::size_t index = (*next)++;
            if (index >= shared->size() || !connection.Send((*shared)[index])) {
                return;
            }
        }
    };
}

StalledListener::StalledListener(Loopback family) : family_(family)
{
    // Asks for the smallest queue; how many connects it still absorbs depends on the system, so
    // the loop below finds out by trying.
    listener_ = static_cast<std::intptr_t>(ListenOnLoopback(&port_, 0, family));
    if (ToNative(listener_) == kNoSocket) {
        return;
    }
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == Loopback::V6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr.s6_addr[15] = 1;  // ::1
        v6->sin6_port = htons(port_);
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(port_);
        length = sizeof *v4;
    }
    // Connects that nobody accepts, until one no longer completes: the queue is full.
    for (int attempt = 0; attempt < 16 && !stalls_; ++attempt) {
        NativeSocket s = ::socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
        if (s == kNoSocket) {
            return;
        }
        // Lets connect return at once, so the wait below decides how long to give it.
        SetNonBlocking(s);
        ::connect(s, reinterpret_cast<const sockaddr*>(&address), length);
        // Stored before the outcome is known, so the destructor closes the stalled connect too;
        // the sockets stay open to keep the queue occupied.
        filling_.push_back(static_cast<std::intptr_t>(s));
        // A connect still pending is not writable, so running out the 200 ms marks the queue as
        // full.
        stalls_ = !WaitWritable(s, 200);
    }
}

StalledListener::~StalledListener()
{
    for (std::intptr_t s : filling_) {
        CloseSocket(ToNative(s));
    }
    if (ToNative(listener_) != kNoSocket) {
        CloseSocket(ToNative(listener_));
    }
}

std::string StalledListener::Url() const
{
    return "http://" + HostAndPort() + "/";
}

std::string StalledListener::HostAndPort() const
{
    return LoopbackHost(family_) + ":" + std::to_string(port_);
}

int OpenDescriptors()
{
#ifdef _WIN32
    return -1;
#else
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(fds);
    // While reading, the directory stream holds a descriptor too: entries 0, 1, 2 and 3, with 3
    // being the stream, give 4 - 1 = 3.
    return count - 1;  // the directory's own
#endif
}

bool RunningUnderWine()
{
#ifdef _WIN32
    // Wine's ntdll exports this extra function and Windows' own does not. GetModuleHandleA adds no
    // reference, so nothing is released.
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Replaces an existing value. An empty value removes the variable on Windows but leaves it set and
// empty elsewhere.
void SetEnvironment(const char* name, const char* value)
{
#ifdef _WIN32
    ::_putenv_s(name, value);
#else
    ::setenv(name, value, 1);
#endif
}

std::uint16_t UnusedPort(Loopback family)
{
    std::uint16_t port = 0;
    NativeSocket s = ListenOnLoopback(&port, 64, family);
    if (s == kNoSocket) return 0;
    // Nothing holds the port after this, so it is free rather than reserved.
    CloseSocket(s);
    return port;
}

}  // namespace bgfetch::test

// A scripted HTTP server on 127.0.0.1 (or on ::1 alone) for tests over real sockets. It listens
// on a port the system picks and runs a handler on a thread of its own for each connection it
// accepts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bgfetch::test {

// Which loopback address a server listens on: 127.0.0.1, or ::1 only (no IPv4 at all).
enum class Loopback { V4, V6 };

// One accepted connection, as the handler sees it.
class ServerConnection {
public:
    explicit ServerConnection(std::intptr_t socket) : socket_(socket) {}
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;
    ~ServerConnection();

    // Reads one request's header block (up to the blank line). Empty when the client hung up.
    std::string ReadRequest();
    // Reads what has arrived, at most `maxBytes`, waiting up to `timeoutMs` for the first byte;
    // the count read, 0 once the client is gone or nothing came.
    std::size_t ReadSome(std::size_t maxBytes, std::uint32_t timeoutMs = 10000);
    // Sends all bytes; false once the client is gone.
    bool Send(const std::string& bytes);
    // Waits until the client closes the connection (or `timeoutMs` passes): a stalled server.
    void WaitForClientClose(std::uint32_t timeoutMs = 10000);
    // Ends the connection; with `reset`, abortively (RST instead of FIN).
    void Close(bool reset = false);

private:
    std::intptr_t socket_;
    std::string pending_;  // bytes read past the last request
};

class LoopbackServer {
public:
    using Handler = std::function<void(ServerConnection& connection)>;

    explicit LoopbackServer(Handler handler, Loopback family = Loopback::V4);
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    // Stops accepting and waits for every handler to return.
    ~LoopbackServer();

    // 0 when the server could not listen (a system without IPv6 loopback, for Loopback::V6).
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:port" or "http://[::1]:port", then `path`.
    std::string Url(const std::string& path = "/") const;
    // "127.0.0.1:port" or "[::1]:port".
    std::string HostAndPort() const;
    int connections() const { return accepted_.load(); }

    // Serves each response in turn, one per request, over as many connections as the client
    // opens; the requests received are kept. Connections stay open after each response.
    static Handler Responses(std::vector<std::string> responses,
                             std::shared_ptr<std::vector<std::string>> requests = nullptr);

private:
    void AcceptLoop();

    Handler handler_;
    Loopback family_;
    std::intptr_t listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<std::thread> handlers_;
};

// A listener on 127.0.0.1 (or ::1) that accepts nothing and whose queue is full, so a further
// connect to it stalls: its SYN goes unanswered, as that of a dead address does. Some systems
// refuse such a connect at once instead; stalls() tells.
class StalledListener {
public:
    explicit StalledListener(Loopback family = Loopback::V4);
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;
    ~StalledListener();

    bool stalls() const { return stalls_; }
    std::uint16_t port() const { return port_; }
    std::string Url() const;
    // "127.0.0.1:port" or "[::1]:port".
    std::string HostAndPort() const;

private:
    Loopback family_;
    std::intptr_t listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<std::intptr_t> filling_;  // the connects that filled the queue
    bool stalls_ = false;
};

// A TCP port on 127.0.0.1 (or ::1) on which nothing listens (bound and closed again); 0 when
// nothing could be bound.
std::uint16_t UnusedPort(Loopback family = Loopback::V4);

// Sets an environment variable of this process, as the C library's getenv sees it.
void SetEnvironment(const char* name, const char* value);

// How many descriptors this process has open (sockets among them), or -1 where that is not known
// (Windows): a test compares the count before and after a call that must leave none behind.
int OpenDescriptors();

// True in a Windows build running under wine, whose sockets differ from Windows' in places.
bool RunningUnderWine();

}  // namespace bgfetch::test

// The seam between the HTTP client and the network: connect, send, receive, close, each wait
// bounded by a time-out. The client's whole receive loop runs over it, so tests drive it with
// scripted bytes and the library drives it with sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bgfetch::http {

enum class IoStatus {
    Ok,           // done; a receive delivered at least one byte
    Closed,       // the peer ended the connection: a receive that completed with nothing
    NotResolved,  // connect: the host name did not resolve
    Failed,       // the system reported an error
    TimedOut,     // the wait passed its time-out
    Woken,        // Wake() was called: the transfer is being stopped
};

class Transport {
public:
    virtual ~Transport() = default;

    // Resolves `host` for any address family and connects to the first address returned only.
    virtual IoStatus Connect(const std::string& host, std::uint16_t port,
                             std::uint32_t timeoutMs) = 0;
    // Sends all `size` bytes; each wait for the socket is bounded by `timeoutMs`.
    virtual IoStatus Send(const char* data, std::size_t size, std::uint32_t timeoutMs) = 0;
    // Receives at most `capacity` (> 0) bytes. Ok sets `*received` above 0; Closed sets it to 0.
    virtual IoStatus Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                             std::size_t* received) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // Callable from any thread at any moment: the wait in progress, and every later one, ends
    // with Woken. Name resolution alone cannot be woken.
    virtual void Wake() = 0;
};

}  // namespace bgfetch::http

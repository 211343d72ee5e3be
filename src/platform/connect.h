// Name resolution and the connect loop over the resolved addresses, the same for every platform:
// a socket transport supplies only the single connect attempt that its system calls make.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/endpoint.h"
#include "base/failure.h"
#include "platform/deadline.h"
#include "platform/trace_line.h"
#include "platform/transport.h"

namespace bgfetch::platform {

// One address that a host name resolved to, in the form the socket calls take it. Left
// uninitialised by default, so that a list of them costs nothing until it is filled: `Address{}`
// is an empty one.
struct Address {
    static constexpr std::size_t kMaxSize = 128;  // the size of sockaddr_storage

    int family;
    int type;
    int protocol;
    std::size_t size;  // the bytes of `bytes` in use
    alignas(8) unsigned char bytes[kMaxSize];
};

// The addresses of one name, held in place: a connect never allocates. Addresses past the
// first kMaxCount are not kept; no name needs them to be reached.
class AddressList {
public:
    static constexpr std::size_t kMaxCount = 16;

    AddressList() = default;
    // `count` empty addresses, to be filled in place.
    explicit AddressList(std::size_t count) : size_(count < kMaxCount ? count : kMaxCount)
    {
        for (std::size_t i = 0; i < size_; ++i) addresses_[i] = Address{};
    }

    // False, keeping nothing, once the list is full.
    bool push_back(const Address& address)
    {
        if (size_ == kMaxCount) return false;
        addresses_[size_++] = address;
        return true;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Address& operator[](std::size_t i) { return addresses_[i]; }
    const Address* begin() const { return addresses_; }
    const Address* end() const { return addresses_ + size_; }

private:
    Address addresses_[kMaxCount];
    std::size_t size_ = 0;
};

// The addresses to try for `peer`, in that order; empty when its name does not resolve. The
// library's own is a plain function, which std::function holds without allocating.
using Resolver = std::function<AddressList(const Endpoint& peer)>;

// The system's resolver for a name (getaddrinfo: any address family, TCP, in the order
// returned), a single blocking call that nothing can wake; an address as it stands, with the one
// result the resolver would give. On Windows, Winsock must have been started.
AddressList ResolveHost(const Endpoint& peer);

// What one connect attempt came to: None, ConnectFailed with the system's error code, TimedOut or
// Stopped.
struct AttemptResult {
    AttemptResult(Failure k, int e = 0) : kind(k), error(e) {}  // NOLINT: implicit
    Failure kind;
    int error;
};

// One connect attempt of a transport, to `address` and bounded by `deadline`: None once
// connected, with the socket kept; otherwise no socket is left open. Borrowed for the call it is
// handed to, never stored, so it needs no allocation.
class ConnectAttempt {
public:
    template <class Attempt>
    ConnectAttempt(const Attempt& attempt)  // NOLINT: implicit, as a lambda is passed
        : attempt_(&attempt),
          call_([](const void* a, const Address& address, const Deadline& deadline) {
              return AttemptResult((*static_cast<const Attempt*>(a))(address, deadline));
          })
    {
    }
    AttemptResult operator()(const Address& address, const Deadline& deadline) const
    {
        return call_(attempt_, address, deadline);
    }

private:
    const void* attempt_;
    AttemptResult (*call_)(const void*, const Address&, const Deadline&);
};

// The numeric text of `address` with its port: "127.0.0.1:80", "[::1]:80".
void FormatAddress(const Address& address, char* out, std::size_t size);
// The system's text for `error` (errno, or a Winsock code), without a trailing period or line end.
// Each socket file of a platform has one.
void FormatSystemError(int error, char* out, std::size_t size);
// A fault of `kind` with the system's words for `error` (none for 0).
Fault SystemFault(Failure kind, int error);

// What a socket's Open does: resolves `peer` with `resolve`, then tries each address in the order
// given, each attempt with a deadline of its own, until one connects. NotResolved when there is no
// address. Stopped, with no further attempt, when `woken` is set before the resolution, after it
// or between two attempts, or when an attempt was stopped. Otherwise the fault of the last
// attempt, with its address as the peer and the system's words. `trace` has a line for the
// resolution and for each attempt.
Fault ConnectToHost(const Resolver& resolve, const Endpoint& peer, std::uint32_t timeoutMs,
                    const std::atomic<bool>& woken, const ConnectAttempt& attempt,
                    Trace* trace = nullptr);

// What the socket transports of every platform share: the resolver, the stop flag and the trace,
// and an Open that runs ConnectToHost with the platform's own connect attempt.
class SocketTransportBase : public Transport {
public:
    Fault Open(const Endpoint& peer, std::uint32_t timeoutMs) final;
    void SetTrace(Trace* trace) final { trace_ = trace; }

protected:
    explicit SocketTransportBase(Resolver resolve) : resolve_(std::move(resolve)) {}
    // One connect attempt: as ConnectAttempt says, after Open has closed what was open.
    virtual AttemptResult ConnectTo(const Address& address, const Deadline& deadline) = 0;
    bool Woken() const { return woken_.load(std::memory_order_acquire); }

    std::atomic<bool> woken_{false};  // set by Wake, for good
    Trace* trace_ = nullptr;

private:
    Resolver resolve_;
};

}  // namespace bgfetch::platform

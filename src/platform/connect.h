// Name resolution and the race of connect attempts over the resolved addresses, the same for every
// platform: a socket transport supplies only the system calls (ConnectRace).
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
    const Address& operator[](std::size_t i) const { return addresses_[i]; }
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

// RFC 8305 section 4: the addresses in the order to try them, the family of the first one
// returned first, then the other families in turn with it (v6a v6b v4a v4b: v6a v4a v6b v4b); each
// family keeps the resolver's order, and what is left of one family when the other runs out
// follows at the end.
AddressList InterleaveFamilies(const AddressList& addresses);

// RFC 8305 section 5, its recommended Connection Attempt Delay: the next attempt starts this long
// after the one before it started, unless an attempt fails first.
constexpr std::uint32_t kAttemptDelayMs = 250;

// What a connect attempt came to: Pending while it goes on, None once connected, ConnectFailed
// with the system's error code, TimedOut or Stopped.
struct AttemptResult {
    AttemptResult(Failure k, int e = 0) : kind(k), error(e) {}  // NOLINT: implicit
    static AttemptResult Pending()
    {
        AttemptResult result(Failure::None);
        result.pending = true;
        return result;
    }
    Failure kind;
    int error;
    bool pending = false;
};

// Which attempt a wait saw end, and how; `slot` is kNoAttempt when none did.
struct AttemptEnd {
    static constexpr std::size_t kNoAttempt = AddressList::kMaxCount;
    std::size_t slot;
    AttemptResult result;
};

// The system calls of racing connect attempts, which ConnectToHost drives: all the scheduling is
// its own. An attempt lives in a slot (below AddressList::kMaxCount) with a socket of its own from
// StartAttempt until CloseAttempt or KeepAttempt. Called on the worker thread only, within one
// Open; Wake, from any thread, ends every wait (and closes nothing: ConnectToHost does).
class ConnectRace {
public:
    // Starts a non-blocking connect to `address` on a new socket in the empty `slot`: Pending,
    // None when it connected at once, ConnectFailed with the error, or Stopped when woken.
    virtual AttemptResult StartAttempt(std::size_t slot, const Address& address) = 0;
    // Waits at most `waitMs` for a pending attempt to end: its slot with None (connected) or
    // ConnectFailed and the error. kNoAttempt with None when none ended (the time is up, or the
    // wait ended early: the caller looks again), with Stopped when woken, with ConnectFailed and
    // the error when the wait itself failed.
    virtual AttemptEnd WaitForAttempt(std::uint32_t waitMs) = 0;
    // Closes the socket of `slot`, if it has one.
    virtual void CloseAttempt(std::size_t slot) = 0;
    // Makes the socket of `slot`, connected, the transport's connection.
    virtual void KeepAttempt(std::size_t slot) = 0;

protected:
    ~ConnectRace() = default;
};

// The numeric text of `address` with its port: "127.0.0.1:80", "[::1]:80".
void FormatAddress(const Address& address, char* out, std::size_t size);
// The system's text for `error` (errno, or a Winsock code), without a trailing period or line end.
// Each socket file of a platform has one.
void FormatSystemError(int error, char* out, std::size_t size);
// A fault of `kind` with the system's words for `error` (none for 0).
Fault SystemFault(Failure kind, int error);

// What a socket's Open does: resolves `peer` with `resolve`, then races connect attempts over the
// addresses (RFC 8305 section 5) in the order of InterleaveFamilies: the first starts at once,
// each next one `attemptDelayMs` after the one before it started, or at once when an attempt
// fails, while the earlier ones go on; each ends TimedOut `timeoutMs` after its own start. The
// first to connect is kept and every other socket closed. NotResolved when there is no address.
// Stopped, with every socket closed, when `woken` is set before the resolution, during it or
// after it, or when a wait was woken. When every attempt failed, the fault of the last one to end,
// with its address as the peer and the system's words. `trace` has a line for the resolution,
// for each attempt that starts, and for each that ends, connected, failed, timed out or stopped.
// Nothing is allocated.
Fault ConnectToHost(const Resolver& resolve, const Endpoint& peer, std::uint32_t timeoutMs,
                    const std::atomic<bool>& woken, ConnectRace& race, Trace* trace = nullptr,
                    std::uint32_t attemptDelayMs = kAttemptDelayMs);

// What the socket transports of every platform share: the resolver, the stop flag and the trace,
// and an Open that runs ConnectToHost over the platform's system calls.
class SocketTransportBase : public Transport, protected ConnectRace {
public:
    Fault Open(const Endpoint& peer, std::uint32_t timeoutMs) final;
    void SetTrace(Trace* trace) final { trace_ = trace; }

protected:
    SocketTransportBase(Resolver resolve, std::uint32_t attemptDelayMs)
        : resolve_(std::move(resolve)), attemptDelayMs_(attemptDelayMs)
    {
    }
    bool Woken() const { return woken_.load(std::memory_order_acquire); }

    std::atomic<bool> woken_{false};  // set by Wake, for good
    Trace* trace_ = nullptr;

private:
    Resolver resolve_;
    std::uint32_t attemptDelayMs_;
};

}  // namespace bgfetch::platform

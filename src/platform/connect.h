// Name resolution and the connect loop over the resolved addresses, the same for every platform:
// a socket transport supplies only the single connect attempt that its system calls make.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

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

// The addresses of `host` on `port`, in the order to try them; empty when the name does not
// resolve. The library's own is a plain function, which std::function holds without allocating.
using Resolver = std::function<AddressList(const char* host, std::uint16_t port)>;

// The system's resolver (getaddrinfo): any address family, TCP, in the order returned. A single
// blocking call that nothing can wake. An IPv4 address written out in its strict form
// ("127.0.0.1") is taken as it stands, with the one result the resolver would give; an IPv6 one,
// without brackets ("::1"), is read by the system without a look-up (AI_NUMERICHOST), and a host
// with a colon that is no IPv6 address has no address at all. On Windows, Winsock must have been
// started.
AddressList ResolveHost(const char* host, std::uint16_t port);

// What one connect attempt came to: its status and, for Failed, the system's error code.
struct AttemptResult {
    AttemptResult(IoStatus s, int e = 0) : status(s), error(e) {}  // NOLINT: implicit
    IoStatus status;
    int error;
};

// One connect attempt of a transport, to `address` and bounded by `deadline`: Ok once connected,
// with the socket kept; otherwise Failed, TimedOut or Woken, with no socket left open. `last` says
// that no address follows: a transport may then answer Ok with the connection still under way
// and let its first send wait for it, since a failure could lead to no other attempt. Borrowed
// for the call it is handed to, never stored, so it needs no allocation.
class ConnectAttempt {
public:
    template <class Attempt>
    ConnectAttempt(const Attempt& attempt)  // NOLINT: implicit, as a lambda is passed
        : attempt_(&attempt),
          call_([](const void* a, const Address& address, const Deadline& deadline, bool last) {
              return AttemptResult((*static_cast<const Attempt*>(a))(address, deadline, last));
          })
    {
    }
    AttemptResult operator()(const Address& address, const Deadline& deadline, bool last) const
    {
        return call_(attempt_, address, deadline, last);
    }

private:
    const void* attempt_;
    AttemptResult (*call_)(const void*, const Address&, const Deadline&, bool);
};

// What a transport keeps of its last failure, in text, for the outcome and the trace.
struct FailureDetail {
    char address[64] = "";  // of the last connect attempt that failed: "127.0.0.1:80", "[::1]:80"
    char reason[160] = "";  // the system's text for the last failed call
};

// The numeric text of `address` with its port, as FailureDetail::address holds it.
void FormatAddress(const Address& address, char* out, std::size_t size);
// The system's text for `error` (errno, or a Winsock code), without a trailing period or line end.
// Each socket file of a platform has one.
void FormatSystemError(int error, char* out, std::size_t size);

// What Transport::Connect does: resolves `host` with `resolve`, then tries each address in the
// order given, each attempt with a deadline of its own, until one connects (Ok) or, for the last
// address, may be left connecting (Ok too). NotResolved when
// there is no address. Woken, with no further attempt, when `woken` is set before the
// resolution, after it or between two attempts, or when an attempt was woken. Otherwise the
// outcome of the last attempt.
// When given, `detail` holds the last attempt's address and reason afterwards, and `trace` has a
// line for the resolution and for each attempt.
IoStatus ConnectToHost(const Resolver& resolve, const char* host, std::uint16_t port,
                       std::uint32_t timeoutMs, const std::atomic<bool>& woken,
                       const ConnectAttempt& attempt, FailureDetail* detail = nullptr,
                       Trace* trace = nullptr);

}  // namespace bgfetch::platform

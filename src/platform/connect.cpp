#include "platform/connect.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/numbers.h"

namespace bgfetch::platform {

static_assert(sizeof(sockaddr_storage) <= Address::kMaxSize, "an address must fit");
static_assert(alignof(sockaddr_storage) <= 8, "an address must be aligned for the socket calls");

namespace {

struct FreeAddresses {
    void operator()(addrinfo* first) const { ::freeaddrinfo(first); }
};

// The one address of a socket address written out, `size` bytes at `ip`.
AddressList OneAddress(int family, const void* ip, std::size_t size)
{
    Address address{};
    address.family = family;
    address.type = SOCK_STREAM;
    address.protocol = IPPROTO_TCP;
    address.size = size;
    std::memcpy(address.bytes, ip, size);
    AddressList addresses;
    addresses.push_back(address);
    return addresses;
}

}  // namespace

AddressList ResolveHost(const Endpoint& peer)
{
    // An address written out needs no resolver: its one result, as getaddrinfo would give it.
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    v4.sin_port = v6.sin6_port = htons(peer.port);
    if (peer.kind == HostKind::Ipv4) {
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, peer.address.bytes, 4);
        return OneAddress(AF_INET, &v4, sizeof v4);
    }
    if (peer.kind == HostKind::Ipv6) {
        v6.sin6_family = AF_INET6;
        std::memcpy(&v6.sin6_addr, peer.address.bytes, 16);
        return OneAddress(AF_INET6, &v6, sizeof v6);
    }
    AddressList addresses;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    BoundedString<kMaxHost> name;
    name.Assign(peer.Bare());
    addrinfo* first = nullptr;
    if (::getaddrinfo(name.c_str(), Decimal(peer.port).c_str(), &hints, &first) != 0) {
        return addresses;
    }
    const std::unique_ptr<addrinfo, FreeAddresses> found(first);
    for (const addrinfo* at = found.get(); at != nullptr; at = at->ai_next) {
        const auto size = static_cast<std::size_t>(at->ai_addrlen);
        if (at->ai_addr == nullptr || size == 0 || size > Address::kMaxSize) {
            continue;
        }
        Address address{};
        address.family = at->ai_family;
        address.type = at->ai_socktype;
        address.protocol = at->ai_protocol;
        address.size = size;
        std::memcpy(address.bytes, at->ai_addr, size);
        if (!addresses.push_back(address)) {
            break;
        }
    }
    return addresses;
}

void FormatAddress(const Address& address, char* out, std::size_t size)
{
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(address.bytes),
                      static_cast<socklen_t>(address.size), host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        std::snprintf(out, size, "?");
        return;
    }
    const bool v6 = address.family == AF_INET6;
    std::snprintf(out, size, v6 ? "[%s]:%s" : "%s:%s", host, service);
}

Fault SystemFault(Failure kind, int error)
{
    Fault fault(kind);
    if (error != 0) {
        char words[160];
        FormatSystemError(error, words, sizeof words);
        fault.reason.Assign(std::string_view(words).substr(0, fault.reason.kCapacity));
    }
    return fault;
}

AddressList InterleaveFamilies(const AddressList& addresses)
{
    AddressList order;
    if (addresses.empty()) {
        return order;
    }
    const int first = addresses.begin()->family;
    const Address* same = addresses.begin();   // the next of the first family
    const Address* other = addresses.begin();  // the next of any other
    const auto skip = [&](const Address*& at, bool ofFirst) {
        while (at != addresses.end() && (at->family == first) != ofFirst) ++at;
    };
    for (bool takeFirst = true; order.size() < addresses.size(); takeFirst = !takeFirst) {
        skip(same, true);
        skip(other, false);
        if ((takeFirst && same != addresses.end()) || other == addresses.end()) {
            order.push_back(*same++);
        } else {
            order.push_back(*other++);
        }
    }
    return order;
}

namespace {

using Clock = Deadline::Clock;

// What the system's waits take: below INT_MAX (poll) and INFINITE (Winsock).
constexpr std::uint32_t kMaxWaitMs = 0x7FFFFFFEu;

const char* DescribeAttempt(Failure kind, const Fault& fault)
{
    switch (kind) {
        case Failure::None:
            return "connected";
        case Failure::TimedOut:
            return "timed out";
        case Failure::Stopped:
            return "stopped";
        default:
            return fault.reason.empty() ? "failed" : fault.reason.c_str();
    }
}

Fault AttemptFault(const AttemptResult& result)
{
    return result.kind == Failure::ConnectFailed ? SystemFault(result.kind, result.error)
                                                 : Fault(result.kind);
}

// The milliseconds from `now` to `until`, rounded up so that a wait of that length never ends
// before it.
std::uint32_t MsUntil(Clock::time_point now, Clock::time_point until)
{
    if (until <= now) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<std::uint64_t>(ms) >= kMaxWaitMs ? kMaxWaitMs
                                                        : static_cast<std::uint32_t>(ms);
}

// The attempts of one ConnectToHost, slot i for address i: which go on, when each must end, and
// which ended last.
class Attempts {
public:
    Attempts(const AddressList& addresses, ConnectRace& race, Trace* trace)
        : addresses_(addresses), race_(race), trace_(trace)
    {
    }

    bool AllStarted() const { return started_ == addresses_.size(); }
    std::size_t started() const { return started_; }
    std::size_t running() const { return running_; }
    bool Pending(std::size_t slot) const
    {
        return slot < started_ && slot < AddressList::kMaxCount && pending_[slot];
    }
    Clock::time_point End(std::size_t slot) const { return ends_[slot]; }

    // Starts the next attempt, which must end by `end`; answers its slot.
    std::size_t Start(Clock::time_point end, AttemptResult* result)
    {
        const std::size_t slot = started_++;
        ends_[slot] = end;
        Line(slot, "started");
        *result = race_.StartAttempt(slot, addresses_[slot]);
        if (result->pending) {
            pending_[slot] = true;
            ++running_;
        }
        return slot;
    }
    // The attempt in `slot` failed or timed out: its socket goes, and its fault is the one to
    // answer unless another attempt ends after it.
    void Lose(std::size_t slot, const AttemptResult& result)
    {
        race_.CloseAttempt(slot);
        if (pending_[slot]) {
            pending_[slot] = false;
            --running_;
        }
        lastEnded_ = slot;
        lastResult_ = result;
        if (trace_ != nullptr) Line(slot, DescribeAttempt(result.kind, AttemptFault(result)));
    }
    // The end of the race: `winner` becomes the connection, or none does (kNoAttempt: stopped);
    // every other socket goes.
    Fault Finish(std::size_t winner)
    {
        for (std::size_t slot = 0; slot < started_; ++slot) {
            if (slot == winner) continue;
            if (pending_[slot] && winner == AttemptEnd::kNoAttempt) Line(slot, "stopped");
            race_.CloseAttempt(slot);
            pending_[slot] = false;
        }
        running_ = 0;
        if (winner == AttemptEnd::kNoAttempt) return Failure::Stopped;
        race_.KeepAttempt(winner);
        Line(winner, "connected");
        return Failure::None;
    }
    // Every attempt failed: the fault of the last to end, with its address as the peer.
    Fault LastFault() const
    {
        Fault fault = AttemptFault(lastResult_);
        char text[64];
        FormatAddress(addresses_[lastEnded_], text, sizeof text);
        fault.peer.Assign(text);
        return fault;
    }

private:
    // "connect 127.0.0.1:80: <what>", when traced.
    void Line(std::size_t slot, const char* what) const
    {
        if (trace_ == nullptr) return;
        char text[64];
        FormatAddress(addresses_[slot], text, sizeof text);
        TraceLine(trace_, "connect %s: %s", text, what);
    }

    const AddressList& addresses_;
    ConnectRace& race_;
    Trace* trace_;
    Clock::time_point ends_[AddressList::kMaxCount];
    bool pending_[AddressList::kMaxCount] = {};
    std::size_t started_ = 0;
    std::size_t running_ = 0;
    std::size_t lastEnded_ = 0;
    AttemptResult lastResult_ = Failure::ConnectFailed;
};

}  // namespace

Fault ConnectToHost(const Resolver& resolve, const Endpoint& peer, std::uint32_t timeoutMs,
                    const std::atomic<bool>& woken, ConnectRace& race, Trace* trace,
                    std::uint32_t attemptDelayMs)
{
    if (woken.load(std::memory_order_acquire)) {
        return Failure::Stopped;
    }
    const AddressList resolved = resolve(peer);
    if (resolved.empty()) {
        TraceLine(trace, "resolve %s: not resolved", peer.host.c_str());
        return Failure::NotResolved;
    }
    TraceLine(trace, "resolve %s: %u address%s", peer.host.c_str(),
              static_cast<unsigned>(resolved.size()), resolved.size() == 1 ? "" : "es");
    // An unreachable address (an IPv6 one without a route, one dead server of several) must not
    // hold up a reachable one after it for more than the attempt delay.
    const AddressList addresses = InterleaveFamilies(resolved);
    const Clock::duration timeout = std::chrono::milliseconds(timeoutMs);
    const Clock::duration delay = std::chrono::milliseconds(attemptDelayMs);
    Attempts attempts(addresses, race, trace);
    Clock::time_point nextStart = Clock::now();
    for (;;) {
        if (woken.load(std::memory_order_acquire)) {
            return attempts.Finish(AttemptEnd::kNoAttempt);
        }
        const Clock::time_point now = Clock::now();
        for (std::size_t slot = 0; slot < attempts.started(); ++slot) {
            if (attempts.Pending(slot) && now >= attempts.End(slot)) {
                attempts.Lose(slot, Failure::TimedOut);
                nextStart = now;  // a failure starts the next attempt at once
            }
        }
        if (!attempts.AllStarted() && (attempts.running() == 0 || now >= nextStart)) {
            AttemptResult result = Failure::None;
            const std::size_t slot = attempts.Start(now + timeout, &result);
            nextStart = now + delay;
            if (result.pending) continue;
            if (result.kind == Failure::None) return attempts.Finish(slot);
            if (result.kind == Failure::Stopped) return attempts.Finish(AttemptEnd::kNoAttempt);
            attempts.Lose(slot, result);
            nextStart = now;
            continue;
        }
        if (attempts.running() == 0) {
            return attempts.LastFault();  // every attempt has ended, none connected
        }
        // Until the next start or the first time-out, whichever comes first.
        Clock::time_point until = attempts.AllStarted() ? Clock::time_point::max() : nextStart;
        for (std::size_t slot = 0; slot < attempts.started(); ++slot) {
            if (attempts.Pending(slot) && attempts.End(slot) < until) until = attempts.End(slot);
        }
        const AttemptEnd end = race.WaitForAttempt(MsUntil(now, until));
        if (end.result.kind == Failure::Stopped) {
            return attempts.Finish(AttemptEnd::kNoAttempt);
        }
        if (end.slot == AttemptEnd::kNoAttempt) {
            if (end.result.kind != Failure::None) {
                // The wait itself failed, and with it every attempt it waited for.
                for (std::size_t slot = 0; slot < attempts.started(); ++slot) {
                    if (attempts.Pending(slot)) attempts.Lose(slot, end.result);
                }
                nextStart = Clock::now();
            }
            continue;  // else nothing ended yet
        }
        if (!attempts.Pending(end.slot)) {
            continue;
        }
        if (end.result.kind == Failure::None) {
            return attempts.Finish(end.slot);
        }
        attempts.Lose(end.slot, end.result);
        nextStart = Clock::now();
    }
}

Fault SocketTransportBase::Open(const Endpoint& peer, std::uint32_t timeoutMs)
{
    Close();
    return ConnectToHost(resolve_, peer, timeoutMs, woken_, *this, trace_, attemptDelayMs_);
}

}  // namespace bgfetch::platform

// The client over real sockets on loopback: connection failures, time-outs, wake-ups, connection
// reuse across redirects and large bodies. Then the socket transport alone: the order of the
// resolved addresses and the race of connect attempts over them, the time-out rule, and an
// orderly close against a reset. Built for both platforms, so the Windows transport runs these
// under wine too.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/client.h"
#include "loopback_server.h"
#include "platform/connect.h"
#include "platform/deadline.h"
#include "platform/tls.h"
#include "system_network.h"
#include "waker.h"

namespace bgfetch::http {
namespace {

using test::LoopbackServer;
using test::ServerConnection;
using Clock = std::chrono::steady_clock;

TransferSettings Settings(std::uint32_t timeoutMs = 5000)
{
    TransferSettings settings;
    settings.flags = kFollowRedirect | kCheckStatus | kSendBodyInBlocks;
    settings.timeoutMs = timeoutMs;
    return settings;
}

std::string PatternBody(std::size_t size)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i % 251);
    return body;
}

// The library's network makes sockets not yet open, and TLS only over a socket there is.
TEST(SystemNetwork, MakesSocketsAndTlsOverThem)
{
    std::unique_ptr<Network> network = MakeSystemNetwork();
    ASSERT_NE(network, nullptr);
    ConnectionKey key;
    key.scheme.Assign("https");
    key.tls = true;
    MakeEndpoint("127.0.0.1", 443, &key.origin);
    std::unique_ptr<platform::Transport> socket = network->NewSocket(key);
    ASSERT_NE(socket, nullptr);
    EXPECT_FALSE(socket->IsOpen());  // made, not connected
    EXPECT_EQ(network->NewTls(nullptr), nullptr);
    EXPECT_EQ(network->TlsBuilt(), platform::TlsBuilt());
    EXPECT_NE(network->Proxies(), nullptr);
}

TEST(Socket, RefusedAndUnresolvedConnectsFail)
{
    HttpClient refused(MakeSystemNetwork());
    std::string url = "http://127.0.0.1:" + std::to_string(test::UnusedPort()) + "/";
    EXPECT_FALSE(refused.PerformRequest(url.c_str(), Settings()));
    EXPECT_EQ(refused.LastFailure(), Failure::ConnectFailed);

    HttpClient unresolved(MakeSystemNetwork());
    EXPECT_FALSE(unresolved.PerformRequest("http://no-such-host.invalid/", Settings()));
    EXPECT_EQ(unresolved.LastFailure(), Failure::NotResolved);
}

TEST(Socket, StalledReceiveTimesOutAfterTimeoutMs)
{
    LoopbackServer server([](ServerConnection& c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        c.WaitForClientClose();
    });
    HttpClient client(MakeSystemNetwork());
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(client.PerformRequest(server.Url().c_str(), Settings(200)));
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(client.LastFailure(), Failure::TimedOut);
    EXPECT_GE(elapsed, std::chrono::milliseconds(190));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// Stops the request from another thread 50 ms in: it must end at once, as stopped.
void ExpectStopEndsRequestAtOnce(const std::string& url)
{
    HttpClient client(MakeSystemNetwork());
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        client.Stop();
    });
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(client.PerformRequest(url.c_str(), Settings(10000)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(client.LastFailure(), Failure::Stopped);
    stopper.join();
}

TEST(Socket, StopWakesAStalledReceiveAtOnce)
{
    for (const char* head :
         {"HTTP/1.1 200 OK\r\nContent-", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\na",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\na"}) {
        SCOPED_TRACE(head);
        LoopbackServer server([head](ServerConnection& c) {
            c.ReadRequest();
            c.Send(head);
            c.WaitForClientClose();
        });
        ExpectStopEndsRequestAtOnce(server.Url());
    }
}

TEST(Socket, StopWakesAStalledConnectAtOnce)
{
    test::StalledListener listener;
    if (!listener.stalls()) {
        GTEST_SKIP() << "this system refuses a connect to a full queue at once";
    }
    ExpectStopEndsRequestAtOnce(listener.Url());
}

TEST(Socket, RedirectGoesOnOverTheConnectionOrOpensANewOne)
{
    struct Case {
        const char* name;
        std::string redirect;
        int connections;
    };
    const Case cases[] = {
        {"kept", "HTTP/1.1 302 F\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n", 1},
        {"closed",
         "HTTP/1.1 302 F\r\nLocation: /b\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto requests = std::make_shared<std::vector<std::string>>();
        LoopbackServer server(LoopbackServer::Responses(
            {c.redirect, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, requests));
        HttpClient client(MakeSystemNetwork());
        ASSERT_TRUE(client.PerformRequest(server.Url("/a").c_str(), Settings()))
            << FailureName(client.LastFailure());
        EXPECT_EQ(std::string(client.ResponseBody(), client.ResponseBodySize()), "ok");
        EXPECT_EQ(server.connections(), c.connections);
        ASSERT_EQ(requests->size(), 2u);
        EXPECT_EQ(requests->at(1).substr(0, 17), "GET /b HTTP/1.1\r\n");
    }
}

TEST(Socket, LargeBodiesArriveIntactInEveryFraming)
{
    const std::string body = PatternBody(3 * 1024 * 1024 + 17);
    std::string chunked;
    for (std::size_t at = 0; at < body.size(); at += 100000) {
        std::size_t n = std::min<std::size_t>(100000, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        chunked += size + body.substr(at, n) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const std::string responses[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
        "HTTP/1.1 200 OK\r\n\r\n" + body,
    };
    for (const std::string& response : responses) {
        LoopbackServer server([&](ServerConnection& c) {
            c.ReadRequest();
            c.Send(response);
            c.Close();
        });
        HttpClient client(MakeSystemNetwork());
        ASSERT_TRUE(client.PerformRequest(server.Url().c_str(), Settings()))
            << FailureName(client.LastFailure());
        EXPECT_EQ(client.ResponseBodySize(), body.size());
        EXPECT_TRUE(std::string(client.ResponseBody(), client.ResponseBodySize()) == body);
    }
}

}  // namespace
}  // namespace bgfetch::http

namespace bgfetch::platform {
namespace {

using platform::Transport;
using test::LoopbackServer;
using test::ServerConnection;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char* StatusName(const Fault& fault)
{
    return http::FailureName(fault.kind);
}

Endpoint EndpointFor(const char* host, std::uint16_t port)
{
    Endpoint peer;
    EXPECT_TRUE(MakeEndpoint(host, port, &peer));
    return peer;
}

// Answers every name with each of `addresses` ("127.0.0.1", "[::1]") on its port, in that order.
Resolver Loopbacks(std::vector<std::pair<const char*, std::uint16_t>> addresses)
{
    return [addresses](const Endpoint&) {
        AddressList list;
        for (const auto& [host, port] : addresses) {
            for (const Address& address : ResolveHost(EndpointFor(host, port))) {
                list.push_back(address);
            }
        }
        return list;
    };
}

// Answers every name with 127.0.0.1 on each of `ports`, in that order.
Resolver LoopbackPorts(const std::vector<std::uint16_t>& ports)
{
    std::vector<std::pair<const char*, std::uint16_t>> addresses;
    for (std::uint16_t port : ports) addresses.emplace_back("127.0.0.1", port);
    return Loopbacks(addresses);
}

// A server that says its name as soon as a client connects, so the client can tell which one
// it reached.
LoopbackServer::Handler Greeter(const std::string& name)
{
    return [name](ServerConnection& c) {
        c.Send(name);
        c.WaitForClientClose();
    };
}

// Receives until a fault; returns it and appends what came to `*bytes`.
Fault ReceiveAll(Transport& transport, std::string* bytes, std::uint32_t timeoutMs = 5000)
{
    for (;;) {
        char buffer[64];
        std::size_t received = 99;
        Fault fault = transport.Receive(buffer, sizeof buffer, timeoutMs, &received);
        if (fault) {
            EXPECT_EQ(received, 0u);
            return fault;
        }
        bytes->append(buffer, received);
    }
}

// What opening a socket to "any.test" comes to.
Fault ConnectOutcome(Transport& transport, std::uint32_t timeoutMs)
{
    return transport.Open(EndpointFor("any.test", 80), timeoutMs);
}

std::string Greeting(Transport& transport)
{
    char buffer[16];
    std::size_t received = 0;
    if (transport.Receive(buffer, sizeof buffer, 5000, &received)) {
        return "(none)";
    }
    return std::string(buffer, received);
}

using test::Waker;

TEST(Deadline, CountsFromItsStartAndAgainFromEachRestart)
{
    EXPECT_TRUE(Deadline(0).Passed());
    EXPECT_EQ(Deadline(0).LeftMs(UINT32_MAX), 0u);

    const Deadline far(10000);
    EXPECT_FALSE(far.Passed());
    EXPECT_GT(far.LeftMs(UINT32_MAX), 9000u);
    EXPECT_LE(far.LeftMs(UINT32_MAX), 10000u);
    EXPECT_EQ(far.LeftMs(50), 50u);  // capped at what the wait call takes
    EXPECT_EQ(Deadline(UINT32_MAX).LeftMs(INT_MAX), static_cast<std::uint32_t>(INT_MAX));

    Deadline moving(100);
    std::this_thread::sleep_for(milliseconds(60));
    EXPECT_LE(moving.LeftMs(UINT32_MAX), 40u);
    moving.Restart();
    EXPECT_GT(moving.LeftMs(UINT32_MAX), 80u);
    std::this_thread::sleep_for(milliseconds(120));
    EXPECT_TRUE(moving.Passed());
    EXPECT_EQ(moving.LeftMs(UINT32_MAX), 0u);
}

// An IPv4 address written out is taken without the resolver, exactly as the resolver reads it;
// anything that is not strictly four decimal numbers still goes to the resolver, which reads
// "010" as octal, say.
TEST(ResolveHost, AnAddressWrittenOutNeedsNoResolver)
{
    ASSERT_NE(CreateSocketTransport(), nullptr);  // Winsock started, where there is one
    struct Case {
        const char* host;
        const unsigned char quad[4];  // what the address must be; all 0xFF: not that
    };
    const Case cases[] = {
        {"127.0.0.1", {127, 0, 0, 1}},
        {"0.0.0.0", {0, 0, 0, 0}},
        {"10.200.3.255", {10, 200, 3, 255}},
        {"010.0.0.1", {0xFF, 0xFF, 0xFF, 0xFF}},  // octal to the resolver: 8.0.0.1, if anything
        {"1.2.3.256", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"1.2.3.4.", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"1..2.3", {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const AddressList found = ResolveHost(EndpointFor(c.host, 0x1F90));  // 8080
        const bool exact = c.quad[0] != 0xFF || c.quad[1] != 0xFF;
        if (!exact) {
            // Whatever the resolver makes of it, it is not the address the digits spell.
            for (const Address& address : found) {
                EXPECT_FALSE(address.bytes[4] == 1 && address.bytes[5] == 2) << "taken as written";
                EXPECT_FALSE(address.bytes[4] == 10 && address.bytes[7] == 1) << "taken as decimal";
            }
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        const Address& address = *found.begin();
        EXPECT_EQ(address.size, 16u);       // a sockaddr_in: family, port, address, padding
        EXPECT_EQ(address.bytes[2], 0x1F);  // the port in network order
        EXPECT_EQ(address.bytes[3], 0x90);
        EXPECT_EQ(std::memcmp(address.bytes + 4, c.quad, 4), 0);
    }
}

// An IPv6 address in brackets, as the URL's host is, is taken without a look-up: one address, of
// the IPv6 family, with the port. Text with a colon that is no IPv6 address (a zone identifier
// among it) has none.
TEST(ResolveHost, AnIpv6AddressWrittenOutNeedsNoResolver)
{
    ASSERT_NE(CreateSocketTransport(), nullptr);  // Winsock started, where there is one
    struct Case {
        const char* host;
        unsigned char first;  // the address's first and last bytes
        unsigned char last;
    };
    const Case cases[] = {
        {"[::1]", 0x00, 0x01},
        {"[2001:db8::ab]", 0x20, 0xAB},
        {"[::ffff:127.0.0.1]", 0x00, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const AddressList found = ResolveHost(EndpointFor(c.host, 0x1F90));  // 8080
        ASSERT_EQ(found.size(), 1u);
        const Address& address = *found.begin();
        char text[64];
        FormatAddress(address, text, sizeof text);
        EXPECT_EQ(std::string(text).substr(0, 1), "[");
        EXPECT_EQ(address.size, 28u);       // a sockaddr_in6: family, port, flow, address, scope
        EXPECT_EQ(address.bytes[2], 0x1F);  // the port in network order
        EXPECT_EQ(address.bytes[3], 0x90);
        EXPECT_EQ(address.bytes[8], c.first);
        EXPECT_EQ(address.bytes[23], c.last);
    }
    for (const char* host : {"[1::2::3]", "[::g]", "localhost:80", ":", "[fe80::1%25eth0]"}) {
        SCOPED_TRACE(host);
        EXPECT_TRUE(ResolveHost(EndpointFor(host, 80)).empty());
    }
}

// RFC 8305 section 4, from a table: each address is its family ('6' or '4') and a letter, which the
// test keeps in the address's first byte of payload to tell the order.
TEST(InterleaveFamilies, AlternatesFromTheFamilyOfTheFirstAddress)
{
    struct Case {
        const char* given;
        const char* expected;
    };
    const Case cases[] = {
        {"", ""},
        {"6a", "6a"},
        {"6a 6b 4a 4b", "6a 4a 6b 4b"},
        {"4a 6a 6b 6c", "4a 6a 6b 6c"},
        {"4a 4b 4c 6a", "4a 6a 4b 4c"},
        {"6a 4a 6b 4b", "6a 4a 6b 4b"},
        {"4a 4b 4c", "4a 4b 4c"},
        {"6a 6b 6c 4a 4b 4c 4d", "6a 4a 6b 4b 6c 4c 4d"},
        {"4a 6a 4b 4c 6b 6c", "4a 6a 4b 6b 4c 6c"},
        {"6a 6b 6c 6d 6e 6f 6g 6h 4a 4b 4c 4d 4e 4f 4g 4h",
         "6a 4a 6b 4b 6c 4c 6d 4d 6e 4e 6f 4f 6g 4g 6h 4h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        AddressList given;
        for (const char* at = c.given; *at != '\0'; at += at[2] == ' ' ? 3 : 2) {
            Address address{};
            address.family = at[0] - '0';  // only compared
            address.bytes[4] = static_cast<unsigned char>(at[1]);
            given.push_back(address);
        }
        std::string order;
        for (const Address& address : InterleaveFamilies(given)) {
            order += order.empty() ? "" : " ";
            order += static_cast<char>('0' + address.family);
            order += static_cast<char>(address.bytes[4]);
        }
        EXPECT_EQ(order, c.expected);
    }
}

// How a scripted attempt ends, and when: None connects, ConnectFailed is refused, TimedOut never
// answers; at kAtStart, the connect call itself says so.
struct Scripted {
    Failure end;
    int afterMs;
};
constexpr int kAtStart = -1;
const Scripted kSilent{Failure::TimedOut, 0};
Scripted Connects(int afterMs)
{
    return {Failure::None, afterMs};
}
Scripted Refused(int afterMs)
{
    return {Failure::ConnectFailed, afterMs};
}

// A race whose attempts end as scripted, in real time, and that records what ConnectToHost asked
// of it. Each address is 127.0.0.1 on port 1000 + its index in the script.
class ScriptedRace final : public ConnectRace {
public:
    explicit ScriptedRace(std::vector<Scripted> script, const std::atomic<bool>* woken)
        : script_(std::move(script)), woken_(woken)
    {
    }
    Resolver Resolve() const
    {
        std::vector<std::uint16_t> ports;
        for (std::size_t i = 0; i < script_.size(); ++i) {
            ports.push_back(static_cast<std::uint16_t>(1000 + i));
        }
        return LoopbackPorts(ports);
    }

    AttemptResult StartAttempt(std::size_t slot, const Address& address) override
    {
        const std::size_t index = ((address.bytes[2] << 8) | address.bytes[3]) - 1000u;
        started.push_back(static_cast<int>(index));
        startedAt.push_back(Clock::now());
        if (onStart) onStart(started.size() - 1);
        const Scripted& s = script_[index];
        if (s.afterMs == kAtStart) {
            return {s.end, s.end == Failure::ConnectFailed ? 111 : 0};
        }
        slots_[slot] = {index, s.end == Failure::TimedOut ? Clock::time_point::max()
                                                          : Clock::now() + milliseconds(s.afterMs)};
        return AttemptResult::Pending();
    }
    AttemptEnd WaitForAttempt(std::uint32_t waitMs) override
    {
        const Clock::time_point until = Clock::now() + milliseconds(waitMs);
        for (;;) {
            if (woken_->load()) return {AttemptEnd::kNoAttempt, Failure::Stopped};
            const Clock::time_point now = Clock::now();
            for (const auto& [slot, pending] : slots_) {
                if (now >= pending.second) {
                    const Failure end = script_[pending.first].end;
                    return {slot, {end, end == Failure::ConnectFailed ? 111 : 0}};
                }
            }
            if (now >= until) return {AttemptEnd::kNoAttempt, Failure::None};
            std::this_thread::sleep_for(milliseconds(2));
        }
    }
    void CloseAttempt(std::size_t slot) override
    {
        closedAt.emplace(static_cast<int>(slot), Clock::now());
        slots_.erase(slot);
    }
    void KeepAttempt(std::size_t slot) override
    {
        kept = static_cast<int>(slot);
        slots_.erase(slot);
    }

    std::vector<int> started;  // the script's index of each attempt, as they started
    std::vector<Clock::time_point> startedAt;
    std::map<int, Clock::time_point> closedAt;  // by slot: attempt n is slot n
    int kept = -1;
    std::function<void(std::size_t attempt)> onStart;

private:
    std::vector<Scripted> script_;
    const std::atomic<bool>* woken_;
    std::map<std::size_t, std::pair<std::size_t, Clock::time_point>> slots_;  // index, end
};

// The race over scripted attempts: which start, which wins, which fault is answered, and that
// every socket but the winner's is closed. Stops come before the call, during the resolution or
// as an attempt starts.
TEST(ConnectToHost, RacesTheAddressesUntilOneConnectsOrAStop)
{
    constexpr int kNever = -3, kBefore = -2, kDuringResolution = -1;
    struct Case {
        const char* name;
        std::vector<Scripted> script;  // one per address, all of one family: no reordering
        int wakeAt;                    // kNever, kBefore, kDuringResolution or as attempt n starts
        Failure expected;
        std::vector<int> started;
        int winner;  // -1: none
        int peer;    // the address the fault names; -1: none
    };
    const Failure ok = Failure::None, refused = Failure::ConnectFailed,
                  timedOut = Failure::TimedOut, stopped = Failure::Stopped;
    // A delay of 100 ms between starts, a time-out of 500 ms.
    const Case cases[] = {
        {"no address", {}, kNever, Failure::NotResolved, {}, -1, -1},
        {"the first connects at once", {Connects(kAtStart), Connects(0)}, kNever, ok, {0}, 0, -1},
        {"the first connects within the delay",
         {Connects(10), Connects(0)},
         kNever,
         ok,
         {0},
         0,
         -1},
        {"a silent first is overtaken", {kSilent, Connects(10)}, kNever, ok, {0, 1}, 1, -1},
        {"an earlier attempt goes on and wins",
         {Connects(200), Connects(400)},
         kNever,
         ok,
         {0, 1},
         0,
         -1},
        {"refusals start the next ones",
         {Refused(kAtStart), Refused(10), Connects(10)},
         kNever,
         ok,
         {0, 1, 2},
         2,
         -1},
        {"all fail, the last to end timed out",
         {kSilent, Refused(10)},
         kNever,
         timedOut,
         {0, 1},
         -1,
         0},
        {"all fail, the last to end refused",
         {kSilent, Refused(450)},
         kNever,
         refused,
         {0, 1},
         -1,
         1},
        {"a stop before the call", {Connects(0)}, kBefore, stopped, {}, -1, -1},
        {"a stop during the resolution", {Connects(0)}, kDuringResolution, stopped, {}, -1, -1},
        {"a stop as the first starts", {kSilent, Connects(0)}, 0, stopped, {0}, -1, -1},
        {"a stop between starts", {kSilent, kSilent, Connects(0)}, 1, stopped, {0, 1}, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> woken{c.wakeAt == kBefore};
        ScriptedRace race(c.script, &woken);
        int resolutions = 0;
        const Resolver resolve = [&](const Endpoint& peer) {
            ++resolutions;
            EXPECT_EQ(peer.host, "example.test");
            if (c.wakeAt == kDuringResolution) woken = true;
            return race.Resolve()(peer);
        };
        race.onStart = [&](std::size_t attempt) {
            if (c.wakeAt == static_cast<int>(attempt)) woken = true;
        };
        const Fault fault = ConnectToHost(resolve, EndpointFor("example.test", 8080), 500, woken,
                                          race, nullptr, 100);
        EXPECT_STREQ(StatusName(fault), http::FailureName(c.expected));
        EXPECT_EQ(resolutions, c.wakeAt == kBefore ? 0 : 1);
        EXPECT_EQ(race.started, c.started);
        EXPECT_EQ(race.kept, c.winner);
        for (std::size_t slot = 0; slot < race.started.size(); ++slot) {
            EXPECT_EQ(race.closedAt.count(static_cast<int>(slot)), race.kept == int(slot) ? 0u : 1u)
                << "slot " << slot;
        }
        EXPECT_EQ(fault.peer, c.peer < 0 ? "" : "127.0.0.1:" + std::to_string(1000 + c.peer));
    }
}

// RFC 8305 section 5: each next attempt starts the delay after the one before it, or at once when
// one fails; each has the whole time-out from its own start.
TEST(ConnectToHost, StartsAttemptsADelayApartEachWithAFullTimeOut)
{
    std::atomic<bool> woken{false};
    {
        SCOPED_TRACE("three silent addresses");
        ScriptedRace race({kSilent, kSilent, kSilent}, &woken);
        EXPECT_EQ(
            ConnectToHost(race.Resolve(), EndpointFor("h", 1), 200, woken, race, nullptr, 60).kind,
            Failure::TimedOut);
        ASSERT_EQ(race.startedAt.size(), 3u);
        ASSERT_EQ(race.closedAt.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            if (i > 0) {
                EXPECT_GE(race.startedAt[i] - race.startedAt[i - 1], milliseconds(60));
                // Not one after the other's time-out.
                EXPECT_LT(race.startedAt[i] - race.startedAt[i - 1], milliseconds(200));
            }
            EXPECT_GE(race.closedAt[static_cast<int>(i)] - race.startedAt[i], milliseconds(200));
        }
    }
    {
        SCOPED_TRACE("a refusal while an earlier attempt goes on");
        ScriptedRace race({kSilent, Refused(20), Connects(0)}, &woken);
        EXPECT_EQ(
            ConnectToHost(race.Resolve(), EndpointFor("h", 1), 5000, woken, race, nullptr, 500)
                .kind,
            Failure::None);
        ASSERT_EQ(race.startedAt.size(), 3u);
        EXPECT_GE(race.startedAt[1] - race.startedAt[0], milliseconds(500));
        EXPECT_LT(race.startedAt[2] - race.startedAt[1], milliseconds(250));  // not at 1000 ms
        EXPECT_EQ(race.kept, 2);
    }
}

// Real sockets: refused addresses before a live one. With a delay of 5 s between starts, only a
// refusal starting the next attempt at once connects within the bound.
TEST(SocketTransport, ConnectReachesTheFirstAddressThatAnswers)
{
    LoopbackServer a(Greeter("A"));
    LoopbackServer b(Greeter("B"));
    const std::uint16_t refused = test::UnusedPort();
    struct Case {
        const char* name;
        std::vector<std::uint16_t> ports;
        Failure expected;
        const char* greeting;
    };
    const Case cases[] = {
        {"refused, then live", {refused, a.port()}, Failure::None, "A"},
        {"refused twice, then live", {refused, refused, b.port()}, Failure::None, "B"},
        {"the first live one wins", {b.port(), a.port()}, Failure::None, "B"},
        {"every address refused", {refused, refused}, Failure::ConnectFailed, nullptr},
        {"no address", {}, Failure::NotResolved, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Transport> transport = CreateSocketTransport(LoopbackPorts(c.ports), 5000);
        ASSERT_NE(transport, nullptr);
        const Clock::time_point start = Clock::now();
        EXPECT_STREQ(StatusName(ConnectOutcome(*transport, 5000)), http::FailureName(c.expected));
        EXPECT_LT(Clock::now() - start, milliseconds(2500));
        EXPECT_EQ(transport->IsOpen(), c.greeting != nullptr);
        if (c.greeting != nullptr) {
            EXPECT_EQ(Greeting(*transport), c.greeting);
        }
    }
    EXPECT_EQ(a.connections() + b.connections(), 3);  // no attempt after a winner
}

// The lines a traced connect leaves, and the words it keeps of its last failure.
struct TraceRecorder final : platform::Trace {
    void Line(std::string_view text) override { lines.emplace_back(text); }
    // The lines that start "connect <address>: ".
    std::vector<std::string> ConnectLines() const
    {
        std::vector<std::string> connects;
        for (const std::string& line : lines) {
            if (line.rfind("connect ", 0) == 0) connects.push_back(line);
        }
        return connects;
    }
    std::vector<std::string> lines;
};

TEST(SocketTransport, ATracedConnectNamesEachAddressAndKeepsTheWordsOfItsFailure)
{
    LoopbackServer live(Greeter("A"));
    const std::uint16_t refused = test::UnusedPort();
    const std::string refusedAddress = "127.0.0.1:" + std::to_string(refused);
    const std::string liveAddress = "127.0.0.1:" + std::to_string(live.port());
    {
        TraceRecorder trace;
        std::unique_ptr<Transport> transport =
            CreateSocketTransport(LoopbackPorts({refused, live.port()}));
        ASSERT_NE(transport, nullptr);
        transport->SetTrace(&trace);
        ASSERT_FALSE(ConnectOutcome(*transport, 5000));
        ASSERT_EQ(trace.lines.size(), 5u);
        EXPECT_EQ(trace.lines[0], "resolve any.test: 2 addresses");
        EXPECT_EQ(trace.lines[1], "connect " + refusedAddress + ": started");
        EXPECT_EQ(trace.lines[2].rfind("connect " + refusedAddress + ": ", 0), 0u)
            << trace.lines[2];
        EXPECT_EQ(trace.lines[2].find("connected"), std::string::npos) << trace.lines[2];
        EXPECT_EQ(trace.lines[2].find("started"), std::string::npos) << trace.lines[2];
        EXPECT_EQ(trace.lines[3], "connect " + liveAddress + ": started");
        EXPECT_EQ(trace.lines[4], "connect " + liveAddress + ": connected");
    }
    {
        // Untraced, the failure names the address and has the system's words.
        std::unique_ptr<Transport> transport = CreateSocketTransport(LoopbackPorts({refused}));
        const Fault fault = ConnectOutcome(*transport, 5000);
        ASSERT_EQ(fault.kind, Failure::ConnectFailed);
        EXPECT_EQ(fault.peer, refusedAddress);
        EXPECT_NE(fault.reason, "");  // the system's words, whatever they are
        if (!test::RunningUnderWine()) {
            EXPECT_EQ(fault.reason, "Connection refused");
        }
    }
}

// Dead addresses (a full accept queue drops the SYN, as a dead host does) hold up a live one only
// for the attempt delay, not for the time-out; with IPv6 first, the families take turns; when
// every address is dead, the last to time out is the one named.
TEST(SocketTransport, ADeadAddressDelaysTheNextOnlyByTheAttemptDelay)
{
    test::StalledListener dead4;
    if (!dead4.stalls()) {
        GTEST_SKIP() << "this system refuses a connect to a full queue at once";
    }
    test::StalledListener dead6(test::Loopback::V6);
    test::StalledListener dead6b(test::Loopback::V6);
    LoopbackServer live(Greeter("live"));
    const bool v6 = dead6.stalls() && dead6b.stalls();
    const std::string liveAddress = "127.0.0.1:" + std::to_string(live.port());
    struct Case {
        const char* name;
        bool needsV6;
        std::vector<std::pair<const char*, std::uint16_t>> addresses;
        std::uint32_t timeoutMs;
        Failure expected;
        std::vector<std::string> started;  // the addresses in the order their attempts started
        std::string peer;                  // the address a failure names
    };
    const Case cases[] = {
        {"dead, then live",
         false,
         {{"127.0.0.1", dead4.port()}, {"127.0.0.1", live.port()}},
         10000,
         Failure::None,
         {dead4.HostAndPort(), liveAddress},
         ""},
        {"dead v6 twice, then live v4: the v4 one second",
         true,
         {{"[::1]", dead6.port()}, {"[::1]", dead6b.port()}, {"127.0.0.1", live.port()}},
         10000,
         Failure::None,
         {dead6.HostAndPort(), liveAddress},
         ""},
        {"every address dead",
         true,
         {{"127.0.0.1", dead4.port()}, {"[::1]", dead6.port()}},
         300,
         Failure::TimedOut,
         {dead4.HostAndPort(), dead6.HostAndPort()},
         dead6.HostAndPort()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsV6 && !v6) {
            std::printf("[ SKIPPED  ] %s: no stalling ::1 here\n", c.name);
            continue;
        }
        TraceRecorder trace;
        std::unique_ptr<Transport> transport = CreateSocketTransport(Loopbacks(c.addresses));
        ASSERT_NE(transport, nullptr);
        transport->SetTrace(&trace);
        const Clock::time_point start = Clock::now();
        const Fault fault = ConnectOutcome(*transport, c.timeoutMs);
        const auto elapsed = Clock::now() - start;
        EXPECT_STREQ(StatusName(fault), http::FailureName(c.expected));
        std::vector<std::string> started;
        for (const std::string& line : trace.ConnectLines()) {
            const std::size_t end = line.find(": started");
            if (end != std::string::npos) started.push_back(line.substr(8, end - 8));
        }
        EXPECT_EQ(started, c.started);
        EXPECT_GE(elapsed, milliseconds(kAttemptDelayMs));  // the second waited for the delay
        if (c.expected == Failure::None) {
            EXPECT_LT(elapsed, milliseconds(2000));  // far below the time-out
            EXPECT_EQ(trace.ConnectLines().back(), "connect " + liveAddress + ": connected");
            EXPECT_EQ(Greeting(*transport), "live");
        } else {
            EXPECT_GE(elapsed, milliseconds(kAttemptDelayMs + c.timeoutMs));
            EXPECT_LT(elapsed, milliseconds(3000));
            EXPECT_EQ(fault.peer, c.peer);
            EXPECT_EQ(trace.ConnectLines().back(), "connect " + c.peer + ": timed out");
        }
    }
}

TEST(SocketTransport, AStopEndsTheConnectAtOnceAndLeavesNoSocket)
{
    LoopbackServer live(Greeter("live"));
    {
        SCOPED_TRACE("during the resolution");
        std::unique_ptr<Transport> transport;
        const Resolver resolveThenStop = [&](const Endpoint& peer) {
            transport->Wake();
            return LoopbackPorts({live.port()})(peer);
        };
        transport = CreateSocketTransport(resolveThenStop);
        ASSERT_NE(transport, nullptr);
        EXPECT_STREQ(StatusName(ConnectOutcome(*transport, 5000)), "Stopped");
        EXPECT_FALSE(transport->IsOpen());
    }
    test::StalledListener dead;
    test::StalledListener dead2;
    if (!dead.stalls() || !dead2.stalls()) {
        GTEST_SKIP() << "this system refuses a connect to a full queue at once";
    }
    struct Case {
        const char* name;
        std::vector<std::uint16_t> ports;
        std::uint32_t attemptDelayMs;
        int wakeMs;
    };
    const Case cases[] = {
        {"before the next attempt is due", {dead.port(), live.port()}, 5000, 50},
        {"while two attempts are pending", {dead.port(), dead2.port(), dead.port()}, 100, 150},
        {"the only address's attempt", {dead.port()}, kAttemptDelayMs, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Transport> transport =
            CreateSocketTransport(LoopbackPorts(c.ports), c.attemptDelayMs);
        ASSERT_NE(transport, nullptr);
        const int descriptors = test::OpenDescriptors();
        const Clock::time_point start = Clock::now();
        {
            Waker waker(*transport, milliseconds(c.wakeMs));
            EXPECT_STREQ(StatusName(ConnectOutcome(*transport, 10000)), "Stopped");
            EXPECT_LT(Clock::now() - start, milliseconds(c.wakeMs + 2000));
        }
        EXPECT_FALSE(transport->IsOpen());
        EXPECT_EQ(test::OpenDescriptors(), descriptors);  // every attempt's socket closed
    }
    EXPECT_EQ(live.connections(), 0);  // never tried after the stop
}

// The deadline starts again whenever bytes move: a receiver that takes a little now and then
// keeps a send going far beyond its time-out, while one that takes nothing ends it.
TEST(SocketTransport, ASendTimesOutOnlyWhenNoByteMovesForTheTimeOut)
{
    constexpr std::uint32_t kTimeoutMs = 250;
    const std::string payload(64 << 20, 'x');
    std::atomic<std::size_t> arrived{0};
    {
        // 600 ms of 1 MiB per 30 ms, then the rest at once. The steps are large because a full
        // receiver announces a window again only once much of its buffer is free (RFC 9293
        // 3.8.6.2.2), and the sender waits for that.
        LoopbackServer slowReader([&](ServerConnection& c) {
            for (int step = 0; step < 20; ++step) {
                for (std::size_t taken = 0; taken < (1u << 20);) {
                    const std::size_t got = c.ReadSome((1u << 20) - taken, 1000);
                    if (got == 0) {
                        break;
                    }
                    taken += got;
                    arrived += got;
                }
                std::this_thread::sleep_for(milliseconds(30));
            }
            while (arrived < payload.size()) {
                const std::size_t got = c.ReadSome(payload.size() - arrived, 5000);
                if (got == 0) {
                    break;
                }
                arrived += got;
            }
        });
        std::unique_ptr<Transport> transport = CreateSocketTransport();
        ASSERT_NE(transport, nullptr);
        ASSERT_EQ(transport->Open(EndpointFor("127.0.0.1", slowReader.port()), 5000).kind,
                  Failure::None);
        const Clock::time_point start = Clock::now();
        EXPECT_STREQ(StatusName(transport->Send(payload.data(), payload.size(), kTimeoutMs)),
                     "None");
        // Longer than one time-out: one deadline for the whole call would have ended it.
        EXPECT_GT(Clock::now() - start, milliseconds(kTimeoutMs));
    }
    EXPECT_EQ(arrived.load(), payload.size());

    std::atomic<bool> done{false};
    LoopbackServer nonReader([&done](ServerConnection&) {
        for (int i = 0; i < 1000 && !done.load(); ++i) {
            std::this_thread::sleep_for(milliseconds(10));
        }
    });
    std::unique_ptr<Transport> transport = CreateSocketTransport();
    ASSERT_NE(transport, nullptr);
    ASSERT_EQ(transport->Open(EndpointFor("127.0.0.1", nonReader.port()), 5000).kind,
              Failure::None);
    const Clock::time_point start = Clock::now();
    EXPECT_STREQ(StatusName(transport->Send(payload.data(), payload.size(), kTimeoutMs)),
                 "TimedOut");
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(kTimeoutMs - 5));
    EXPECT_LT(elapsed, milliseconds(5000));
    done = true;
}

// Only the peer's FIN reads as the end of the stream (ConnectionClosed); a reset (RST, here a close
// with SO_LINGER 0) is a failure, whether it comes before the receive or while the receive waits,
// so a body that runs until the close can never end on one.
TEST(SocketTransport, AnOrderlyCloseEndsTheStreamAndAResetFails)
{
    struct Case {
        const char* name;
        const char* sent;  // before the close
        int pauseMs;       // after the request, so that the client's receive is already waiting
        bool reset;
    };
    const Case cases[] = {
        {"close after data", "partial", 0, false},
        {"close before any byte", "", 0, false},
        {"close while the receive waits", "", 100, false},
        {"reset after data", "partial", 0, true},
        {"reset before any byte", "", 0, true},
        {"reset while the receive waits", "", 100, true},
        {"reset after data while the receive waits", "partial", 100, true},
    };
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reset && test::RunningUnderWine()) {
            // Wine 8 signals FD_CLOSE without an error and lets recv answer 0 for every one of
            // these resets, whichever side sent it; real Windows answers WSAECONNRESET.
            std::printf("[ SKIPPED  ] %s: wine reports a reset as an orderly close\n", c.name);
            continue;
        }
        LoopbackServer server([&c](ServerConnection& connection) {
            connection.ReadRequest();  // read, so that an orderly close sends a FIN, not a RST
            std::this_thread::sleep_for(milliseconds(c.pauseMs));
            if (*c.sent != '\0') {
                connection.Send(c.sent);
                std::this_thread::sleep_for(milliseconds(c.pauseMs));
            }
            connection.Close(c.reset);
        });
        std::unique_ptr<Transport> transport = CreateSocketTransport();
        ASSERT_NE(transport, nullptr);
        ASSERT_FALSE(transport->Open(EndpointFor("127.0.0.1", server.port()), 5000));
        ASSERT_FALSE(transport->Send(request.data(), request.size(), 5000));
        std::string bytes;
        EXPECT_STREQ(StatusName(ReceiveAll(*transport, &bytes)),
                     c.reset ? "ReceiveFailed" : "ConnectionClosed");
        if (c.reset) {
            EXPECT_EQ(std::string(c.sent).substr(0, bytes.size()), bytes);  // a reset may drop
        } else {
            EXPECT_EQ(bytes, c.sent);
        }
    }
}

}  // namespace
}  // namespace bgfetch::platform

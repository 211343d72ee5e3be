// The client over real sockets on loopback: connection failures, time-outs, wake-ups, connection
// reuse across redirects and large bodies. Then the socket transport alone: the connect over
// every resolved address, the time-out rule, and an orderly close against a reset. Built for
// both platforms, so the Windows transport runs these under wine too.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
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

// Answers every name with 127.0.0.1 on each of `ports`, in that order.
Resolver LoopbackPorts(std::vector<std::uint16_t> ports)
{
    return [ports](const Endpoint&) {
        AddressList addresses;
        for (std::uint16_t port : ports) {
            for (const Address& address : ResolveHost(EndpointFor("127.0.0.1", port))) {
                addresses.push_back(address);
            }
        }
        return addresses;
    };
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

// The connect loop over scripted attempts: which addresses are tried, in which order, and what
// Connect answers. Wakes come before the call, during the resolution or after an attempt.
TEST(ConnectToHost, TriesEachAddressInOrderUntilOneConnectsOrAStop)
{
    constexpr int kNever = -3, kBefore = -2, kDuringResolution = -1;
    struct Case {
        const char* name;
        std::vector<Failure> outcomes;  // one attempt's outcome per address
        int wakeAt;                     // kNever, kBefore, kDuringResolution or after attempt n
        Failure expected;
        std::size_t tries;
    };
    const Failure ok = Failure::None, refused = Failure::ConnectFailed,
                  timedOut = Failure::TimedOut, stopped = Failure::Stopped;
    const Case cases[] = {
        {"no address", {}, kNever, Failure::NotResolved, 0},
        {"the first connects", {ok, ok}, kNever, ok, 1},
        {"the third connects", {refused, timedOut, ok}, kNever, ok, 3},
        {"all fail, the last timed out", {refused, timedOut}, kNever, timedOut, 2},
        {"all fail, the last refused", {timedOut, refused}, kNever, refused, 2},
        {"a woken attempt ends it", {refused, stopped, ok}, kNever, stopped, 2},
        {"a stop between attempts", {refused, ok}, 0, stopped, 1},
        {"a stop before the call", {ok}, kBefore, stopped, 0},
        {"a stop during the resolution", {ok}, kDuringResolution, stopped, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> woken{c.wakeAt == kBefore};
        int resolutions = 0;
        const Resolver resolve = [&](const Endpoint& peer) {
            ++resolutions;
            EXPECT_EQ(peer.host, "example.test");
            EXPECT_EQ(peer.port, 8080);
            if (c.wakeAt == kDuringResolution) {
                woken = true;
            }
            AddressList addresses(c.outcomes.size());
            for (std::size_t i = 0; i < addresses.size(); ++i) {
                addresses[i].family = static_cast<int>(i);  // which address an attempt got
            }
            return addresses;
        };
        std::vector<int> tried;
        const auto attempt = [&](const Address& address, const Deadline&) {
            tried.push_back(address.family);
            if (c.wakeAt == static_cast<int>(tried.size()) - 1) {
                woken = true;
            }
            return c.outcomes[static_cast<std::size_t>(address.family)];
        };
        EXPECT_STREQ(StatusName(ConnectToHost(resolve, EndpointFor("example.test", 8080), 5000,
                                              woken, attempt)),
                     http::FailureName(c.expected));
        EXPECT_EQ(resolutions, c.wakeAt == kBefore ? 0 : 1);
        ASSERT_EQ(tried.size(), c.tries);
        for (std::size_t i = 0; i < tried.size(); ++i) {
            EXPECT_EQ(tried[i], static_cast<int>(i));
        }
    }
}

TEST(ConnectToHost, EachAttemptHasAFullTimeOutOfItsOwn)
{
    std::atomic<bool> woken{false};
    std::vector<std::uint32_t> leftAtStart;
    const auto slowFailure = [&](const Address&, const Deadline& deadline) {
        leftAtStart.push_back(deadline.LeftMs(UINT32_MAX));
        std::this_thread::sleep_for(milliseconds(60));
        return Failure::TimedOut;
    };
    const Resolver three = [](const Endpoint&) { return AddressList(3); };
    EXPECT_EQ(ConnectToHost(three, EndpointFor("h", 1), 100, woken, slowFailure).kind,
              Failure::TimedOut);
    ASSERT_EQ(leftAtStart.size(), 3u);
    for (std::uint32_t left : leftAtStart) {
        EXPECT_GE(left, 90u);  // one deadline for all three would have left at most 40 ms
    }
}

// Real sockets: a refused or stalled address before a live one, against each other.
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
        std::unique_ptr<Transport> transport = CreateSocketTransport(LoopbackPorts(c.ports));
        ASSERT_NE(transport, nullptr);
        EXPECT_STREQ(StatusName(ConnectOutcome(*transport, 5000)), http::FailureName(c.expected));
        if (c.greeting != nullptr) {
            EXPECT_TRUE(transport->IsOpen());
            EXPECT_EQ(Greeting(*transport), c.greeting);
        }
    }
}

// The lines a traced connect leaves, and the words it keeps of its last failure.
struct TraceRecorder final : platform::Trace {
    void Line(std::string_view text) override { lines.emplace_back(text); }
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
        ASSERT_EQ(trace.lines.size(), 3u);
        EXPECT_EQ(trace.lines[0], "resolve any.test: 2 addresses");
        EXPECT_EQ(trace.lines[1].rfind("connect " + refusedAddress + ": ", 0), 0u)
            << trace.lines[1];
        EXPECT_EQ(trace.lines[1].find("connected"), std::string::npos) << trace.lines[1];
        EXPECT_EQ(trace.lines[2], "connect " + liveAddress + ": connected");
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

TEST(SocketTransport, EachConnectAttemptIsBoundedByTheTimeOut)
{
    test::StalledListener stalled;
    if (!stalled.stalls()) {
        GTEST_SKIP() << "this system refuses a connect to a full queue at once";
    }
    LoopbackServer live(Greeter("live"));
    struct Case {
        const char* name;
        std::vector<std::uint16_t> ports;
        Failure expected;
        int stalls;  // the attempts that must wait out the time-out
    };
    const Case cases[] = {
        {"stalled, then live", {stalled.port(), live.port()}, Failure::None, 1},
        {"stalled twice", {stalled.port(), stalled.port()}, Failure::TimedOut, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Transport> transport = CreateSocketTransport(LoopbackPorts(c.ports));
        ASSERT_NE(transport, nullptr);
        const Clock::time_point start = Clock::now();
        EXPECT_STREQ(StatusName(ConnectOutcome(*transport, 200)), http::FailureName(c.expected));
        const auto elapsed = Clock::now() - start;
        EXPECT_GE(elapsed, c.stalls * milliseconds(195));
        EXPECT_LT(elapsed, c.stalls * milliseconds(200) + milliseconds(3000));
        if (c.expected == Failure::None) {
            EXPECT_EQ(Greeting(*transport), "live");
        }
    }
}

TEST(SocketTransport, AStopEndsTheConnectAtOnceAndTriesNoFurtherAddress)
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
    test::StalledListener stalled;
    if (!stalled.stalls()) {
        GTEST_SKIP() << "this system refuses a connect to a full queue at once";
    }
    {
        SCOPED_TRACE("during a stalled attempt");
        std::unique_ptr<Transport> transport =
            CreateSocketTransport(LoopbackPorts({stalled.port(), live.port()}));
        ASSERT_NE(transport, nullptr);
        Waker waker(*transport, milliseconds(50));
        const Clock::time_point start = Clock::now();
        EXPECT_STREQ(StatusName(ConnectOutcome(*transport, 10000)), "Stopped");
        EXPECT_LT(Clock::now() - start, milliseconds(3000));
        EXPECT_FALSE(transport->IsOpen());  // the live address after it was not tried
    }
    {
        SCOPED_TRACE("during the only address's stalled attempt");
        std::unique_ptr<Transport> transport =
            CreateSocketTransport(LoopbackPorts({stalled.port()}));
        ASSERT_NE(transport, nullptr);
        Waker waker(*transport, milliseconds(50));
        const Clock::time_point start = Clock::now();
        EXPECT_STREQ(StatusName(ConnectOutcome(*transport, 10000)), "Stopped");
        EXPECT_LT(Clock::now() - start, milliseconds(3000));
    }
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

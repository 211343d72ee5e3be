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
#include "socket_connector.h"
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

// Through a proxy the transport is a plain one, to the proxy: the client lays a tunnel and TLS
// over it for https.
TEST(SocketConnector, MakesATransportForHttpAndHttpsDirectOrToTheirProxy)
{
    struct Case {
        const char* scheme;
        const char* proxy;
        bool made;
    };
    const Case cases[] = {
        {"http", "", true},
        {"HTTP", "", true},
        {"https", "", true},  // TLS over a socket, or in a build without TLS its refusal
        {"ftp", "", false},
        {"http", "proxy.test:3128", true},
        {"https", "proxy.test:3128", true},
        {"ftp", "proxy.test:3128", false},
    };
    std::unique_ptr<Connector> connector = MakeSocketConnector();
    ASSERT_NE(connector, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + " " + c.proxy);
        ConnectionKey key;
        key.scheme.Assign(c.scheme);
        key.host.Assign("127.0.0.1");
        key.port = 80;
        key.proxy.Assign(c.proxy);
        std::unique_ptr<platform::Transport> transport = connector->MakeTransport(key);
        EXPECT_EQ(transport != nullptr, c.made);
        if (transport) {
            EXPECT_FALSE(transport->IsOpen());  // made, not connected
        }
    }
}

TEST(Socket, RefusedAndUnresolvedConnectsFail)
{
    HttpClient refused(MakeSocketConnector());
    std::string url = "http://127.0.0.1:" + std::to_string(test::UnusedPort()) + "/";
    EXPECT_FALSE(refused.PerformRequest(url.c_str(), Settings()));
    EXPECT_EQ(refused.LastFailure(), Failure::ConnectFailed);

    HttpClient unresolved(MakeSocketConnector());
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
    HttpClient client(MakeSocketConnector());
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
    HttpClient client(MakeSocketConnector());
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
        HttpClient client(MakeSocketConnector());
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
        HttpClient client(MakeSocketConnector());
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

using platform::IoStatus;
using platform::Transport;
using test::LoopbackServer;
using test::ServerConnection;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char* StatusName(IoStatus status)
{
    switch (status) {
        case IoStatus::Ok:
            return "Ok";
        case IoStatus::Closed:
            return "Closed";
        case IoStatus::NotResolved:
            return "NotResolved";
        case IoStatus::Failed:
            return "Failed";
        case IoStatus::TimedOut:
            return "TimedOut";
        case IoStatus::Woken:
            return "Woken";
        case IoStatus::TlsFailed:
            return "TlsFailed";
    }
    return "?";
}

// Answers every name with 127.0.0.1 on each of `ports`, in that order.
Resolver LoopbackPorts(std::vector<std::uint16_t> ports)
{
    return [ports](const char*, std::uint16_t) {
        AddressList addresses;
        for (std::uint16_t port : ports) {
            for (const Address& address : ResolveHost("127.0.0.1", port)) {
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

// Receives until anything but Ok; returns that status and appends what came to `*bytes`.
IoStatus ReceiveAll(Transport& transport, std::string* bytes, std::uint32_t timeoutMs = 5000)
{
    for (;;) {
        char buffer[64];
        std::size_t received = 99;
        const IoStatus status = transport.Receive(buffer, sizeof buffer, timeoutMs, &received);
        if (status != IoStatus::Ok) {
            EXPECT_EQ(received, 0u);
            return status;
        }
        bytes->append(buffer, received);
    }
}

// What connecting comes to: Connect's answer or, for a connection it left under way (the last
// address's, natively), that of the first send, which finishes it.
IoStatus ConnectOutcome(Transport& transport, std::uint32_t timeoutMs)
{
    const IoStatus status = transport.Connect("any.test", 80, timeoutMs);
    if (status != IoStatus::Ok || !transport.Connecting()) {
        return status;
    }
    const IoStatus sent = transport.Send("\n", 1, timeoutMs);
    EXPECT_EQ(transport.Connecting(), sent != IoStatus::Ok);
    return sent;
}

std::string Greeting(Transport& transport)
{
    char buffer[16];
    std::size_t received = 0;
    if (transport.Receive(buffer, sizeof buffer, 5000, &received) != IoStatus::Ok) {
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
        const AddressList found = ResolveHost(c.host, 0x1F90);  // 8080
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

// An IPv6 address, given without brackets as the client hands it over, is read by the system
// without a look-up: one address, of the IPv6 family, with the port. Text with a colon that is
// no IPv6 address (a zone identifier among it) has none.
TEST(ResolveHost, AnIpv6AddressWrittenOutNeedsNoResolver)
{
    ASSERT_NE(CreateSocketTransport(), nullptr);  // Winsock started, where there is one
    struct Case {
        const char* host;
        unsigned char first;  // the address's first and last bytes
        unsigned char last;
    };
    const Case cases[] = {
        {"::1", 0x00, 0x01},
        {"2001:db8::ab", 0x20, 0xAB},
        {"::ffff:127.0.0.1", 0x00, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const AddressList found = ResolveHost(c.host, 0x1F90);  // 8080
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
    for (const char* host : {"1::2::3", "::g", "localhost:80", ":"}) {
        SCOPED_TRACE(host);
        EXPECT_TRUE(ResolveHost(host, 80).empty());
    }
}

// The connect loop over scripted attempts: which addresses are tried, in which order, and what
// Connect answers. Wakes come before the call, during the resolution or after an attempt.
TEST(ConnectToHost, TriesEachAddressInOrderUntilOneConnectsOrAStop)
{
    constexpr int kNever = -3, kBefore = -2, kDuringResolution = -1;
    struct Case {
        const char* name;
        std::vector<IoStatus> outcomes;  // one attempt's outcome per address
        int wakeAt;                      // kNever, kBefore, kDuringResolution or after attempt n
        IoStatus expected;
        std::size_t tries;
    };
    const Case cases[] = {
        {"no address", {}, kNever, IoStatus::NotResolved, 0},
        {"the first connects", {IoStatus::Ok, IoStatus::Ok}, kNever, IoStatus::Ok, 1},
        {"the third connects",
         {IoStatus::Failed, IoStatus::TimedOut, IoStatus::Ok},
         kNever,
         IoStatus::Ok,
         3},
        {"all fail, the last timed out",
         {IoStatus::Failed, IoStatus::TimedOut},
         kNever,
         IoStatus::TimedOut,
         2},
        {"all fail, the last refused",
         {IoStatus::TimedOut, IoStatus::Failed},
         kNever,
         IoStatus::Failed,
         2},
        {"a woken attempt ends it",
         {IoStatus::Failed, IoStatus::Woken, IoStatus::Ok},
         kNever,
         IoStatus::Woken,
         2},
        {"a stop between attempts", {IoStatus::Failed, IoStatus::Ok}, 0, IoStatus::Woken, 1},
        {"a stop before the call", {IoStatus::Ok}, kBefore, IoStatus::Woken, 0},
        {"a stop during the resolution", {IoStatus::Ok}, kDuringResolution, IoStatus::Woken, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> woken{c.wakeAt == kBefore};
        int resolutions = 0;
        const Resolver resolve = [&](const char* host, std::uint16_t port) {
            ++resolutions;
            EXPECT_STREQ(host, "example.test");
            EXPECT_EQ(port, 8080);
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
        const auto attempt = [&](const Address& address, const Deadline&, bool last) {
            EXPECT_EQ(last, address.family == static_cast<int>(c.outcomes.size()) - 1);
            tried.push_back(address.family);
            if (c.wakeAt == static_cast<int>(tried.size()) - 1) {
                woken = true;
            }
            return c.outcomes[static_cast<std::size_t>(address.family)];
        };
        EXPECT_EQ(StatusName(ConnectToHost(resolve, "example.test", 8080, 5000, woken, attempt)),
                  std::string(StatusName(c.expected)));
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
    const auto slowFailure = [&](const Address&, const Deadline& deadline, bool) {
        leftAtStart.push_back(deadline.LeftMs(UINT32_MAX));
        std::this_thread::sleep_for(milliseconds(60));
        return IoStatus::TimedOut;
    };
    const Resolver three = [](const char*, std::uint16_t) { return AddressList(3); };
    EXPECT_EQ(ConnectToHost(three, "h", 1, 100, woken, slowFailure), IoStatus::TimedOut);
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
        IoStatus expected;
        const char* greeting;
    };
    const Case cases[] = {
        {"refused, then live", {refused, a.port()}, IoStatus::Ok, "A"},
        {"refused twice, then live", {refused, refused, b.port()}, IoStatus::Ok, "B"},
        {"the first live one wins", {b.port(), a.port()}, IoStatus::Ok, "B"},
        {"every address refused", {refused, refused}, IoStatus::Failed, nullptr},
        {"no address", {}, IoStatus::NotResolved, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Transport> transport = CreateSocketTransport(LoopbackPorts(c.ports));
        ASSERT_NE(transport, nullptr);
        EXPECT_STREQ(StatusName(ConnectOutcome(*transport, 5000)), StatusName(c.expected));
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
        ASSERT_EQ(transport->Connect("any.test", 80, 5000), IoStatus::Ok);
        ASSERT_EQ(trace.lines.size(), 3u);
        EXPECT_EQ(trace.lines[0], "resolve any.test: 2 addresses");
        EXPECT_EQ(trace.lines[1].rfind("connect " + refusedAddress + ": ", 0), 0u)
            << trace.lines[1];
        EXPECT_EQ(trace.lines[1].find("connected"), std::string::npos) << trace.lines[1];
        EXPECT_EQ(trace.lines[2], "connect " + liveAddress + ": connected");
    }
    {
        // Untraced, the one address's failure shows in the first send.
        std::unique_ptr<Transport> transport = CreateSocketTransport(LoopbackPorts({refused}));
        ASSERT_EQ(ConnectOutcome(*transport, 5000), IoStatus::Failed);
        EXPECT_EQ(std::string(transport->PeerAddress()), refusedAddress);
        EXPECT_STRNE(transport->SystemReason(), "");  // the system's words, whatever they are
        if (!test::RunningUnderWine()) {
            EXPECT_STREQ(transport->SystemReason(), "Connection refused");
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
        IoStatus expected;
        int stalls;  // the attempts that must wait out the time-out
    };
    const Case cases[] = {
        {"stalled, then live", {stalled.port(), live.port()}, IoStatus::Ok, 1},
        {"stalled twice", {stalled.port(), stalled.port()}, IoStatus::TimedOut, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Transport> transport = CreateSocketTransport(LoopbackPorts(c.ports));
        ASSERT_NE(transport, nullptr);
        const Clock::time_point start = Clock::now();
        EXPECT_STREQ(StatusName(ConnectOutcome(*transport, 200)), StatusName(c.expected));
        const auto elapsed = Clock::now() - start;
        EXPECT_GE(elapsed, c.stalls * milliseconds(195));
        EXPECT_LT(elapsed, c.stalls * milliseconds(200) + milliseconds(3000));
        if (c.expected == IoStatus::Ok) {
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
        const Resolver resolveThenStop = [&](const char* host, std::uint16_t port) {
            transport->Wake();
            return LoopbackPorts({live.port()})(host, port);
        };
        transport = CreateSocketTransport(resolveThenStop);
        ASSERT_NE(transport, nullptr);
        EXPECT_STREQ(StatusName(transport->Connect("any.test", 80, 5000)), "Woken");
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
        EXPECT_STREQ(StatusName(transport->Connect("any.test", 80, 10000)), "Woken");
        EXPECT_LT(Clock::now() - start, milliseconds(3000));
        EXPECT_FALSE(transport->IsOpen());  // the live address after it was not tried
    }
    {
        // The last address's connection, left under way, is woken in the send that waits for it.
        SCOPED_TRACE("during the send that finishes a stalled connect");
        std::unique_ptr<Transport> transport =
            CreateSocketTransport(LoopbackPorts({stalled.port()}));
        ASSERT_NE(transport, nullptr);
        Waker waker(*transport, milliseconds(50));
        const Clock::time_point start = Clock::now();
        EXPECT_STREQ(StatusName(ConnectOutcome(*transport, 10000)), "Woken");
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
        ASSERT_EQ(transport->Connect("127.0.0.1", slowReader.port(), 5000), IoStatus::Ok);
        const Clock::time_point start = Clock::now();
        EXPECT_STREQ(StatusName(transport->Send(payload.data(), payload.size(), kTimeoutMs)), "Ok");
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
    ASSERT_EQ(transport->Connect("127.0.0.1", nonReader.port(), 5000), IoStatus::Ok);
    const Clock::time_point start = Clock::now();
    EXPECT_STREQ(StatusName(transport->Send(payload.data(), payload.size(), kTimeoutMs)),
                 "TimedOut");
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(kTimeoutMs - 5));
    EXPECT_LT(elapsed, milliseconds(5000));
    done = true;
}

// Only the peer's FIN reads as the end of the stream (Closed); a reset (RST, here a close with
// SO_LINGER 0) is a failure, whether it comes before the receive or while the receive waits, so
// a body that runs until the close can never end on one.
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
        ASSERT_EQ(transport->Connect("127.0.0.1", server.port(), 5000), IoStatus::Ok);
        ASSERT_EQ(transport->Send(request.data(), request.size(), 5000), IoStatus::Ok);
        std::string bytes;
        EXPECT_STREQ(StatusName(ReceiveAll(*transport, &bytes)), c.reset ? "Failed" : "Closed");
        if (c.reset) {
            EXPECT_EQ(std::string(c.sent).substr(0, bytes.size()), bytes);  // a reset may drop
        } else {
            EXPECT_EQ(bytes, c.sent);
        }
    }
}

}  // namespace
}  // namespace bgfetch::platform

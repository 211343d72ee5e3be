// The TLS transport over the socket transport, against loopback servers that speak no TLS: what
// the lower transport says during the handshake (refused, silent, woken) passes through as its
// own fault, and bytes that are not TLS are a refusal of the TLS layer. Certificates and real
// TLS servers are tests/tls/'s. Built for both platforms.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "http/connector.h"
#include "loopback_server.h"
#include "platform/socket.h"
#include "platform/tls.h"
#include "system_network.h"
#include "waker.h"

namespace bgfetch::platform {
namespace {

using test::LoopbackServer;
using test::ServerConnection;
using Clock = std::chrono::steady_clock;

Endpoint Loopback(std::uint16_t port)
{
    Endpoint peer;
    MakeEndpoint("127.0.0.1", port, &peer);
    return peer;
}

// TLS over a socket open to `port`, as the connector lays it; null when the socket did not open.
std::unique_ptr<Transport> OpenSocketForTls(std::uint16_t port)
{
    std::unique_ptr<Transport> socket = CreateSocketTransport();
    EXPECT_FALSE(socket->Open(Loopback(port), 5000));
    std::unique_ptr<Transport> tls = CreateTlsTransport(std::move(socket));
    EXPECT_NE(tls, nullptr);
    return tls;
}

long MsSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST(TlsTransport, NeedsALowerTransport)
{
    EXPECT_EQ(CreateTlsTransport(nullptr), nullptr);
}

// The connection a TLS layer goes over is the socket's: a refusal is its fault, with its words.
TEST(TlsTransport, ARefusedConnectIsTheSocketsFailure)
{
    if (!TlsBuilt()) GTEST_SKIP() << "built without TLS";
    std::unique_ptr<http::Connector> connector =
        std::make_unique<http::Connector>(MakeSystemNetwork());
    http::ConnectionKey key;
    key.scheme.Assign("https");
    key.tls = true;
    MakeEndpoint("127.0.0.1", test::UnusedPort(), &key.origin);
    StopSignal stop;
    std::unique_ptr<Transport> made;
    const Fault fault = connector->Connect(key, 5000, stop, nullptr, &made);
    EXPECT_EQ(fault.kind, Failure::ConnectFailed);
    EXPECT_NE(fault.peer, "");
    EXPECT_NE(fault.reason, "");
    EXPECT_EQ(made, nullptr);
}

// A server that takes the connection and never answers the ClientHello.
LoopbackServer::Handler Silent()
{
    return [](ServerConnection& connection) { connection.WaitForClientClose(); };
}

TEST(TlsTransport, ASilentServerTimesTheHandshakeOut)
{
    if (!TlsBuilt()) GTEST_SKIP() << "built without TLS";
    LoopbackServer server(Silent());
    std::unique_ptr<Transport> tls = OpenSocketForTls(server.port());
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(tls->Open(Loopback(server.port()), 200).kind, Failure::TimedOut);
    const long took = MsSince(start);
    EXPECT_GE(took, 150);
    EXPECT_LT(took, 5000);
}

TEST(TlsTransport, AWakeEndsTheHandshakeAtOnce)
{
    if (!TlsBuilt()) GTEST_SKIP() << "built without TLS";
    LoopbackServer server(Silent());
    std::unique_ptr<Transport> tls = OpenSocketForTls(server.port());
    const Clock::time_point start = Clock::now();
    Fault fault;
    {
        test::Waker waker(*tls, std::chrono::milliseconds(100));
        fault = tls->Open(Loopback(server.port()), 30000);
    }
    EXPECT_EQ(fault.kind, Failure::Stopped);
    EXPECT_LT(MsSince(start), 5000);
}

TEST(TlsTransport, BytesThatAreNotTlsAreRefused)
{
    if (!TlsBuilt()) GTEST_SKIP() << "built without TLS";
    // A plain HTTP server's answer to a ClientHello.
    LoopbackServer server([](ServerConnection& connection) {
        connection.ReadSome(4096);
        connection.Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        connection.WaitForClientClose();
    });
    std::unique_ptr<Transport> tls = OpenSocketForTls(server.port());
    const Fault fault = tls->Open(Loopback(server.port()), 5000);
    EXPECT_EQ(fault.kind, Failure::TlsHandshakeFailed);
    EXPECT_NE(fault.reason, "");
    // Nothing more goes over a refused connection.
    std::size_t received = 1;
    char byte = 0;
    EXPECT_TRUE(tls->Receive(&byte, 1, 100, &received));
    EXPECT_EQ(received, 0u);
}

}  // namespace
}  // namespace bgfetch::platform

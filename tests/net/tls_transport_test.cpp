// The TLS transport over the socket transport, against loopback servers that speak no TLS: what
// the lower transport says during the handshake (refused, silent, woken) passes through as its
// own status, and bytes that are not TLS are a refusal of the TLS layer. Certificates and real
// TLS servers are tests/tls/'s. Built for both platforms.
#include "platform/tls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "loopback_server.h"
#include "platform/socket.h"
#include "waker.h"

namespace bgfetch::platform {
namespace {

using test::LoopbackServer;
using test::ServerConnection;
using Clock = std::chrono::steady_clock;

std::unique_ptr<Transport> MakeTls()
{
    std::unique_ptr<Transport> tls = CreateTlsTransport(CreateSocketTransport());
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

TEST(TlsTransport, ARefusedConnectIsTheSocketsFailure)
{
    if (!TlsBuilt()) GTEST_SKIP() << "built without TLS";
    std::unique_ptr<Transport> tls = MakeTls();
    const IoStatus status = tls->Connect("127.0.0.1", test::UnusedPort(), 5000);
    EXPECT_EQ(status, IoStatus::Failed);
    EXPECT_EQ(tls->TlsFailure(), TlsProblem::None);
    EXPECT_NE(std::string(tls->PeerAddress()), "");
    EXPECT_NE(std::string(tls->SystemReason()), "");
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
    std::unique_ptr<Transport> tls = MakeTls();
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(tls->Connect("127.0.0.1", server.port(), 200), IoStatus::TimedOut);
    const long took = MsSince(start);
    EXPECT_GE(took, 150);
    EXPECT_LT(took, 5000);
    EXPECT_EQ(tls->TlsFailure(), TlsProblem::None);
}

TEST(TlsTransport, AWakeEndsTheHandshakeAtOnce)
{
    if (!TlsBuilt()) GTEST_SKIP() << "built without TLS";
    LoopbackServer server(Silent());
    std::unique_ptr<Transport> tls = MakeTls();
    const Clock::time_point start = Clock::now();
    IoStatus status = IoStatus::Ok;
    {
        test::Waker waker(*tls, std::chrono::milliseconds(100));
        status = tls->Connect("127.0.0.1", server.port(), 30000);
    }
    EXPECT_EQ(status, IoStatus::Woken);
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_EQ(tls->TlsFailure(), TlsProblem::None);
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
    std::unique_ptr<Transport> tls = MakeTls();
    EXPECT_EQ(tls->Connect("127.0.0.1", server.port(), 5000), IoStatus::TlsFailed);
    EXPECT_EQ(tls->TlsFailure(), TlsProblem::Handshake);
    EXPECT_NE(std::string(tls->SystemReason()), "");
    // Nothing more goes over a refused connection.
    std::size_t received = 1;
    char byte = 0;
    EXPECT_NE(tls->Receive(&byte, 1, 100, &received), IoStatus::Ok);
    EXPECT_EQ(received, 0u);
}

}  // namespace
}  // namespace bgfetch::platform

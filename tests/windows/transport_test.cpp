// The platform's socket transport on its own, against loopback servers: what each call answers
// as the data arrives in pieces, the peer ends or resets the connection, a wait times out, the
// send buffers fill up, and Wake comes before, during and after a wait.
// Nothing here is Windows-only: the POSIX transport passes the same tests. The connect over
// several addresses, the time-out rule and the reset cases are in tests/net/socket_test.cpp,
// which runs under wine as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "loopback_server.h"
#include "platform/socket.h"
#include "waker.h"

namespace bgfetch::platform {
namespace {

using platform::Transport;
using test::LoopbackServer;
using test::ServerConnection;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kRequest = "GET / HTTP/1.1\r\n\r\n";

Endpoint Loopback(std::uint16_t port)
{
    Endpoint peer;
    MakeEndpoint("127.0.0.1", port, &peer);
    return peer;
}

std::unique_ptr<Transport> Connected(const LoopbackServer& server)
{
    std::unique_ptr<Transport> transport = CreateSocketTransport();
    EXPECT_NE(transport, nullptr);
    if (transport != nullptr) {
        EXPECT_FALSE(transport->Open(Loopback(server.port()), 5000));
        EXPECT_TRUE(transport->IsOpen());
    }
    return transport;
}

// Receives until a fault; returns its kind and appends what came to `*bytes`.
Failure ReceiveAll(Transport& transport, std::string* bytes, std::uint32_t timeoutMs = 5000)
{
    for (;;) {
        char buffer[16];
        std::size_t received = 99;
        const Fault fault = transport.Receive(buffer, sizeof buffer, timeoutMs, &received);
        if (fault) {
            EXPECT_EQ(received, 0u);
            return fault.kind;
        }
        EXPECT_GT(received, 0u);
        bytes->append(buffer, received);
    }
}

using test::Waker;

TEST(SocketTransport, ReceivesPiecesAsTheyComeThenClosedForGood)
{
    LoopbackServer server([](ServerConnection& c) {
        c.ReadRequest();
        for (const char* piece : {"ab", "cd", "e"}) {
            c.Send(piece);
            std::this_thread::sleep_for(milliseconds(30));
        }
        c.Close();
    });
    std::unique_ptr<Transport> transport = Connected(server);
    ASSERT_NE(transport, nullptr);
    ASSERT_EQ(transport->Send(kRequest.data(), kRequest.size(), 5000).kind, Failure::None);
    std::string bytes;
    EXPECT_EQ(ReceiveAll(*transport, &bytes), Failure::ConnectionClosed);
    EXPECT_EQ(bytes, "abcde");
    EXPECT_EQ(ReceiveAll(*transport, &bytes), Failure::ConnectionClosed);
    transport->Close();
    EXPECT_FALSE(transport->IsOpen());
}

TEST(SocketTransport, RefusedConnectFails)
{
    std::unique_ptr<Transport> refused = CreateSocketTransport();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->Open(Loopback(test::UnusedPort()), 5000).kind, Failure::ConnectFailed);
    EXPECT_FALSE(refused->IsOpen());
}

TEST(SocketTransport, ResetConnectionFails)
{
    if (test::RunningUnderWine()) {
        // Wine 8 reports a reset as FD_CLOSE without error and lets recv answer 0.
        GTEST_SKIP() << "wine takes a reset for an orderly close";
    }
    LoopbackServer server([](ServerConnection& c) {
        c.ReadRequest();
        c.Send("partial");
        c.Close(/*reset=*/true);
    });
    std::unique_ptr<Transport> transport = Connected(server);
    ASSERT_NE(transport, nullptr);
    ASSERT_EQ(transport->Send(kRequest.data(), kRequest.size(), 5000).kind, Failure::None);
    std::string bytes;
    EXPECT_EQ(ReceiveAll(*transport, &bytes), Failure::ReceiveFailed);
}

TEST(SocketTransport, StalledReceiveTimesOutWithinItsBound)
{
    LoopbackServer server([](ServerConnection& c) { c.WaitForClientClose(); });
    std::unique_ptr<Transport> transport = Connected(server);
    ASSERT_NE(transport, nullptr);
    std::string bytes;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(ReceiveAll(*transport, &bytes, 150), Failure::TimedOut);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(145));
    EXPECT_LT(elapsed, milliseconds(3000));
    EXPECT_TRUE(transport->IsOpen());
}

TEST(SocketTransport, WakeEndsTheWaitInProgressAndEveryLaterCall)
{
    LoopbackServer server([](ServerConnection& c) { c.WaitForClientClose(); });
    std::unique_ptr<Transport> transport = Connected(server);
    ASSERT_NE(transport, nullptr);
    std::string bytes;
    {
        Waker waker(*transport, milliseconds(50));
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(ReceiveAll(*transport, &bytes, 10000), Failure::Stopped);
        EXPECT_LT(Clock::now() - start, milliseconds(3000));
    }
    // Sticky: the wait has ended, and everything after it is woken at once.
    EXPECT_EQ(ReceiveAll(*transport, &bytes, 10000), Failure::Stopped);
    EXPECT_EQ(transport->Send(kRequest.data(), kRequest.size(), 10000).kind, Failure::Stopped);
    EXPECT_EQ(transport->Open(Loopback(server.port()), 10000).kind, Failure::Stopped);
    transport->Wake();
    EXPECT_TRUE(bytes.empty());
}

TEST(SocketTransport, WakeBeforeConnectMeansNoConnection)
{
    LoopbackServer server([](ServerConnection& c) { c.WaitForClientClose(); });
    std::unique_ptr<Transport> transport = CreateSocketTransport();
    ASSERT_NE(transport, nullptr);
    transport->Wake();
    EXPECT_EQ(transport->Open(Loopback(server.port()), 5000).kind, Failure::Stopped);
    EXPECT_FALSE(transport->IsOpen());
}

TEST(SocketTransport, SendWaitsForRoomUntilTheWholeBufferIsTaken)
{
    // More than the loopback's socket buffers hold, read only after a pause.
    const std::string request = "GET / HTTP/1.1\r\nX: " + std::string(4 << 20, 'x') + "\r\n\r\n";
    std::string arrived;
    {
        LoopbackServer server([&arrived](ServerConnection& c) {
            std::this_thread::sleep_for(milliseconds(200));
            arrived = c.ReadRequest();
        });
        std::unique_ptr<Transport> transport = Connected(server);
        ASSERT_NE(transport, nullptr);
        EXPECT_EQ(transport->Send(request.data(), request.size(), 5000).kind, Failure::None);
    }  // the server waits for its handler
    EXPECT_EQ(arrived.size(), request.size());
    EXPECT_TRUE(arrived == request);
}

TEST(SocketTransport, WakeEndsASendThatWaitsForRoom)
{
    std::atomic<bool> done{false};
    LoopbackServer server([&done](ServerConnection&) {
        for (int i = 0; i < 1000 && !done.load(); ++i) {  // never reads
            std::this_thread::sleep_for(milliseconds(10));
        }
    });
    std::unique_ptr<Transport> transport = Connected(server);
    ASSERT_NE(transport, nullptr);
    const std::string flood(64 << 20, 'x');
    {
        Waker waker(*transport, milliseconds(100));
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(transport->Send(flood.data(), flood.size(), 10000).kind, Failure::Stopped);
        EXPECT_LT(Clock::now() - start, milliseconds(5000));
    }
    done.store(true);
}

}  // namespace
}  // namespace bgfetch::platform

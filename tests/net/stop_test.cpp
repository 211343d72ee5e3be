// A stop lets go of the host at once: closing or superseding a transfer whose server has gone
// quiet returns well before any network time-out, in every state a transfer can stall in.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bgfetch.h"
#include "loopback_server.h"
#include "recording_listener.h"

namespace bgfetch {
namespace {

using test::LoopbackServer;
using test::RecordingListener;
using test::ServerConnection;
using Clock = std::chrono::steady_clock;

// Far below the 10 s each network wait may take, far above a wake-up's cost.
constexpr auto kStopBound = std::chrono::milliseconds(1000);

struct Stall {
    const char* name;
    const char* sent;  // what the server sends before it goes quiet
};

const Stall kStalls[] = {
    {"before the response", ""},
    {"in the header block", "HTTP/1.1 200 OK\r\nContent-Le"},
    {"in a content-length body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"},
    {"in a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"},
    {"in a body ended by closing", "HTTP/1.1 200 OK\r\n\r\nabc"},
};

LoopbackServer::Handler StallAfter(const char* sent)
{
    return [sent](ServerConnection& c) {
        c.ReadRequest();
        c.Send(sent);
        c.WaitForClientClose(20000);
    };
}

// Waits until the server has had time to send and the worker to receive it: the first call for
// a response with bytes, or a short while for the stall before any byte.
void WaitUntilStalled(const Stall& stall, const RecordingListener& listener)
{
    if (*stall.sent != '\0') {
        ASSERT_TRUE(listener.WaitForCalls(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(Stop, CloseHandleReturnsAtOnceInEveryStalledState)
{
    for (const Stall& stall : kStalls) {
        SCOPED_TRACE(stall.name);
        LoopbackServer server(StallAfter(stall.sent));
        RecordingListener listener;
        HttpHandle* handle = HttpOpenHandle();
        ASSERT_NE(HttpRequest(handle, server.Url().c_str(), &listener), nullptr);
        WaitUntilStalled(stall, listener);
        Clock::time_point start = Clock::now();
        HttpCloseHandle(handle);
        EXPECT_LT(Clock::now() - start, kStopBound);
        listener.Seal();
        EXPECT_EQ(listener.Kinds().back(), 'X');
        EXPECT_TRUE(listener.WellFormed()) << listener.Kinds();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(listener.CalledAfterSeal());
    }
}

TEST(Stop, SupersedingRequestReturnsAtOnceInEveryStalledState)
{
    LoopbackServer good(LoopbackServer::Responses({}));
    for (const Stall& stall : kStalls) {
        SCOPED_TRACE(stall.name);
        LoopbackServer server(StallAfter(stall.sent));
        RecordingListener first;
        RecordingListener second;
        HttpHandle* handle = HttpOpenHandle();
        ASSERT_NE(HttpRequest(handle, server.Url().c_str(), &first), nullptr);
        WaitUntilStalled(stall, first);
        Clock::time_point start = Clock::now();
        // The second transfer goes to a port nobody listens on: it ends by itself at once.
        void* thread = HttpRequest(handle, "http://127.0.0.1:1/", &second);
        EXPECT_LT(Clock::now() - start, kStopBound);
        first.Seal();
        EXPECT_EQ(first.Kinds().back(), 'X');
        EXPECT_TRUE(first.WellFormed()) << first.Kinds();
        EXPECT_EQ(HttpWaitThread(thread, BGFETCH_WAIT_FOREVER), 1);
        HttpCloseHandle(handle);
        EXPECT_EQ(second.Kinds(), "");
        EXPECT_FALSE(first.CalledAfterSeal());
    }
}

TEST(Stop, StopDuringAProgressCallLetsTheCallFinishFirst)
{
    LoopbackServer server(StallAfter("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"));
    RecordingListener listener;
    std::atomic<bool> inside{false};
    std::atomic<bool> leave{false};
    listener.duringProgress = [&] {
        inside = true;
        while (!leave) std::this_thread::yield();
    };
    HttpHandle* handle = HttpOpenHandle();
    ASSERT_NE(HttpRequest(handle, server.Url().c_str(), &listener), nullptr);
    while (!inside) std::this_thread::yield();
    std::thread host([&] { HttpCloseHandle(handle); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::size_t callsWhileInside = listener.Calls().size();
    leave = true;
    host.join();
    EXPECT_EQ(listener.Calls().size(), callsWhileInside + 1) << listener.Kinds();
    EXPECT_EQ(listener.Kinds().back(), 'X');
}

}  // namespace
}  // namespace bgfetch

// A stop lets go of the host at once: closing or superseding a transfer whose server has gone
// quiet returns well before any network time-out, in every state a transfer can stall in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

// Something one thread makes happen once and another waits for.
class Event {
public:
    void Raise()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            raised_ = true;
        }
        changed_.notify_all();
    }
    // The bound only ends a test whose event never comes; it is no part of the timing.
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return raised_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// The server reads the request, sends `sent`, raises `quiet` and says no more.
LoopbackServer::Handler StallAfter(const char* sent, Event* quiet = nullptr)
{
    return [sent, quiet](ServerConnection& c) {
        c.ReadRequest();
        c.Send(sent);
        if (quiet != nullptr) quiet->Raise();
        c.WaitForClientClose(20000);
    };
}

// Waits until the worker has had all the server sends: the server has read the request and gone
// quiet, and, when it sent bytes, the worker has reported them. From then on the worker has
// nothing left to do but enter its next wait. That it is inside the wait shows nowhere (a thread
// blocked in a poll or a wait for an event looks, from outside, as one a few instructions before
// it), so no event can prove it; a stop that comes just before the wait must return as fast as
// one inside it (the wait looks at the stop before it blocks), so either order is a pass, and a
// fixed sleep would only make one of the two more likely, at the cost of time.
void WaitUntilStalled(const Stall& stall, Event& quiet, const RecordingListener& listener)
{
    ASSERT_TRUE(quiet.Wait());
    if (*stall.sent != '\0') {
        ASSERT_TRUE(listener.WaitForCalls(1));
    }
}

TEST(Stop, CloseHandleReturnsAtOnceInEveryStalledState)
{
    for (const Stall& stall : kStalls) {
        SCOPED_TRACE(stall.name);
        Event quiet;
        LoopbackServer server(StallAfter(stall.sent, &quiet));
        RecordingListener listener;
        HttpHandle* handle = HttpOpenHandle();
        ASSERT_NE(HttpRequest(handle, server.Url().c_str(), &listener), nullptr);
        WaitUntilStalled(stall, quiet, listener);
        Clock::time_point start = Clock::now();
        HttpCloseHandle(handle);
        EXPECT_LT(Clock::now() - start, kStopBound);
        listener.Seal();
        EXPECT_EQ(listener.Kinds().back(), 'X');
        EXPECT_TRUE(listener.WellFormed()) << listener.Kinds();
        // HttpCloseHandle has waited for the worker, so no call may follow. No event can show
        // that none comes: a late one is given a short while to show itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(listener.CalledAfterSeal());
    }
}

TEST(Stop, SupersedingRequestReturnsAtOnceInEveryStalledState)
{
    LoopbackServer good(LoopbackServer::Responses({}));
    for (const Stall& stall : kStalls) {
        SCOPED_TRACE(stall.name);
        Event quiet;
        LoopbackServer server(StallAfter(stall.sent, &quiet));
        RecordingListener first;
        RecordingListener second;
        HttpHandle* handle = HttpOpenHandle();
        ASSERT_NE(HttpRequest(handle, server.Url().c_str(), &first), nullptr);
        WaitUntilStalled(stall, quiet, first);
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
    std::atomic<bool> closing{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> closedWhileInside{false};
    listener.duringProgress = [&] {
        inside = true;
        while (!leave) std::this_thread::yield();
        if (closed) closedWhileInside = true;
    };
    HttpHandle* handle = HttpOpenHandle();
    ASSERT_NE(HttpRequest(handle, server.Url().c_str(), &listener), nullptr);
    while (!inside) std::this_thread::yield();
    std::thread host([&] {
        closing = true;
        HttpCloseHandle(handle);
        closed = true;
    });
    // The host thread is in HttpCloseHandle. The stop it asks there shows through no export on
    // every system (on Windows it signals an event of the worker's alone), so the wait is for
    // the call itself; a stop asked a moment after the progress call returns ends the transfer
    // in the same way, through the wait that follows, and so passes the same checks.
    while (!closing) std::this_thread::yield();
    std::size_t callsWhileInside = listener.Calls().size();
    leave = true;
    host.join();
    EXPECT_FALSE(closedWhileInside) << "HttpCloseHandle returned inside the progress call";
    EXPECT_EQ(listener.Calls().size(), callsWhileInside + 1) << listener.Kinds();
    EXPECT_EQ(listener.Kinds().back(), 'X');
}

}  // namespace
}  // namespace bgfetch

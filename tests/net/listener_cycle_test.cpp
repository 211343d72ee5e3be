// Listeners that call on each other's handles: a ring of transfers in which each listener closes,
// supersedes or asks the outcome of the next one's handle while that one's worker is itself in
// such a call, directly or through the others, on the caller's handle. Each of those calls would
// wait for the caller's own worker; none may, and every transfer still ends with OnCancel last.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bgfetch.h"
#include "handle.h"
#include "loopback_server.h"
#include "recording_listener.h"
#include "tracked_workers.h"
#include "wait_until.h"

namespace bgfetch {
namespace {

using test::CallingListener;
using test::LoopbackServer;
using test::RecordingListener;
using test::returnedWorkers;
using test::ServerConnection;
using test::StartTracked;
using test::WaitUntil;

enum class Call { kClose, kRequest, kOutcome };

// How the calls are lined up: each listener's after the one before it has begun to wait, all at
// once, or (kFromCancel) the first from OnCancel while a host thread closes its handle and holds
// that handle's call lock, the others after it, in turn.
enum class Order { kInTurn, kAtOnce, kFromCancel };

// One transfer of the ring, stalled in its body, its listener held in its first OnProgress until
// released; then it makes its call on the next member's handle.
struct Member {
    Member()
        : server([](ServerConnection& c) {
              c.ReadRequest();
              c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
              c.WaitForClientClose();
          })
    {
    }

    LoopbackServer server;
    CallingListener listener;
    RecordingListener stray;  // the listener of a request that this member's listener starts
    HttpHandle* handle = nullptr;
    std::atomic<bool> release{false};
    std::atomic<bool> called{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> requestStarted{false};
    std::atomic<std::int32_t> outcome{-1};
};

struct Ring {
    std::vector<std::unique_ptr<Member>> members;
    std::unique_ptr<std::thread> hostCloser;
};

void MakeCall(Ring& ring, std::size_t at, Call call)
{
    Member& member = *ring.members[at];
    HttpHandle* next = ring.members[(at + 1) % ring.members.size()]->handle;
    switch (call) {
        case Call::kClose:
            HttpCloseHandle(next);
            break;
        case Call::kRequest:
            // A port nobody listens on: a transfer started there ends by itself at once.
            member.requestStarted = HttpRequest(next, "http://127.0.0.1:1/", &member.stray);
            break;
        case Call::kOutcome:
            member.outcome = HttpGetOutcome(next, nullptr);
            break;
    }
    member.returned = true;
}

TEST(ListenerCycle, CallsOnEachOthersHandlesDoNotWaitForThemselves)
{
    struct Case {
        const char* name;
        std::vector<Call> calls;  // member i's on member i + 1's handle, the last's on the first's
        Order order;
    };
    const Case cases[] = {
        {"two closes", {Call::kClose, Call::kClose}, Order::kInTurn},
        {"two closes at once", {Call::kClose, Call::kClose}, Order::kAtOnce},
        {"a request, then a close", {Call::kRequest, Call::kClose}, Order::kInTurn},
        {"a close, then a request", {Call::kClose, Call::kRequest}, Order::kInTurn},
        {"three closes", {Call::kClose, Call::kClose, Call::kClose}, Order::kInTurn},
        {"a request and two closes", {Call::kRequest, Call::kClose, Call::kClose}, Order::kInTurn},
        {"a close from OnCancel, then a close on the handle the host closes",
         {Call::kClose, Call::kClose},
         Order::kFromCancel},
        {"a close from OnCancel, then the outcome of the handle the host closes",
         {Call::kClose, Call::kOutcome},
         Order::kFromCancel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.calls.size();
        // Leaked when the calls deadlock: its threads are stuck for good.
        auto ring = std::make_unique<Ring>();
        for (std::size_t i = 0; i < n; ++i) ring->members.push_back(std::make_unique<Member>());
        for (std::size_t i = 0; i < n; ++i) {
            Member& member = *ring->members[i];
            member.handle = HttpOpenHandle();
            Ring* r = ring.get();
            const Call call = c.calls[i];
            if (i == 0 && c.order == Order::kFromCancel) {
                member.listener.duringCancel = [r, call] { MakeCall(*r, 0, call); };
            } else {
                member.listener.duringProgress = [r, i, call, &member] {
                    if (member.called.exchange(true)) return;
                    EXPECT_TRUE(WaitUntil([&] { return member.release.load(); }));
                    MakeCall(*r, i, call);
                };
            }
        }
        const int returnedBefore = returnedWorkers.load();
        for (auto& member : ring->members) {
            ASSERT_NE(RequestOnHandle(member->handle, member->server.Url().c_str(),
                                      &member->listener, StartTracked),
                      nullptr);
            ASSERT_TRUE(member->listener.WaitForCalls(1));
        }
        // A call that stops the next transfer has reached its wait once that stop is asked.
        auto waiting = [&](std::size_t at) {
            return WaitUntil(
                [&] { return ring->members[(at + 1) % n]->handle->state.StopAsked(); });
        };
        std::size_t first = 0;
        if (c.order == Order::kFromCancel) {
            HttpHandle* closed = ring->members[0]->handle;
            ring->hostCloser = std::make_unique<std::thread>([closed] { HttpCloseHandle(closed); });
            EXPECT_TRUE(waiting(0));
            first = 1;
        }
        if (c.order == Order::kAtOnce) {
            for (auto& member : ring->members) member->release = true;
        } else {
            for (std::size_t i = first; i < n; ++i) {
                ring->members[i]->release = true;
                if (i + 1 < n) {
                    EXPECT_TRUE(waiting(i));
                }
            }
        }
        const bool allReturned = WaitUntil([&] {
            for (auto& member : ring->members) {
                if (!member->returned) return false;
            }
            return true;
        });
        if (!allReturned) {
            ADD_FAILURE() << "the listeners' calls deadlocked";
            if (ring->hostCloser) ring->hostCloser->detach();
            ring.release();
            return;
        }
        if (ring->hostCloser) ring->hostCloser->join();
        for (std::size_t i = 0; i < n; ++i) {
            const Member& member = *ring->members[i];
            if (c.calls[i] == Call::kRequest && c.order == Order::kInTurn) {
                // One that waited supersedes; the last one, which would wait for itself, does not.
                EXPECT_EQ(member.requestStarted.load(), i + 1 < n) << "member " << i;
            }
            if (c.calls[i] == Call::kOutcome) {
                EXPECT_EQ(member.outcome.load(), BGFETCH_FAILURE_NOT_ENDED);
            }
        }
        // What the calls left open, the host closes: a handle closed by a listener is the
        // library's to free.
        for (std::size_t i = 0; i < n; ++i) {
            const bool closedByCall = c.calls[(i + n - 1) % n] == Call::kClose;
            const bool closedByHost = i == 0 && c.order == Order::kFromCancel;
            if (!closedByCall && !closedByHost) HttpCloseHandle(ring->members[i]->handle);
        }
        ASSERT_TRUE(WaitUntil([&] { return returnedWorkers.load() == returnedBefore + int(n); }));
        for (std::size_t i = 0; i < n; ++i) {
            Member& member = *ring->members[i];
            member.listener.Seal();
            member.stray.Seal();
            const std::string kinds = member.listener.Kinds();
            // One OnProgress or more (as the stalled body arrived), then OnCancel.
            EXPECT_TRUE(kinds.size() >= 2 && kinds.find_first_not_of('P') == kinds.size() - 1 &&
                        kinds.back() == 'X')
                << "member " << i << ": " << kinds;
            EXPECT_TRUE(member.stray.WellFormed()) << member.stray.Kinds();
            EXPECT_EQ(member.stray.Kinds().find('C'), std::string::npos);
        }
        for (auto& member : ring->members) {
            EXPECT_FALSE(member->listener.CalledAfterSeal());
            EXPECT_FALSE(member->stray.CalledAfterSeal());
        }
    }
}

}  // namespace
}  // namespace bgfetch

// The library through its exported functions, against loopback servers: what a listener hears,
// stopping and superseding transfers, a request whose thread was not created, many transfers at
// once, calls from a listener for its own handle and overlapping calls on one handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "bgfetch.h"
#include "handle.h"
#include "loopback_server.h"
#include "recording_listener.h"
#include "tracked_workers.h"
#include "wait_until.h"

namespace bgfetch {
namespace {

using test::CallingListener;
using test::ListenerCall;
using test::LoopbackServer;
using test::RecordingListener;
using test::returnedWorkers;
using test::ServerConnection;
using test::StartTracked;
using test::WaitUntil;
using Clock = std::chrono::steady_clock;

// How long a step that should take milliseconds may take before the test calls it stuck.
constexpr auto kBound = std::chrono::seconds(5);

// Runs `call` on a thread of its own and waits for it at most kBound: a deadlock fails the test
// instead of hanging it (the stuck thread is then left behind).
bool ReturnsWithinBound(std::function<void()> call)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([call = std::move(call), done] {
        call();
        *done = true;
    });
    if (!WaitUntil([&] { return done->load(); })) {
        thread.detach();
        return false;
    }
    thread.join();
    return true;
}

// Whether a listener's calls are `pattern`: "P+" then a tail (one OnProgress or more, then the
// tail), "P*" then a tail (any number of them), or the calls exactly.
bool KindsMatch(const std::string& kinds, const std::string& pattern)
{
    if (pattern.size() < 2 || pattern[0] != 'P' || (pattern[1] != '+' && pattern[1] != '*')) {
        return kinds == pattern;
    }
    const std::size_t progress = std::min(kinds.find_first_not_of('P'), kinds.size());
    return (pattern[1] == '*' || progress >= 1) && kinds.substr(progress) == pattern.substr(2);
}

std::string Http200(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Runs one transfer to its end on a fresh handle.
void Download(const std::string& url, RecordingListener* listener, const char* rawUrl = nullptr,
              bool useRaw = false)
{
    HttpHandle* handle = HttpOpenHandle();
    ASSERT_NE(handle, nullptr);
    void* thread = HttpRequest(handle, useRaw ? rawUrl : url.c_str(), listener);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(HttpWaitThread(thread, BGFETCH_WAIT_FOREVER), 1);
    HttpCloseHandle(handle);
    listener->Seal();
}

TEST(Library, ListenerTraces)
{
    struct Case {
        const char* name;
        std::string response;
        bool delivered;
        std::string body;
    };
    const std::string binary("a\0b\0\0c", 6);
    const Case cases[] = {
        {"200 with a body holding 0 bytes", Http200(binary), true, binary},
        {"200 with an empty body", Http200(""), true, ""},
        {"200 chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true, "abc"},
        {"404 with a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", false, ""},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(LoopbackServer::Responses({c.response}));
        RecordingListener listener;
        Download(server.Url("/file"), &listener);
        std::vector<ListenerCall> calls = listener.Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0].kind, 'P');
        EXPECT_EQ(calls[0].announced, 0);
        EXPECT_EQ(calls[0].received, 0u);
        EXPECT_EQ(listener.Kinds(), c.delivered ? "PC" : "P");
        EXPECT_EQ(listener.Body(), c.body);
        if (c.delivered) {
            EXPECT_TRUE(listener.BodyTerminated());
        }
        EXPECT_FALSE(listener.CalledAfterSeal());
    }
}

TEST(Library, ProgressReportsTheAnnouncedLengthAndTheCountOneReceiveBehind)
{
    const std::string body(20000, 'b');
    const std::string response = Http200(body);
    LoopbackServer server([&](ServerConnection& c) {
        c.ReadRequest();
        // Small pieces with pauses, so receives see them one at a time.
        for (std::size_t at = 0; at < response.size(); at += 4096) {
            c.Send(response.substr(at, 4096));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        c.WaitForClientClose();
    });
    RecordingListener listener;
    Download(server.Url(), &listener);
    std::vector<ListenerCall> calls = listener.Calls();
    ASSERT_EQ(listener.Kinds().back(), 'C');
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].announced, 0);
    for (std::size_t i = 1; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i].announced, 20000);
        EXPECT_GT(calls[i].received, calls[i - 1].received);
    }
    EXPECT_LT(calls[calls.size() - 2].received, response.size());
    EXPECT_EQ(listener.Body(), body);
}

TEST(Library, TransfersThatFailBeforeTheResponseMakeNoCall)
{
    const char* urls[] = {nullptr, "", "no-such-host.invalid/file"};
    for (const char* url : urls) {
        SCOPED_TRACE(url ? url : "null");
        RecordingListener listener;
        Download("", &listener, url, true);
        EXPECT_EQ(listener.Kinds(), "");
    }
}

// Without a handle nothing starts: no thread, no call, and the waits and the outcome answer at
// once for what is not there.
TEST(Library, RequestWithoutAHandleStartsNothing)
{
    LoopbackServer server(
        LoopbackServer::Responses({"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody"}));
    RecordingListener listener;
    EXPECT_EQ(HttpRequest(nullptr, server.Url().c_str(), &listener), nullptr);
    EXPECT_EQ(HttpWaitThread(nullptr, 0), 0);
    HttpOutcome outcome{};
    EXPECT_EQ(HttpGetOutcome(nullptr, &outcome), -1);
    EXPECT_EQ(listener.Kinds(), "");
    EXPECT_EQ(server.connections(), 0);
}

// A server that listens on ::1 alone is reached by its address, written in brackets with or
// without a scheme, and a Location may name another such server or stay on it with a relative
// reference; each request's Host line carries the bracketed literal and the port.
TEST(Library, DownloadsFromAServerOnIpv6LoopbackOnly)
{
    for (const bool withScheme : {true, false}) {
        SCOPED_TRACE(withScheme ? "http://[::1]:port/x" : "[::1]:port/x");
        auto requests = std::make_shared<std::vector<std::string>>();
        LoopbackServer target(
            LoopbackServer::Responses(
                {"HTTP/1.1 302 Found\r\nLocation: /z\r\nContent-Length: 0\r\n\r\n",
                 Http200("over IPv6")},
                requests),
            test::Loopback::V6);
        if (target.port() == 0) {
            GTEST_SKIP() << "this system cannot listen on ::1";
        }
        LoopbackServer first(
            LoopbackServer::Responses({"HTTP/1.1 302 Found\r\nLocation: " + target.Url("/y") +
                                       "\r\nContent-Length: 0\r\n\r\n"}),
            test::Loopback::V6);
        ASSERT_NE(first.port(), 0);
        RecordingListener listener;
        Download(withScheme ? first.Url("/x") : first.HostAndPort() + "/x", &listener);
        EXPECT_TRUE(KindsMatch(listener.Kinds(), "P+C")) << listener.Kinds();
        EXPECT_EQ(listener.Body(), "over IPv6");
        ASSERT_EQ(requests->size(), 2u);
        const std::string host = "\r\nHost: " + target.HostAndPort() + "\r\n";
        EXPECT_EQ((*requests)[0].rfind("GET /y HTTP/1.1" + host, 0), 0u) << (*requests)[0];
        EXPECT_EQ((*requests)[1].rfind("GET /z HTTP/1.1" + host, 0), 0u) << (*requests)[1];
    }
}

TEST(Library, CloseWhileTheBodyArrivesEndsWithCancel)
{
    LoopbackServer server([](ServerConnection& c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc");
        c.WaitForClientClose();
    });
    RecordingListener listener;
    HttpHandle* handle = HttpOpenHandle();
    ASSERT_NE(HttpRequest(handle, server.Url().c_str(), &listener), nullptr);
    ASSERT_TRUE(listener.WaitForCalls(1));
    HttpCloseHandle(handle);
    listener.Seal();
    EXPECT_EQ(listener.Kinds().back(), 'X');
    EXPECT_TRUE(listener.WellFormed()) << listener.Kinds();
    EXPECT_EQ(listener.Kinds().find('C'), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(listener.CalledAfterSeal());
}

TEST(Library, SupersedingRequestCancelsTheFirstAndKeepsTheListenersApart)
{
    LoopbackServer stalled([](ServerConnection& c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
        c.WaitForClientClose();
    });
    LoopbackServer good(LoopbackServer::Responses({Http200("second")}));
    std::atomic<long> sequence{0};
    RecordingListener first(&sequence);
    RecordingListener second(&sequence);
    HttpHandle* handle = HttpOpenHandle();
    void* firstThread = HttpRequest(handle, stalled.Url().c_str(), &first);
    ASSERT_NE(firstThread, nullptr);
    ASSERT_TRUE(first.WaitForCalls(1));
    void* secondThread = HttpRequest(handle, good.Url().c_str(), &second);
    ASSERT_NE(secondThread, nullptr);
    first.Seal();
    EXPECT_EQ(first.Kinds().back(), 'X');
    EXPECT_TRUE(first.WellFormed());
    EXPECT_EQ(HttpWaitThread(secondThread, BGFETCH_WAIT_FOREVER), 1);
    EXPECT_EQ(second.Kinds().back(), 'C');
    EXPECT_EQ(second.Body(), "second");
    EXPECT_LT(first.Calls().back().sequence, second.Calls().front().sequence);
    HttpCloseHandle(handle);
    EXPECT_FALSE(first.CalledAfterSeal());
}

TEST(Library, RequestAfterATransferEndedByItselfCancelsNothing)
{
    LoopbackServer server(LoopbackServer::Responses({Http200("one"), Http200("two")}));
    RecordingListener first;
    RecordingListener second;
    HttpHandle* handle = HttpOpenHandle();
    EXPECT_EQ(
        HttpWaitThread(HttpRequest(handle, server.Url().c_str(), &first), BGFETCH_WAIT_FOREVER), 1);
    EXPECT_EQ(
        HttpWaitThread(HttpRequest(handle, server.Url().c_str(), &second), BGFETCH_WAIT_FOREVER),
        1);
    HttpCloseHandle(handle);
    EXPECT_EQ(first.Kinds(), "PC");
    EXPECT_EQ(second.Kinds(), "PC");
    EXPECT_EQ(first.Body() + second.Body(), "onetwo");
}

TEST(Library, StopDuringOnCompleteFinishesItThenCancels)
{
    LoopbackServer server(LoopbackServer::Responses({Http200("body")}));
    RecordingListener listener;
    HttpHandle* handle = HttpOpenHandle();
    std::atomic<bool> completing{false};
    listener.duringComplete = [&] {
        completing = true;
        // Stay in OnComplete until the host's thread has asked for the stop.
        EXPECT_TRUE(WaitUntil([&] { return handle->state.StopAsked(); }));
    };
    ASSERT_NE(HttpRequest(handle, server.Url().c_str(), &listener), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return completing.load(); }));
    HttpCloseHandle(handle);
    EXPECT_EQ(listener.Kinds(), "PCX");
    EXPECT_EQ(listener.Body(), "body");
}

// Holds a worker after its last listener call, just before it ends its transfer, until the
// test lets it go.
struct HeldAtEnd {
    std::atomic<bool> reached{false};
    std::atomic<bool> release{false};

    static void Hold(void* raw)
    {
        auto* held = static_cast<HeldAtEnd*>(raw);
        held->reached = true;
        EXPECT_TRUE(WaitUntil([held] { return held->release.load(); }));
    }
};

// A host call that stops a transfer whose worker has made its last listener call but not yet
// ended it: the worker sees the stop and OnCancel comes, last, with the outcome "stopped". Until
// the worker has ended, HttpGetOutcome says so (BGFETCH_FAILURE_NOT_ENDED).
TEST(Library, AStopAfterTheLastListenerCallBeforeTheWorkerEndsGetsOnCancel)
{
    struct Case {
        const char* name;
        std::string response;
        bool close;  // else a superseding HttpRequest
        const char* kinds;
    };
    const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    const Case cases[] = {
        {"delivered, then closed", Http200("body"), true, "PCX"},
        {"delivered, then superseded", Http200("body"), false, "PCX"},
        {"failed, then closed", notFound, true, "PX"},
        {"failed, then superseded", notFound, false, "PX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(LoopbackServer::Responses({c.response}));
        CallingListener listener;
        RecordingListener second;
        HttpHandle* handle = HttpOpenHandle();
        HeldAtEnd held;
        handle->beforeWorkerEnds = HeldAtEnd::Hold;
        handle->beforeWorkerEndsContext = &held;
        std::atomic<std::int32_t> outcomeInCancel{-1};
        listener.duringCancel = [&] { outcomeInCancel = HttpGetOutcome(handle, nullptr); };
        ASSERT_NE(HttpRequest(handle, server.Url().c_str(), &listener), nullptr);
        ASSERT_TRUE(WaitUntil([&] { return held.reached.load(); }));
        EXPECT_EQ(HttpGetOutcome(handle, nullptr), BGFETCH_FAILURE_NOT_ENDED);
        void* secondThread = nullptr;
        std::thread host([&] {
            if (c.close) {
                HttpCloseHandle(handle);
            } else {
                // A port nobody listens on: the second transfer ends by itself at once.
                secondThread = HttpRequest(handle, "http://127.0.0.1:1/", &second);
            }
        });
        EXPECT_TRUE(WaitUntil([&] { return handle->state.StopAsked(); }));
        held.release = true;
        host.join();
        listener.Seal();
        EXPECT_EQ(listener.Kinds(), c.kinds);
        EXPECT_EQ(outcomeInCancel.load(), BGFETCH_FAILURE_STOPPED);
        if (!c.close) {
            // The second worker passes the hold too, let go already.
            EXPECT_EQ(HttpWaitThread(secondThread, BGFETCH_WAIT_FOREVER), 1);
            HttpCloseHandle(handle);
            EXPECT_EQ(second.Kinds(), "");
        }
        EXPECT_FALSE(listener.CalledAfterSeal());
    }
}

platform::NativeThread FailToStart(platform::ThreadEntry, void*,
                                   std::atomic<platform::NativeThread>* thread,
                                   std::atomic<std::uint32_t>* id)
{
    thread->store(nullptr);
    id->store(0);
    return nullptr;
}

TEST(Library, NotStartedHandleStartsItsNextTransferNormally)
{
    LoopbackServer server(LoopbackServer::Responses({Http200("after")}));
    RecordingListener notStarted;
    RecordingListener next;
    HttpHandle* handle = HttpOpenHandle();
    EXPECT_EQ(RequestOnHandle(handle, server.Url().c_str(), &notStarted, FailToStart), nullptr);
    EXPECT_EQ(handle->state.WorkerNow(), HandleState::Worker::kNotStarted);
    EXPECT_NE(handle->client, nullptr);
    void* thread = HttpRequest(handle, server.Url().c_str(), &next);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(HttpWaitThread(thread, BGFETCH_WAIT_FOREVER), 1);
    EXPECT_EQ(next.Kinds(), "PC");
    EXPECT_EQ(notStarted.Kinds(), "");

    // Closing a handle whose worker was not started frees it without waiting for anything.
    HttpHandle* again = HttpOpenHandle();
    RequestOnHandle(again, server.Url().c_str(), &notStarted, FailToStart);
    HttpCloseHandle(again);
    HttpCloseHandle(handle);
    EXPECT_EQ(notStarted.Kinds(), "");
}

TEST(Library, ThreadHandleIsSignalledWhenTheWorkerEnds)
{
    std::atomic<bool> release{false};
    LoopbackServer server([&](ServerConnection& c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        c.Send("ok");
        c.WaitForClientClose();
    });
    RecordingListener listener;
    HttpHandle* handle = HttpOpenHandle();
    void* thread = HttpRequest(handle, server.Url().c_str(), &listener);
    EXPECT_EQ(HttpWaitThread(thread, 50), 0);
    release = true;
    EXPECT_EQ(HttpWaitThread(thread, BGFETCH_WAIT_FOREVER), 1);
    EXPECT_EQ(HttpWaitThread(thread, 0), 1);
    EXPECT_EQ(listener.Body(), "ok");
    HttpCloseHandle(handle);
}

// A connection the server would keep is closed by the worker as the transfer ends, not left
// open until the host closes the handle.
TEST(Library, TheWorkerClosesAKeptConnectionWhenItsTransferEnds)
{
    std::atomic<bool> closedByClient{false};
    LoopbackServer server([&](ServerConnection& c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        c.WaitForClientClose(5000);
        closedByClient = true;
    });
    RecordingListener listener;
    HttpHandle* handle = HttpOpenHandle();
    void* thread = HttpRequest(handle, server.Url().c_str(), &listener);
    ASSERT_EQ(HttpWaitThread(thread, BGFETCH_WAIT_FOREVER), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (!closedByClient && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(closedByClient) << "the connection stayed open while the handle was";
    EXPECT_EQ(listener.Body(), "ok");
    HttpCloseHandle(handle);
}

TEST(Library, ManyRequestsInARowOnOneHandle)
{
    std::vector<std::string> responses;
    for (int i = 0; i < 30; ++i) responses.push_back(Http200("n" + std::to_string(i)));
    LoopbackServer server(LoopbackServer::Responses(responses));
    HttpHandle* handle = HttpOpenHandle();
    for (int i = 0; i < 30; ++i) {
        RecordingListener listener;
        void* thread = HttpRequest(handle, server.Url().c_str(), &listener);
        ASSERT_EQ(HttpWaitThread(thread, BGFETCH_WAIT_FOREVER), 1);
        EXPECT_EQ(listener.Body(), "n" + std::to_string(i));
        // The listener goes out of scope here: the next request must not touch it.
    }
    HttpCloseHandle(handle);
    HttpCloseHandle(nullptr);
}

TEST(Library, ManyHandlesOnSeveralHostThreadsAtOnce)
{
    std::string body(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 253);
    const std::string response = Http200(body);
    LoopbackServer server([&](ServerConnection& c) {
        if (!c.ReadRequest().empty()) c.Send(response);
        c.WaitForClientClose();
    });
    constexpr int kThreads = 4;
    constexpr int kHandlesPerThread = 3;
    std::atomic<int> delivered{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&] {
            RecordingListener listeners[kHandlesPerThread];
            HttpHandle* handles[kHandlesPerThread];
            void* threads[kHandlesPerThread];
            for (int h = 0; h < kHandlesPerThread; ++h) {
                handles[h] = HttpOpenHandle();
                threads[h] = HttpRequest(handles[h], server.Url().c_str(), &listeners[h]);
            }
            for (int h = 0; h < kHandlesPerThread; ++h) {
                HttpWaitThread(threads[h], BGFETCH_WAIT_FOREVER);
                HttpCloseHandle(handles[h]);
                if (listeners[h].Body() == body && listeners[h].Kinds().back() == 'C') ++delivered;
            }
        });
    }
    for (std::thread& host : hosts) host.join();
    EXPECT_EQ(delivered, kThreads * kHandlesPerThread);
}

TEST(Library, ListenerCallsForItsOwnHandleNeitherDeadlockNorCrash)
{
    // What the first call of one operation does: close the handle, or start a request on it
    // (which must give null and change nothing), or both, closing first.
    enum class Call { kClose, kRequest, kCloseThenRequest };
    // How OnCancel comes, for the calls made from it.
    enum class Stop { kNone, kHostCloses, kHostRequests };
    struct Case {
        const char* name;
        char operation;  // 'P', 'C' or 'X'
        Call call;
        Stop stop;
        const char* kinds;  // what the listener hears (see KindsMatch)
        bool stillOpen;     // the host still has to close the handle
        bool hostRequestStarts;
    };
    const Case cases[] = {
        {"close from OnProgress", 'P', Call::kClose, Stop::kNone, "PX", false, false},
        {"request from OnProgress", 'P', Call::kRequest, Stop::kNone, "P+C", true, false},
        {"close, then request, from OnProgress", 'P', Call::kCloseThenRequest, Stop::kNone, "PX",
         false, false},
        {"close from OnComplete", 'C', Call::kClose, Stop::kNone, "P+CX", false, false},
        {"request from OnComplete", 'C', Call::kRequest, Stop::kNone, "P+C", true, false},
        {"close and request from OnCancel, the host closing", 'X', Call::kCloseThenRequest,
         Stop::kHostCloses, "P+X", false, false},
        {"close from OnCancel, the host requesting", 'X', Call::kClose, Stop::kHostRequests, "P+X",
         false, false},
        {"request from OnCancel, the host requesting", 'X', Call::kRequest, Stop::kHostRequests,
         "P+X", true, true},
    };
    const std::string body(10000, 'b');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool stall = c.operation == 'X';
        LoopbackServer server([&](ServerConnection& connection) {
            connection.ReadRequest();
            if (stall) {
                connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
                connection.WaitForClientClose();
            } else {
                connection.Send(Http200(body));
            }
        });
        LoopbackServer next(LoopbackServer::Responses({Http200("next")}));
        CallingListener listener;
        RecordingListener stray;   // given to a request from inside a listener: never called
        RecordingListener second;  // the host's superseding request's
        HttpHandle* handle = HttpOpenHandle();
        std::atomic<bool> selfCalled{false};
        std::atomic<bool> requestGaveNull{true};
        auto selfCall = [&] {
            if (selfCalled.exchange(true)) return;
            if (c.call != Call::kRequest) HttpCloseHandle(handle);
            if (c.call != Call::kClose) {
                if (HttpRequest(handle, next.Url().c_str(), &stray) != nullptr) {
                    requestGaveNull = false;
                }
            }
        };
        switch (c.operation) {
            case 'P':
                listener.duringProgress = selfCall;
                break;
            case 'C':
                listener.duringComplete = selfCall;
                break;
            default:
                listener.duringCancel = selfCall;
                break;
        }
        const int returnedBefore = returnedWorkers.load();
        void* thread = RequestOnHandle(handle, server.Url().c_str(), &listener, StartTracked);
        ASSERT_NE(thread, nullptr);
        void* secondThread = nullptr;
        if (c.stop != Stop::kNone) {
            ASSERT_TRUE(listener.WaitForCalls(1));
            EXPECT_TRUE(ReturnsWithinBound([&] {
                if (c.stop == Stop::kHostCloses) {
                    HttpCloseHandle(handle);
                } else {
                    secondThread = HttpRequest(handle, next.Url().c_str(), &second);
                }
            }));
        }
        // The worker has returned: every call it made is recorded, and none can follow.
        ASSERT_TRUE(WaitUntil([&] { return returnedWorkers.load() == returnedBefore + 1; }));
        listener.Seal();
        EXPECT_TRUE(selfCalled.load());
        EXPECT_TRUE(requestGaveNull.load());
        const std::string kinds = listener.Kinds();
        EXPECT_TRUE(KindsMatch(kinds, c.kinds)) << kinds;
        EXPECT_EQ(listener.Body(), kinds.find('C') != std::string::npos ? body : "");
        EXPECT_EQ(stray.Kinds(), "");
        EXPECT_EQ(secondThread != nullptr, c.hostRequestStarts);
        if (secondThread != nullptr) {
            EXPECT_EQ(HttpWaitThread(secondThread, BGFETCH_WAIT_FOREVER), 1);
            EXPECT_EQ(second.Kinds(), "PC");
        } else {
            EXPECT_EQ(second.Kinds(), "");
        }
        if (c.stillOpen) HttpCloseHandle(handle);
        EXPECT_FALSE(listener.CalledAfterSeal());
    }
}

// A transfer whose listener stays in its first OnProgress until the test lets it go, so that
// host calls on the handle can be lined up behind it.
struct HeldTransfer {
    HeldTransfer()
        : server([](ServerConnection& c) {
              c.ReadRequest();
              c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
              c.WaitForClientClose();
          })
    {
        listener.duringProgress = [this] {
            if (!entered.exchange(true)) {
                EXPECT_TRUE(WaitUntil([this] { return release.load(); }));
            }
        };
        handle = HttpOpenHandle();
        EXPECT_NE(HttpRequest(handle, server.Url().c_str(), &listener), nullptr);
        EXPECT_TRUE(WaitUntil([this] { return entered.load(); }));
    }

    // Waits until `count` host calls are under way on the handle (the host's own reference
    // aside).
    bool CallsUnderWay(std::uint32_t count) const
    {
        return WaitUntil([&] { return handle->state.References() == count + 1; });
    }

    LoopbackServer server;
    RecordingListener listener;
    HttpHandle* handle = nullptr;
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
};

TEST(Library, OverlappingRequestAndCloseOnOneHandleTakeTurns)
{
    for (bool closeFirst : {false, true}) {
        SCOPED_TRACE(closeFirst ? "close first" : "request first");
        HeldTransfer held;
        RecordingListener second;
        std::atomic<void*> secondThread{nullptr};
        std::thread requester;
        std::thread closer;
        auto request = [&] {
            secondThread = HttpRequest(held.handle, held.server.Url().c_str(), &second);
        };
        auto close = [&] { HttpCloseHandle(held.handle); };
        if (closeFirst) {
            closer = std::thread(close);
            EXPECT_TRUE(held.CallsUnderWay(1));
            requester = std::thread(request);
        } else {
            requester = std::thread(request);
            EXPECT_TRUE(held.CallsUnderWay(1));
            closer = std::thread(close);
        }
        // Both are inside: one waits for the held worker, the other for the first.
        EXPECT_TRUE(held.CallsUnderWay(2));
        held.release = true;
        requester.join();
        closer.join();
        EXPECT_TRUE(KindsMatch(held.listener.Kinds(), "P+X")) << held.listener.Kinds();
        if (closeFirst) {
            // The handle was closed before the request got its turn: nothing was started.
            EXPECT_EQ(secondThread.load(), nullptr);
            EXPECT_EQ(second.Kinds(), "");
        } else {
            // The request superseded the held transfer; the close then stopped the new one.
            EXPECT_NE(secondThread.load(), nullptr);
            EXPECT_TRUE(KindsMatch(second.Kinds(), "P*X")) << second.Kinds();
        }
    }
}

TEST(Library, RequestsFromTwoHostThreadsOnOneHandleTakeTurns)
{
    LoopbackServer server([](ServerConnection& c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
        c.WaitForClientClose();
    });
    constexpr int kRequests = 20;
    HttpHandle* handle = HttpOpenHandle();
    std::vector<RecordingListener> listeners(2 * kRequests);
    std::atomic<int> started{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 2; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                if (HttpRequest(handle, server.Url().c_str(), &listeners[t * kRequests + i])) {
                    ++started;
                }
            }
        });
    }
    for (std::thread& host : hosts) host.join();
    HttpCloseHandle(handle);
    EXPECT_EQ(started.load(), 2 * kRequests);
    for (const RecordingListener& listener : listeners) {
        // Every transfer was stopped by the next request or the close.
        EXPECT_TRUE(KindsMatch(listener.Kinds(), "P*X")) << listener.Kinds();
    }
}

}  // namespace
}  // namespace bgfetch

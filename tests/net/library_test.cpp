// The library through its exported functions, against loopback servers: what a listener hears,
// stopping and superseding transfers, the Stranded state and many transfers at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bgfetch.h"
#include "handle.h"
#include "loopback_server.h"
#include "recording_listener.h"

namespace bgfetch {
namespace {

using test::ListenerCall;
using test::LoopbackServer;
using test::RecordingListener;
using test::ServerConnection;
using Clock = std::chrono::steady_clock;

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
        while (handle->cancel.load() == 0) std::this_thread::yield();
    };
    ASSERT_NE(HttpRequest(handle, server.Url().c_str(), &listener), nullptr);
    while (!completing) std::this_thread::yield();
    HttpCloseHandle(handle);
    EXPECT_EQ(listener.Kinds(), "PCX");
    EXPECT_EQ(listener.Body(), "body");
}

platform::NativeThread FailToStart(platform::ThreadEntry, void*, std::uint32_t*)
{
    return nullptr;
}

TEST(Library, StrandedHandleStartsItsNextTransferNormally)
{
    LoopbackServer server(LoopbackServer::Responses({Http200("after")}));
    RecordingListener stranded;
    RecordingListener next;
    HttpHandle* handle = HttpOpenHandle();
    EXPECT_EQ(StartRequest(handle, server.Url().c_str(), &stranded, FailToStart), nullptr);
    EXPECT_EQ(handle->busy.load(), 1);
    EXPECT_EQ(handle->workerThread, nullptr);
    EXPECT_NE(handle->client, nullptr);
    void* thread = HttpRequest(handle, server.Url().c_str(), &next);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(HttpWaitThread(thread, BGFETCH_WAIT_FOREVER), 1);
    EXPECT_EQ(next.Kinds(), "PC");
    EXPECT_EQ(stranded.Kinds(), "");

    // Closing a Stranded handle frees it without waiting for anything.
    HttpHandle* again = HttpOpenHandle();
    StartRequest(again, server.Url().c_str(), &stranded, FailToStart);
    HttpCloseHandle(again);
    HttpCloseHandle(handle);
    EXPECT_EQ(stranded.Kinds(), "");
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

}  // namespace
}  // namespace bgfetch

// Kept connections through the exports, over real sockets: the setting, one connection serving
// requests of several handles, its close when the setting goes back to 0, and a stop on a reused
// connection as prompt as on a new one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bgfetch.h"
#include "loopback_server.h"
#include "recording_listener.h"
#include "wait_until.h"

namespace bgfetch {
namespace {

using test::LoopbackServer;
using test::RecordingListener;
using test::ServerConnection;
using test::WaitUntil;
using Clock = std::chrono::steady_clock;

// The setting is the process's: each test leaves it off, as it found it.
class KeptConnections : public testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(HttpSetOption(BGFETCH_OPTION_KEEP_CONNECTIONS, 0), 1); }
};

// Answers every request on a connection with "hello" until the client leaves, then says so.
struct HelloServer {
    std::atomic<int> requests{0};
    std::atomic<int> ended{0};  // connections the client closed
    LoopbackServer server{[this](ServerConnection& c) {
        while (!c.ReadRequest().empty()) {
            ++requests;
            c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        }
        ++ended;
    }};
};

void Download(const std::string& url, RecordingListener* listener)
{
    HttpHandle* handle = HttpOpenHandle();
    ASSERT_NE(handle, nullptr);
    void* thread = HttpRequest(handle, url.c_str(), listener);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(HttpWaitThread(thread, BGFETCH_WAIT_FOREVER), 1);
    HttpCloseHandle(handle);
}

TEST_F(KeptConnections, TheOptionTakesSecondsUpToADayAndNothingElse)
{
    struct Case {
        std::int32_t option;
        std::int32_t value;
        std::int32_t taken;
    };
    const Case cases[] = {
        {BGFETCH_OPTION_KEEP_CONNECTIONS, 0, 1},     {BGFETCH_OPTION_KEEP_CONNECTIONS, 1, 1},
        {BGFETCH_OPTION_KEEP_CONNECTIONS, 86400, 1}, {BGFETCH_OPTION_KEEP_CONNECTIONS, 86401, 0},
        {BGFETCH_OPTION_KEEP_CONNECTIONS, -1, 0},    {0, 1, 0},
        {99, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HttpSetOption(c.option, c.value), c.taken) << c.option << " " << c.value;
    }
}

TEST_F(KeptConnections, OneConnectionServesTheHandlesInTurnUntilTheSettingEndsIt)
{
    HelloServer off;
    for (int i = 0; i < 2; ++i) {
        RecordingListener listener;
        Download(off.server.Url(), &listener);
        EXPECT_EQ(listener.Body(), "hello");
    }
    EXPECT_EQ(off.server.connections(), 2);  // off by default: a connection per request

    ASSERT_EQ(HttpSetOption(BGFETCH_OPTION_KEEP_CONNECTIONS, 60), 1);
    HelloServer on;
    for (int i = 0; i < 3; ++i) {
        RecordingListener listener;
        Download(on.server.Url("/" + std::to_string(i)), &listener);
        EXPECT_EQ(listener.Kinds().back(), 'C');
        EXPECT_EQ(listener.Body(), "hello");
    }
    EXPECT_EQ(on.server.connections(), 1);
    EXPECT_EQ(on.requests.load(), 3);
    EXPECT_EQ(on.ended.load(), 0);  // it waits, idle, after the handles are closed
    ASSERT_EQ(HttpSetOption(BGFETCH_OPTION_KEEP_CONNECTIONS, 0), 1);
    EXPECT_TRUE(WaitUntil([&] { return on.ended.load() == 1; }));
}

TEST_F(KeptConnections, AStopOnAReusedConnectionIsAsPromptAsOnANewOne)
{
    ASSERT_EQ(HttpSetOption(BGFETCH_OPTION_KEEP_CONNECTIONS, 60), 1);
    std::atomic<int> requests{0};
    LoopbackServer server([&](ServerConnection& c) {
        if (c.ReadRequest().empty()) return;
        ++requests;
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        if (c.ReadRequest().empty()) return;
        ++requests;
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhel");  // then silence
        c.WaitForClientClose();
    });
    RecordingListener first;
    Download(server.Url(), &first);
    ASSERT_EQ(first.Body(), "hello");

    RecordingListener second;
    HttpHandle* handle = HttpOpenHandle();
    ASSERT_NE(HttpRequest(handle, server.Url().c_str(), &second), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return requests.load() == 2 && !second.Calls().empty(); }));
    const Clock::time_point before = Clock::now();
    HttpCloseHandle(handle);
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(1));
    EXPECT_EQ(second.Kinds().back(), 'X');
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(requests.load(), 2);
}

}  // namespace
}  // namespace bgfetch

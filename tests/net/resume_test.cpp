// Resumed downloads through the exports, over real sockets: a body cut by a reset goes on from
// the byte where it broke, and a stop during the pause before a resume is as prompt as any.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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
class Resumed : public testing::Test {
protected:
    // Runs even when an ASSERT_ has ended the test early, so a failed test does not leave resuming
    // on for the next. HttpSetOption answers 1 when it has taken the value.
    void TearDown() override { EXPECT_EQ(HttpSetOption(BGFETCH_OPTION_RESUME, 0), 1); }
};

std::string Body()
{
    // The pattern repeats every 251 bytes, a prime that does not divide the power-of-two sizes
    // used here. A piece joined at a wrong offset therefore shows, unless it is off by a multiple
    // of 251.
    std::string body(256 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7) % 251);
    return body;
}

// The byte a range request starts from, or -1 without one.
long RangeStart(const std::string& request)
{
    // The leading line break keeps an If-Range header from matching. The text searched for is 15
    // characters long, and stol stops at the dash, so "bytes=131072-" gives 131072.
    const std::size_t at = request.find("\r\nRange: bytes=");
    return at == std::string::npos ? -1 : std::stol(request.substr(at + 15));
}

TEST_F(Resumed, ABodyCutByAResetGoesOnFromWhereItBroke)
{
    ASSERT_EQ(HttpSetOption(BGFETCH_OPTION_RESUME, 3), 1);
    const std::string body = Body();
    // Differs from the -1 of RangeStart, so it still reads -2 if no range request ever came.
    std::atomic<long> asked{-2};
    std::atomic<bool> validated{false};
    LoopbackServer server([&](ServerConnection& c) {
        const std::string request = c.ReadRequest();
        const long from = RangeStart(request);
        // The first request has no range: it gets half the body, 131072 of 262144 bytes, and the
        // tag that the resume must send back.
        if (from < 0) {
            c.Send("HTTP/1.1 200 OK\r\nETag: \"b1\"\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
            // Gives the bytes time to arrive, since a reset may drop what is still on its way.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            c.Close(true);
            return;
        }
        asked = from;
        validated = request.find("\r\nIf-Range: \"b1\"\r\n") != std::string::npos;
        // Answers from whatever byte was asked. For 131072 that is "bytes 131072-262143/262144"
        // with a length of 131072.
        c.Send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
               "-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
               "\r\nContent-Length: " + std::to_string(body.size() - from) + "\r\n\r\n" +
               body.substr(static_cast<std::size_t>(from)));
        c.WaitForClientClose();
    });
    RecordingListener listener;
    HttpHandle* handle = HttpOpenHandle();
    void* thread = HttpRequest(handle, server.Url("/file").c_str(), &listener);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(HttpWaitThread(thread, 20000), 1);
    HttpOutcome outcome{};
    EXPECT_EQ(HttpGetOutcome(handle, &outcome), BGFETCH_FAILURE_NONE);
    // The words keep the first response's status, not the 206 of the resumed part.
    EXPECT_STREQ(outcome.text, "200 OK, after 1 resume");
    HttpCloseHandle(handle);
    EXPECT_EQ(listener.Kinds().back(), 'C');
    EXPECT_TRUE(listener.Body() == body) << "a body of " << listener.Body().size() << " bytes";
    // The exact byte depends on how much the reset dropped, so only the range is checked. Zero
    // would mean a start from the beginning.
    EXPECT_GT(asked.load(), 0);
    EXPECT_LE(asked.load(), static_cast<long>(body.size() / 2));
    EXPECT_TRUE(validated.load());
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(Resumed, AStopDuringThePauseBeforeAResumeIsPrompt)
{
    ASSERT_EQ(HttpSetOption(BGFETCH_OPTION_RESUME, 3), 1);
    std::atomic<bool> cut{false};
    LoopbackServer server([&](ServerConnection& c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nETag: \"b1\"\r\nContent-Length: 1000\r\n\r\nabc");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.Close(true);
        cut = true;
    });
    RecordingListener listener;
    HttpHandle* handle = HttpOpenHandle();
    ASSERT_NE(HttpRequest(handle, server.Url("/file").c_str(), &listener), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return cut.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the 1 s pause
    const Clock::time_point before = Clock::now();
    HttpCloseHandle(handle);
    // About 900 ms of the pause are left when the close begins, so a close that sat it out would
    // miss this bound.
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(500));
    EXPECT_EQ(listener.Kinds().back(), 'X');
    EXPECT_EQ(server.connections(), 1);  // no attempt was made
}

}  // namespace
}  // namespace bgfetch

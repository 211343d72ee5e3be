// HttpGetOutcome: why the latest transfer on a handle ended, for each class of failure, through
// the exported functions against loopback servers; HttpGetBodyCount: how much of the body came.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bgfetch.h"
#include "loopback_server.h"
#include "recording_listener.h"

namespace bgfetch {
namespace {

using test::LoopbackServer;
using test::RecordingListener;
using test::ServerConnection;

// HttpGetOutcome gives the failure class twice, as its return value and in the struct, and both
// are kept so that a test can compare them. The text is a copy taken while the handle is still
// open, so nothing reads outcome.text after the close.
struct Ended {
    std::int32_t returned;
    HttpOutcome outcome;
    std::string text;
};

// One transfer to its end on a fresh handle, and what HttpGetOutcome says of it.
Ended Outcome(const std::string& url, RecordingListener* listener)
{
    HttpHandle* handle = HttpOpenHandle();
    // An ASSERT_ macro returns nothing and so cannot stand in a function with a result. A failed
    // check here is recorded and the lines below still run.
    EXPECT_NE(handle, nullptr);
    HttpOutcome before{};
    // A handle that has had no request yet already answers NOT_ENDED, the same as one whose
    // transfer is running.
    EXPECT_EQ(HttpGetOutcome(handle, &before), BGFETCH_FAILURE_NOT_ENDED);
    void* thread = HttpRequest(handle, url.c_str(), listener);
    EXPECT_NE(thread, nullptr);
    // The outcome is read only after the worker has ended; asked earlier, it could still be
    // NOT_ENDED.
    EXPECT_EQ(HttpWaitThread(thread, BGFETCH_WAIT_FOREVER), 1);
    Ended ended{};
    ended.returned = HttpGetOutcome(handle, &ended.outcome);
    // Building a std::string from a null pointer is undefined, so a missing text is turned into a
    // visible word first.
    ended.text = ended.outcome.text != nullptr ? ended.outcome.text : "(null)";
    HttpCloseHandle(handle);
    return ended;
}

// The servers live for the whole test while each row gets its own handle and listener, so whatever
// a server counts or has already answered carries over from row to row.
TEST(Outcome, EachClassOfEndThroughTheExports)
{
    const std::string redirect =
        "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n";
    LoopbackServer ok(
        LoopbackServer::Responses({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
    LoopbackServer missing(
        LoopbackServer::Responses({"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"}));
    LoopbackServer empty(LoopbackServer::Responses({"HTTP/1.1 204 No Content\r\n\r\n"}));
    // The redirect points back to the same server, which has 21 answers ready. The row expects "21
    // redirects" with status 302, so the transfer has to end on the twenty-first answer.
    LoopbackServer loop(LoopbackServer::Responses(std::vector<std::string>(21, redirect)));
    LoopbackServer otherScheme(LoopbackServer::Responses(
        {"HTTP/1.1 301 Moved\r\nLocation: ftp://example.test/\r\nContent-Length: 0\r\n\r\n"}));
    // Ten bytes are announced and three sent before an orderly close. The head was whole, so the
    // row still expects status 200 beside CONNECTION_CLOSED.
    LoopbackServer shortBody([](ServerConnection& c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        c.Close();
    });
    LoopbackServer coded(
        LoopbackServer::Responses({"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxyz"}));
    const std::string refused = "127.0.0.1:" + std::to_string(test::UnusedPort());
    // An IPv6 literal is named in brackets in the words, as the URL writes it.
    const std::uint16_t unusedV6 = test::UnusedPort(test::Loopback::V6);
    // When unusedV6 is 0, the row below leaves its text empty, and only the failure class and the
    // status are compared.
    const std::string refusedV6 = "[::1]:" + std::to_string(unusedV6);
    // User information is refused before any look-up or connection: none reaches this server.
    LoopbackServer untouched(LoopbackServer::Responses({}));
    // The port is a live server's on purpose: a client that dropped the user information and
    // connected anyway would succeed and show up in untouched.connections().
    const std::string untouchedHost = "127.0.0.1:" + std::to_string(untouched.port());
    LoopbackServer userRedirect(
        LoopbackServer::Responses({"HTTP/1.1 302 Found\r\nLocation: http://user:pw@" +
                                   untouchedHost + "/\r\nContent-Length: 0\r\n\r\n"}));
    // A server's control bytes reach the host's words escaped, its user information hidden.
    LoopbackServer hostile(LoopbackServer::Responses(
        {"HTTP/1.1 404 \x1b[2J\x1b]0;pwned\x07Not Found\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 302 Found\r\nLocation: http:\\\\user:s3cret@" + untouchedHost +
             "/\r\nContent-Length: 0\r\n\r\n"}));
    // For a URL given by the host these words are the whole text; for a redirect they stand inside
    // "bad redirect location (...)".
    const std::string userInfo = "user information in URLs is not supported";
    // A status of 0 means that no response came before the failure. An empty text means that the
    // words are not compared, because they depend on the system or are not fixed by this test.
    struct Case {
        const char* name;
        std::string url;
        std::int32_t failure;
        std::int32_t status;
        std::string text;
    };
    // Order matters for the two rows on hostile.Url("/"): they ask for the same URL and take that
    // server's answers in turn, first the 404 with control bytes, then the redirect. Swapping
    // them, or adding a request to that server before them, breaks both. In redirect rows that
    // fail, the status is that of the redirect itself, such as 301 for the ftp one.
    const Case cases[] = {
        {"delivered", ok.Url("/"), BGFETCH_FAILURE_NONE, 200, "200 OK"},
        {"404", missing.Url("/"), BGFETCH_FAILURE_STATUS_NOT_200, 404, "404 Not Found"},
        {"204", empty.Url("/"), BGFETCH_FAILURE_STATUS_NOT_200, 204, "204 No Content"},
        {"refused", "http://" + refused + "/", BGFETCH_FAILURE_CONNECT_FAILED, 0,
         test::RunningUnderWine() ? "" : "connection refused (" + refused + ")"},
        {"refused over IPv6", "http://" + refusedV6 + "/", BGFETCH_FAILURE_CONNECT_FAILED, 0,
         test::RunningUnderWine() || unusedV6 == 0 ? "" : "connection refused (" + refusedV6 + ")"},
        // A malformed literal is a bad URL, refused before any connection.
        {"unclosed literal", "http://[::1:" + std::to_string(untouched.port()) + "/",
         BGFETCH_FAILURE_BAD_URL, 0,
         "bad URL: no IPv6 address in the brackets, or text after them other than a port"},
        {"zone identifier", "http://[fe80::1%25lo]/", BGFETCH_FAILURE_BAD_URL, 0,
         "bad URL: no IPv6 address in the brackets, or text after them other than a port"},
        {"not resolved", "http://no-such-host.invalid/", BGFETCH_FAILURE_NAME_NOT_RESOLVED, 0,
         "name not resolved (no-such-host.invalid)"},
        {"bad port", "http://127.0.0.1:99999/", BGFETCH_FAILURE_BAD_URL, 0, ""},
        {"redirect loop", loop.Url("/"), BGFETCH_FAILURE_TOO_MANY_REDIRECTS, 302, "21 redirects"},
        {"redirect to ftp", otherScheme.Url("/"), BGFETCH_FAILURE_BAD_URL, 301,
         "redirect to another scheme (ftp://example.test/)"},
        {"short body", shortBody.Url("/"), BGFETCH_FAILURE_CONNECTION_CLOSED, 200,
         "connection closed before the response was whole"},
        {"coded body", coded.Url("/"), BGFETCH_FAILURE_MALFORMED_RESPONSE, 200,
         "transfer coding other than chunked"},
        {"user", "http://alice@" + untouchedHost + "/", BGFETCH_FAILURE_BAD_URL, 0, userInfo},
        {"user and password", "http://alice:pw@" + untouchedHost + "/", BGFETCH_FAILURE_BAD_URL, 0,
         userInfo},
        {"user without a scheme", "alice:pw@" + untouchedHost + "/", BGFETCH_FAILURE_BAD_URL, 0,
         userInfo},
        {"user of a name", "http://alice@no-such-host.invalid/", BGFETCH_FAILURE_BAD_URL, 0,
         userInfo},
        {"redirect to user information", userRedirect.Url("/"), BGFETCH_FAILURE_BAD_URL, 302,
         "bad redirect location (" + userInfo + ")"},
        {"escape sequences in the reason", hostile.Url("/"), BGFETCH_FAILURE_STATUS_NOT_200, 404,
         "404 \\x1b[2J\\x1b]0;pwned\\x07Not Found"},
        {"user information behind backslashes", hostile.Url("/"), BGFETCH_FAILURE_BAD_URL, 302,
         "bad redirect location (http:\\\\[hidden]@" + untouchedHost + "/)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingListener listener;
        const Ended ended = Outcome(c.url, &listener);
        EXPECT_EQ(ended.returned, c.failure);
        EXPECT_EQ(ended.outcome.failure, c.failure);
        EXPECT_EQ(ended.outcome.statusCode, c.status);
        EXPECT_FALSE(ended.text.empty());
        // Every failure must have some words, but only rows with an expected text pin them down.
        if (!c.text.empty()) {
            EXPECT_EQ(ended.text, c.text);
        }
        // OnComplete must come exactly when the class is NONE. A 404 or a short body, though bytes
        // arrived, must not reach the listener as complete.
        EXPECT_EQ(listener.Kinds().find('C') != std::string::npos,
                  c.failure == BGFETCH_FAILURE_NONE);
    }
    // Checked after all rows, so it covers the URLs with user information, the unclosed literal
    // and both redirects that name this server.
    EXPECT_EQ(untouched.connections(), 0);
}

// Asks for the outcome from inside each listener operation.
class AskingListener : public RecordingListener {
public:
    // Each override records the call through the base first, then asks, so asked gets one entry
    // per call, in the same order as the base's record.
    void OnComplete(const char* data, std::uint32_t length) override
    {
        RecordingListener::OnComplete(data, length);
        Ask('C');
    }
    void OnProgress(std::int32_t announced, std::uint32_t received) override
    {
        RecordingListener::OnProgress(announced, received);
        Ask('P');
    }
    void OnCancel() override
    {
        RecordingListener::OnCancel();
        Ask('X');
    }
    // Set before the request is made, because the worker may call the listener before HttpRequest
    // has come back.
    HttpHandle* handle = nullptr;
    // Filled on the worker's thread without a lock. The tests read it only after HttpWaitThread or
    // HttpCloseHandle has returned.
    std::vector<std::pair<char, std::int32_t>> asked;

private:
    // Passes no struct: the returned class is enough, and the call takes a null pointer for the
    // rest.
    void Ask(char kind) { asked.emplace_back(kind, HttpGetOutcome(handle, nullptr)); }
};

TEST(Outcome, FromTheListenerWhileRunningAndWithoutAHandle)
{
    EXPECT_EQ(HttpGetOutcome(nullptr, nullptr), -1);

    LoopbackServer ok(
        LoopbackServer::Responses({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
    // Two of 100 announced bytes, then silence: the transfer stays in its body until the client
    // closes, so "still running" does not depend on timing.
    LoopbackServer stalled([](ServerConnection& c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab");
        c.WaitForClientClose();
    });
    HttpHandle* handle = HttpOpenHandle();
    ASSERT_NE(handle, nullptr);
    AskingListener delivered;
    delivered.handle = handle;
    void* thread = HttpRequest(handle, ok.Url("/").c_str(), &delivered);
    ASSERT_NE(thread, nullptr);
    HttpWaitThread(thread, BGFETCH_WAIT_FOREVER);
    // The outcome is settled before the last listener call: OnComplete already sees NONE, while
    // the first OnProgress of the same transfer saw NOT_ENDED.
    EXPECT_EQ(delivered.asked.back(), std::make_pair('C', std::int32_t{BGFETCH_FAILURE_NONE}));
    EXPECT_EQ(delivered.asked.front(),
              std::make_pair('P', std::int32_t{BGFETCH_FAILURE_NOT_ENDED}));

    AskingListener stopped;
    stopped.handle = handle;
    ASSERT_NE(HttpRequest(handle, stalled.Url("/").c_str(), &stopped), nullptr);
    ASSERT_TRUE(stopped.WaitForCalls(1));
    // The first transfer on this handle ended with NONE, so this also shows that a new request
    // replaces the old outcome at once.
    EXPECT_EQ(HttpGetOutcome(handle, nullptr), BGFETCH_FAILURE_NOT_ENDED);  // still running
    HttpCloseHandle(handle);
    ASSERT_FALSE(stopped.asked.empty());
    // Closing the handle stops the transfer, and OnCancel already sees STOPPED. Reading right
    // after the close relies on HttpCloseHandle returning only once OnCancel has run.
    EXPECT_EQ(stopped.asked.back(), std::make_pair('X', std::int32_t{BGFETCH_FAILURE_STOPPED}));
}

// A request without a listener stops the transfer under way, as any request does, then starts
// nothing: no worker that would call through a null listener. The handle goes on working.
TEST(Outcome, NullListenerStartsNothingAndSaysWhy)
{
    LoopbackServer stalled([](ServerConnection& c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab");
        c.WaitForClientClose();
    });
    LoopbackServer ok(
        LoopbackServer::Responses({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
    HttpHandle* handle = HttpOpenHandle();
    ASSERT_NE(handle, nullptr);
    RecordingListener running;
    ASSERT_NE(HttpRequest(handle, stalled.Url("/").c_str(), &running), nullptr);
    // Makes sure that the transfer is under way before the next request; otherwise there might be
    // nothing to stop.
    ASSERT_TRUE(running.WaitForCalls(1));

    EXPECT_EQ(HttpRequest(handle, ok.Url("/").c_str(), nullptr), nullptr);
    // There is no wait before this check: HttpRequest must have seen the old transfer through its
    // OnCancel by the time it returns, even when it starts nothing.
    EXPECT_EQ(running.Kinds().back(), 'X');
    HttpOutcome outcome{};
    // The refused request becomes the handle's latest outcome, in place of the STOPPED that the
    // transfer before it ended with.
    EXPECT_EQ(HttpGetOutcome(handle, &outcome), BGFETCH_FAILURE_BAD_ARGUMENT);
    EXPECT_STREQ(outcome.text, "no listener: the request was not started");

    RecordingListener next;
    void* thread = HttpRequest(handle, ok.Url("/").c_str(), &next);
    ASSERT_NE(thread, nullptr);
    HttpWaitThread(thread, BGFETCH_WAIT_FOREVER);
    EXPECT_EQ(next.Body(), "ok");
    HttpCloseHandle(handle);
}

// Asks for the body's count from inside each progress call: the transfer has not ended.
class CountingListener : public RecordingListener {
public:
    void OnProgress(std::int32_t announced, std::uint32_t received) override
    {
        RecordingListener::OnProgress(announced, received);
        // Both start from values that a running transfer must not give, so a call that left them
        // unwritten is caught as well. The expected answers are 0 bytes and a length of -1.
        std::uint64_t got = 1;
        std::int64_t length = 0;
        if (HttpGetBodyCount(handle, &got, &length) != BGFETCH_FAILURE_NOT_ENDED || got != 0 ||
            length != -1) {
            countedWhileRunning = true;
        }
    }
    HttpHandle* handle = nullptr;
    // Stays true after one wrong answer. The worker writes it, and the test reads it after
    // HttpWaitThread.
    bool countedWhileRunning = false;
};

// The count is exact: every body byte that came, those of the head's receive and of the last one
// included, in the class HttpGetOutcome gives; a body broken by a reset or a close, a chunked
// one, a whole one, and a 404's, which is read but not kept.
TEST(Outcome, BodyCountThroughTheExport)
{
    // Start values other than the expected 0 and -1 show that even a call with a null handle fills
    // in both results.
    std::uint64_t received = 1;
    std::int64_t length = 0;
    EXPECT_EQ(HttpGetBodyCount(nullptr, &received, &length), -1);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(length, -1);
    EXPECT_EQ(HttpGetBodyCount(nullptr, nullptr, nullptr), -1);

    // The handler keeps its own copy of the bytes, since it runs on after serve has returned.
    const auto serve = [](std::string bytes, bool reset) {
        return [bytes, reset](ServerConnection& c) {
            c.ReadRequest();
            c.Send(bytes);
            // The bytes are on their way before the reset, which would drop those still unsent.
            if (reset) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            c.Close(reset);
        };
    };
    // 200000 of 300000 bytes: a body far larger than one would expect in a single receive, so the
    // count has to add up over many.
    LoopbackServer closed(serve(
        "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + std::string(200000, 'b'), false));
    LoopbackServer reset(
        serve("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + std::string(3000, 'r'), true));
    LoopbackServer chunked(serve("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" +
                                     std::string(4096, 'c') + "\r\n10",
                                 false));
    LoopbackServer whole(
        LoopbackServer::Responses({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
    LoopbackServer missing(
        LoopbackServer::Responses({"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"}));
    const std::string refused = "http://127.0.0.1:" + std::to_string(test::UnusedPort()) + "/";
    // A length of -1 means that none was announced, either because the body is chunked or because
    // no response came.
    struct Case {
        const char* name;
        std::string url;
        std::int32_t failure;
        std::uint64_t received;
        std::int64_t length;
    };
    const Case cases[] = {
        {"closed early", closed.Url("/"), BGFETCH_FAILURE_CONNECTION_CLOSED, 200000, 300000},
        {"reset", reset.Url("/"), BGFETCH_FAILURE_CONNECTION_CLOSED, 3000, 10000},
        {"chunked, closed in a chunk size", chunked.Url("/"), BGFETCH_FAILURE_CONNECTION_CLOSED,
         4096, -1},
        {"whole", whole.Url("/"), BGFETCH_FAILURE_NONE, 2, 2},
        {"404", missing.Url("/"), BGFETCH_FAILURE_STATUS_NOT_200, 4, 4},
        {"refused", refused, BGFETCH_FAILURE_CONNECT_FAILED, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpHandle* handle = HttpOpenHandle();
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(HttpGetBodyCount(handle, &received, &length), BGFETCH_FAILURE_NOT_ENDED);
        CountingListener listener;
        listener.handle = handle;
        void* thread = HttpRequest(handle, c.url.c_str(), &listener);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(HttpWaitThread(thread, BGFETCH_WAIT_FOREVER), 1);
        // The count's return value and HttpGetOutcome must name the same class, so a host may ask
        // for either alone.
        EXPECT_EQ(HttpGetBodyCount(handle, &received, &length), c.failure);
        EXPECT_EQ(HttpGetOutcome(handle, nullptr), c.failure);
        EXPECT_EQ(received, c.received);
        EXPECT_EQ(length, c.length);
        EXPECT_FALSE(listener.countedWhileRunning);
        HttpCloseHandle(handle);
    }
}

}  // namespace
}  // namespace bgfetch

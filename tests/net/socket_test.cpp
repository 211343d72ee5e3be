// The client over real sockets on loopback: connection failures, time-outs, wake-ups, connection
// reuse across redirects and large bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/client.h"
#include "loopback_server.h"

namespace bgfetch::http {
namespace {

using test::LoopbackServer;
using test::ServerConnection;
using Clock = std::chrono::steady_clock;

TransferSettings Settings(std::uint32_t timeoutMs = 5000)
{
    TransferSettings settings;
    settings.flags = kFollowRedirect | kCheckStatus | kSendBodyInBlocks;
    settings.timeoutMs = timeoutMs;
    return settings;
}

std::string PatternBody(std::size_t size)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i % 251);
    return body;
}

TEST(Socket, RefusedAndUnresolvedConnectsFail)
{
    HttpClient refused;
    std::string url = "http://127.0.0.1:" + std::to_string(test::UnusedPort()) + "/";
    EXPECT_FALSE(refused.PerformRequest(url.c_str(), Settings()));
    EXPECT_EQ(refused.LastFailure(), Failure::ConnectFailed);

    HttpClient unresolved;
    EXPECT_FALSE(unresolved.PerformRequest("http://no-such-host.invalid/", Settings()));
    EXPECT_EQ(unresolved.LastFailure(), Failure::NotResolved);
}

TEST(Socket, StalledReceiveTimesOutAfterTimeoutMs)
{
    LoopbackServer server([](ServerConnection& c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        c.WaitForClientClose();
    });
    HttpClient client;
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(client.PerformRequest(server.Url().c_str(), Settings(200)));
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(client.LastFailure(), Failure::TimedOut);
    EXPECT_GE(elapsed, std::chrono::milliseconds(190));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// Stops the request from another thread 50 ms in: it must end at once, as stopped.
void ExpectStopEndsRequestAtOnce(const std::string& url)
{
    HttpClient client;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        client.Stop();
    });
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(client.PerformRequest(url.c_str(), Settings(10000)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(client.LastFailure(), Failure::Stopped);
    stopper.join();
}

TEST(Socket, StopWakesAStalledReceiveAtOnce)
{
    for (const char* head :
         {"HTTP/1.1 200 OK\r\nContent-", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\na",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\na"}) {
        SCOPED_TRACE(head);
        LoopbackServer server([head](ServerConnection& c) {
            c.ReadRequest();
            c.Send(head);
            c.WaitForClientClose();
        });
        ExpectStopEndsRequestAtOnce(server.Url());
    }
}

TEST(Socket, StopWakesAStalledConnectAtOnce)
{
    test::StalledListener listener;
    if (!listener.stalls()) {
        GTEST_SKIP() << "this system refuses a connect to a full queue at once";
    }
    ExpectStopEndsRequestAtOnce(listener.Url());
}

TEST(Socket, RedirectGoesOnOverTheConnectionOrOpensANewOne)
{
    struct Case {
        const char* name;
        std::string redirect;
        int connections;
    };
    const Case cases[] = {
        {"kept", "HTTP/1.1 302 F\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n", 1},
        {"closed",
         "HTTP/1.1 302 F\r\nLocation: /b\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto requests = std::make_shared<std::vector<std::string>>();
        LoopbackServer server(LoopbackServer::Responses(
            {c.redirect, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, requests));
        HttpClient client;
        ASSERT_TRUE(client.PerformRequest(server.Url("/a").c_str(), Settings()))
            << FailureName(client.LastFailure());
        EXPECT_EQ(std::string(client.ResponseBody(), client.ResponseBodySize()), "ok");
        EXPECT_EQ(server.connections(), c.connections);
        ASSERT_EQ(requests->size(), 2u);
        EXPECT_EQ(requests->at(1).substr(0, 17), "GET /b HTTP/1.1\r\n");
    }
}

TEST(Socket, LargeBodiesArriveIntactInEveryFraming)
{
    const std::string body = PatternBody(3 * 1024 * 1024 + 17);
    std::string chunked;
    for (std::size_t at = 0; at < body.size(); at += 100000) {
        std::size_t n = std::min<std::size_t>(100000, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        chunked += size + body.substr(at, n) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const std::string responses[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
        "HTTP/1.1 200 OK\r\n\r\n" + body,
    };
    for (const std::string& response : responses) {
        LoopbackServer server([&](ServerConnection& c) {
            c.ReadRequest();
            c.Send(response);
            c.Close();
        });
        HttpClient client;
        ASSERT_TRUE(client.PerformRequest(server.Url().c_str(), Settings()))
            << FailureName(client.LastFailure());
        EXPECT_EQ(client.ResponseBodySize(), body.size());
        EXPECT_TRUE(std::string(client.ResponseBody(), client.ResponseBodySize()) == body);
    }
}

}  // namespace
}  // namespace bgfetch::http

// Kept connections: which responses leave their connection for the next request, how the pool
// bounds what it holds, and what a request does with a connection that went bad while it waited.
// Every connection is a script of its own; the clock is the test's.
#include "http/connection_pool.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/client.h"
#include "scripted_transport.h"

namespace bgfetch::http {
namespace {

using test::IoStatus;
using test::ReconnectingTransport;
using test::ScriptedTransport;
using test::TransportLog;

// Requests run through HttpClient against a ConnectionPool that reads its time from this variable,
// so a wait is an addition and not a sleep. A Rig holds the pool, the scripts and the logs; Get
// makes a new client for each request, and its PooledNetwork gives every new socket the next
// script and records its log. What one request leaves for the next can therefore only pass through
// the pool. The variable is shared by all tests, so each must set it before it keeps a connection.
std::uint64_t fakeNowMs = 0;
std::uint64_t FakeNow()
{
    return fakeNowMs;
}

using Script = std::function<void(ScriptedTransport&)>;

// A pool on the test's clock, and the connections that clients made with it open, each from the
// next script in turn.
struct Rig {
    // Setting the clock here keeps a test from starting at the time an earlier one left behind.
    explicit Rig(std::vector<Script> connectionScripts, std::uint32_t idleSeconds = 60)
        : scripts(connectionScripts.begin(), connectionScripts.end())
    {
        fakeNowMs = 1000;
        pool.SetIdleSeconds(idleSeconds);
    }

    ConnectionPool pool{PoolLimits{}, FakeNow};
    std::deque<Script> scripts;
    // Shared, because a log has to outlive its connection: the tests count sends and closes after
    // the pool has destroyed the transport.
    std::vector<std::shared_ptr<TransportLog>> logs;  // one per connection made
};

// The client's network: each socket a script of its own, TLS none, the rig's pool.
class PooledNetwork final : public Network {
public:
    // The rig is borrowed and must outlive the network. In Get that holds, as the client and its
    // network are gone before the caller's rig is.
    explicit PooledNetwork(Rig* rig) : rig_(rig) {}
    std::unique_ptr<platform::Transport> NewSocket(const ConnectionKey&) override
    {
        auto connection = std::make_unique<ScriptedTransport>();
        // When the scripts have run out, the connection is made all the same, without replies. It
        // still gets a log, so an unexpected connection shows in logs.size().
        if (!rig_->scripts.empty()) {
            rig_->scripts.front()(*connection);
            rig_->scripts.pop_front();
        }
        rig_->logs.push_back(connection->log());
        return connection;
    }
    std::unique_ptr<platform::Transport> NewTls(std::unique_ptr<platform::Transport> lower) override
    {
        // An https request passes through here without a handshake, which lets a test compare
        // https and http keys using the same plain scripts.
        return std::make_unique<ReconnectingTransport::NoTls>(std::move(lower));
    }
    // Every client gets the same pool, and so a connection can outlive the client that opened it.
    ConnectionPool* Pool() const override { return &rig_->pool; }

private:
    Rig* rig_;
};

TransferSettings Settings()
{
    TransferSettings settings;
    settings.flags = kFollowRedirect | kCheckStatus | kSendBodyInBlocks;
    return settings;
}

// One request by a client of its own, as the library makes one per request.
bool Get(Rig& rig, const char* url, TransferSettings settings = Settings(),
         Failure* failure = nullptr)
{
    // Destroyed on return. A connection that was not given to the pool by then cannot be used by
    // the next Get.
    HttpClient client(std::make_unique<PooledNetwork>(&rig));
    const bool ok = client.PerformRequest(url, settings);
    if (failure != nullptr) *failure = client.LastFailure();
    return ok;
}

const std::string kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
const std::string kWorld = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nworld";

// Counts through the context and returns false to stop: the first call gives 1 < 2 and goes on,
// the second 2 < 2 and ends the transfer.
bool StopAtSecondCall(std::int32_t, std::uint32_t, std::uint32_t, void* context)
{
    return ++*static_cast<int*>(context) < 2;
}

TEST(KeptConnections, KeptOnlyAfterAWholeResponseOnAConnectionTheServerKeeps)
{
    struct Case {
        const char* name;
        std::vector<std::string> bytes;  // one receive each
        bool ok;
        bool kept;
        bool stopInBody = false;
        IoStatus end = IoStatus::Failed;  // after the bytes
    };
    // Being kept does not depend on success: the 404 fails the request, yet it was read to its end
    // and its connection stays. A 304 has no body whatever its Content-Length says, so the 9 bytes
    // are not waited for. Bytes beyond the body belong to no request, and reusing that connection
    // would take them for the start of the next response.
    const Case cases[] = {
        {"content-length", {kHello}, true, true},
        {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
         true, true},
        {"204", {"HTTP/1.1 204 No Content\r\n\r\n"}, true, true},
        {"304", {"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n"}, true, true},
        {"404 read whole", {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"}, false, true},
        {"Connection: close",
         {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"}, true, false},
        {"HTTP/1.0", {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, true, false},
        {"HTTP/1.0 keep-alive",
         {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello"}, true,
         true},
        {"body until the close", {"HTTP/1.1 200 OK\r\n\r\nhello"}, true, false, false,
         IoStatus::Closed},
        {"bytes after the body", {kHello + "HTTP/1.1"}, true, false},
        {"reset in the body", {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhel"}, false, false},
        {"stopped in the body",
         {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhel", "lo", "more"}, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig({[&](ScriptedTransport& t) {
            for (const std::string& bytes : c.bytes) t.Deliver(bytes);
            // By default the next receive after the bytes fails. A client that read on past the
            // end of a complete response would run into that, so the rows also show that it stops
            // where the framing does.
            t.Then(c.end);
        }});
        TransferSettings settings = Settings();
        int calls = 0;
        if (c.stopInBody) {
            settings.progress = StopAtSecondCall;
            settings.progressContext = &calls;
        }
        EXPECT_EQ(Get(rig, "http://host/", settings), c.ok);
        EXPECT_EQ(rig.pool.IdleCount(), c.kept ? 1u : 0u);
        ASSERT_EQ(rig.logs.size(), 1u);
        // The rig is still alive here, so a close counted now was made by the request and not by
        // the pool's end.
        EXPECT_EQ(rig.logs[0]->closes, c.kept ? 0 : 1);
    }
}

TEST(KeptConnections, TheNextRequestForTheSameKeyTakesItAndNoOtherDoes)
{
    struct Case {
        const char* first;
        const char* second;
        bool shared;
    };
    // Host names compare without regard to case and a missing port equals the default, so HOST:80
    // shares with host. The last row has the same host and port and differs in its scheme alone.
    const Case cases[] = {
        {"http://host/a", "http://host/b", true},
        {"http://host/a", "http://HOST:80/b", true},
        {"http://host/a", "http://other/b", false},  // another name, whatever its address
        {"http://host/a", "http://host:81/b", false},
        {"http://host/a", "https://host:80/b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        // The time-out between the two replies answers the look at the idle connection before it
        // is used again: nothing has arrived, so it is still good. Without it that look would find
        // the second reply waiting and the connection would be closed. The second script serves
        // only the rows that do not share.
        Rig rig({[](ScriptedTransport& t) { t.Deliver(kHello).Then(IoStatus::TimedOut).Deliver(kWorld); },
                 [](ScriptedTransport& t) { t.Deliver(kWorld); }});
        ASSERT_TRUE(Get(rig, c.first));
        ASSERT_TRUE(Get(rig, c.second));
        EXPECT_EQ(rig.logs.size(), c.shared ? 1u : 2u);
        EXPECT_EQ(rig.logs[0]->sends.size(), c.shared ? 2u : 1u);
        EXPECT_EQ(rig.pool.IdleCount(), c.shared ? 1u : 2u);
    }
}

TEST(KeptConnections, OneThatTheServerClosedOrWroteToWhileIdleIsClosedInsteadOfUsed)
{
    // Three things an idle connection can show instead of silence: an orderly close, an error, and
    // bytes that no request asked for, such as a server's 408 on giving up.
    for (const Script& idle : std::vector<Script>{
             [](ScriptedTransport& t) { t.Then(IoStatus::Closed); },
             [](ScriptedTransport& t) { t.Then(IoStatus::Failed); },
             [](ScriptedTransport& t) { t.Deliver("HTTP/1.1 408 Request Timeout\r\n\r\n"); }}) {
        Rig rig({[&](ScriptedTransport& t) {
                     t.Deliver(kHello);
                     idle(t);
                 },
                 [](ScriptedTransport& t) { t.Deliver(kWorld); }});
        ASSERT_TRUE(Get(rig, "http://host/"));
        // Succeeds only by way of the second script, since the first connection has no reply left
        // to give.
        ASSERT_TRUE(Get(rig, "http://host/"));
        ASSERT_EQ(rig.logs.size(), 2u);
        EXPECT_EQ(rig.logs[0]->sends.size(), 1u);  // never asked again
        EXPECT_EQ(rig.logs[0]->closes, 1);
    }
}

TEST(KeptConnections, ARequestWhoseReusedConnectionFailsBeforeTheResponseGoesOnceMoreOnANewOne)
{
    struct Case {
        const char* name;
        Script failing;  // what the reused connection does once the request was sent on it
        bool sendFails;
        const char* method;
        bool retried;
    };
    // A retry needs two things: nothing of the response has arrived, and sending the request twice
    // does no harm. "HTTP/1.1 2" breaks the first, and a POST the second, as the server may have
    // acted on it before it closed. A time-out is not retried either, because it does not show
    // that the connection was dead.
    const Case cases[] = {
        {"closed", [](ScriptedTransport& t) { t.Then(IoStatus::Closed); }, false, "GET", true},
        {"reset", [](ScriptedTransport& t) { t.Then(IoStatus::Failed); }, false, "GET", true},
        {"send failed", [](ScriptedTransport&) {}, true, "GET", true},
        {"closed after part of the response",
         [](ScriptedTransport& t) { t.Deliver("HTTP/1.1 2").Then(IoStatus::Closed); }, false,
         "GET", false},
        {"timed out", [](ScriptedTransport& t) { t.Then(IoStatus::TimedOut); }, false, "GET",
         false},
        {"not idempotent", [](ScriptedTransport& t) { t.Then(IoStatus::Closed); }, false, "POST",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig({[&](ScriptedTransport& t) {
                     // This time-out lets the connection pass the look before its reuse, so that
                     // the failure strikes only once the second request is under way.
                     t.Deliver(kHello).Then(IoStatus::TimedOut);
                     // Send results are used in order: the first request goes out, the second
                     // one's send fails.
                     if (c.sendFails) t.SendResult(IoStatus::Ok).SendResult(IoStatus::Failed);
                     c.failing(t);
                 },
                 [](ScriptedTransport& t) { t.Deliver(kWorld); }});
        ASSERT_TRUE(Get(rig, "http://host/"));
        TransferSettings settings = Settings();
        settings.method = c.method;
        // The new connection always has a good reply, so the request succeeds exactly when it was
        // retried.
        EXPECT_EQ(Get(rig, "http://host/", settings), c.retried);
        EXPECT_EQ(rig.logs.size(), c.retried ? 2u : 1u);
        if (c.retried) {
            EXPECT_EQ(rig.logs[1]->sends.size(), 1u);
        }
    }
}

TEST(KeptConnections, AnIdleConnectionLastsTheIdleTimeOrWhatTheServerSaidWhicheverIsShorter)
{
    struct Case {
        const char* keepAlive;
        std::uint64_t waitedMs;
        bool reused;
    };
    // The limit itself is already too long: 59000 ms is reused and 60000 is not, and with
    // timeout=5 the same holds for 4900 and 5000. The last row shows that a server may shorten the
    // rig's 60 seconds but not extend them.
    const Case cases[] = {
        {"", 59000, true},
        {"", 60000, false},
        {"Keep-Alive: timeout=5\r\n", 4900, true},
        {"Keep-Alive: timeout=5\r\n", 5000, false},
        {"Keep-Alive: timeout=600\r\n", 60000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keepAlive) + std::to_string(c.waitedMs));
        const std::string first =
            std::string("HTTP/1.1 200 OK\r\n") + c.keepAlive + "Content-Length: 5\r\n\r\nhello";
        Rig rig({[&](ScriptedTransport& t) {
                     // The first connection could answer a second time in every row, so only its
                     // age decides whether it is used.
                     t.Deliver(first).Then(IoStatus::TimedOut).Deliver(kWorld);
                 },
                 [](ScriptedTransport& t) { t.Deliver(kWorld); }});
        ASSERT_TRUE(Get(rig, "http://host/"));
        // The connection was kept at 1000, so its age at the next request is exactly waitedMs.
        fakeNowMs += c.waitedMs;
        ASSERT_TRUE(Get(rig, "http://host/"));
        EXPECT_EQ(rig.logs.size(), c.reused ? 1u : 2u);
        EXPECT_EQ(rig.logs[0]->closes, c.reused ? 0 : 1);
    }
}

TEST(KeptConnections, ARedirectToAnotherHostLeavesItsConnectionForTheNextRequestThere)
{
    Rig rig({[](ScriptedTransport& t) {
                 // The redirect must be complete, here by its zero length, for its connection to
                 // be kept. The last reply waits for the second request to the first host.
                 t.Deliver("HTTP/1.1 302 Found\r\nLocation: http://b/\r\nContent-Length: 0\r\n\r\n")
                     .Then(IoStatus::TimedOut)
                     .Deliver(kWorld);
             },
             [](ScriptedTransport& t) { t.Deliver(kHello); }});
    ASSERT_TRUE(Get(rig, "http://a/"));
    // One connection for each host: the first was left when the redirect was followed, the second
    // when the response ended.
    EXPECT_EQ(rig.pool.IdleCount(), 2u);
    ASSERT_TRUE(Get(rig, "http://a/"));
    EXPECT_EQ(rig.logs.size(), 2u);
    EXPECT_EQ(rig.logs[0]->sends.size(), 2u);
}

// A connection for the pool's own tests: it says whether it was closed or abandoned.
class Idle final : public platform::Transport {
public:
    explicit Idle(std::vector<int>* closed, int name) : closed_(closed), name_(name) {}
    // Destruction is what gets recorded: the name if the connection was merely dropped, its
    // negative if it was abandoned first. Names therefore start at 1, as a zero has no sign, and
    // the vector must outlive the pool.
    ~Idle() override { closed_->push_back(abandoned_ ? -name_ : name_); }
    Fault Open(const Endpoint&, std::uint32_t) override { return Fault(); }
    Fault Send(const char*, std::size_t, std::uint32_t) override { return Fault(); }
    Fault Receive(char*, std::size_t, std::uint32_t, std::size_t*) override
    {
        return Failure::TimedOut;  // nothing came while it waited
    }
    void Close() override {}
    void Abandon() override { abandoned_ = true; }
    bool IsOpen() const override { return true; }
    void Wake() override {}

private:
    std::vector<int>* closed_;
    int name_;
    bool abandoned_ = false;
};

// Only the host varies, so two keys are the same exactly when their hosts are.
ConnectionKey KeyFor(const char* host)
{
    ConnectionKey key;
    key.scheme.Assign("http");
    MakeEndpoint(host, 80, &key.origin);
    return key;
}

TEST(ConnectionPool, HoldsFourPerKeyAndSixteenInAllClosingTheOldestFirst)
{
    // Declared outside the block so that it is still there when the pool is destroyed and its
    // connections write to it.
    std::vector<int> closed;
    {
        fakeNowMs = 0;
        ConnectionPool pool(PoolLimits{}, FakeNow);
        pool.SetIdleSeconds(60);
        for (int i = 1; i <= 5; ++i) {
            // A millisecond between any two connections gives each its own age, and so there is
            // one oldest at every step.
            ++fakeNowMs;
            pool.Keep(KeyFor("a"), std::make_unique<Idle>(&closed, i), i, 0);
        }
        // The fifth connection goes over the four for this key and pushes out number 1; 2 to 5
        // remain.
        EXPECT_EQ(closed, std::vector<int>{1});
        EXPECT_EQ(pool.IdleCount(), 4u);
        char host[] = "h0";
        // Thirteen hosts with one connection each, "hg" to "hs". With the four already held that
        // would make 17, so the last one pushes out the oldest of all, number 2, though it belongs
        // to another key.
        for (int i = 6; i <= 18; ++i) {
            ++fakeNowMs;
            host[1] = static_cast<char>('a' + i);
            pool.Keep(KeyFor(host), std::make_unique<Idle>(&closed, i), i, 0);
        }
        EXPECT_EQ(closed, (std::vector<int>{1, 2}));
        EXPECT_EQ(pool.IdleCount(), 16u);
        // The newest of a key first.
        EXPECT_EQ(pool.Take(KeyFor("a")).number, 5u);
        // Number 5 has left the pool, and the temporary that held it was destroyed with its
        // statement, so 15 are left to close here.
        pool.SetIdleSeconds(0);  // closes every one
        EXPECT_EQ(pool.IdleCount(), 0u);
        // With an idle time of zero the pool holds nothing: the connection is handed over and
        // destroyed at once.
        pool.Keep(KeyFor("a"), std::make_unique<Idle>(&closed, 19), 19, 0);
        EXPECT_EQ(pool.IdleCount(), 0u);
    }
    // 1 and 2 pushed out, 5 taken, 15 closed together and then 19 make 19 entries, one for each
    // connection. That the last is 19 and not -19 shows that it was closed without being
    // abandoned.
    EXPECT_EQ(closed.size(), 19u);
    EXPECT_EQ(closed.back(), 19);
}

}  // namespace
}  // namespace bgfetch::http

// How the client comes by its connections: the key it asks its connector for, which connection
// it keeps, a stop that comes between two connections; and the pieces its request body goes in.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/connector.h"
#include "scripted_transport.h"

namespace bgfetch::http {
namespace {

using test::ScriptedTransport;
using test::TransportLog;

ConnectionKey Key(const char* scheme, const char* host, std::uint16_t port, const char* proxy = "",
                  std::uint16_t proxyPort = 3128)
{
    ConnectionKey key;
    key.scheme.Assign(scheme);
    MakeEndpoint(host, port, &key.origin);
    if (*proxy != '\0') MakeEndpoint(proxy, proxyPort, &key.proxy);
    return key;
}

TEST(ConnectionKey, OnlyTheWholeKeyNamesTheSameConnection)
{
    struct Case {
        const char* name;
        ConnectionKey other;
        bool same;
    };
    const ConnectionKey kept = Key("http", "host.test", 8080, "proxy.test");
    const Case cases[] = {
        {"the same", Key("http", "host.test", 8080, "proxy.test"), true},
        {"letter case of host, scheme and proxy", Key("HTTP", "Host.TEST", 8080, "Proxy.test"),
         true},
        {"another port", Key("http", "host.test", 8081, "proxy.test"), false},
        {"another host", Key("http", "host2.test", 8080, "proxy.test"), false},
        {"another scheme", Key("https", "host.test", 8080, "proxy.test"), false},
        {"another proxy", Key("http", "host.test", 8080, "proxy2.test"), false},
        {"another proxy port", Key("http", "host.test", 8080, "proxy.test", 3129), false},
        {"no proxy", Key("http", "host.test", 8080), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SameConnection(kept, c.other), c.same);
        EXPECT_EQ(SameConnection(c.other, kept), c.same);
    }
}

std::string Redirect(const std::string& location)
{
    return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

TransferSettings Following()
{
    TransferSettings settings;
    settings.flags = kFollowRedirect | kCheckStatus;
    return settings;
}

TEST(ClientConnections, EachNewConnectionIsAskedForByItsKeyAndAKeptOneGoesOn)
{
    auto transport = std::make_unique<ScriptedTransport>();
    transport
        ->Deliver(Redirect("http://HOST.test:8080/b"))  // the same connection, by its key
        .Deliver(Redirect("http://other.test/c"))       // another host: a new one
        .Deliver("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ScriptedTransport& t = *transport;
    HttpClient client(std::move(transport));
    ASSERT_TRUE(client.PerformRequest("http://host.test:8080/a", Following()))
        << FailureName(client.LastFailure());
    EXPECT_EQ(std::string(client.ResponseBody(), client.ResponseBodySize()), "ok");
    ASSERT_EQ(t.keys().size(), 2u);
    EXPECT_EQ(t.keys()[0].scheme, "http");
    EXPECT_EQ(t.keys()[0].origin.host, "host.test");
    EXPECT_EQ(t.keys()[0].origin.port, 8080);
    EXPECT_TRUE(t.keys()[0].proxy.empty());
    EXPECT_EQ(t.keys()[1].origin.host, "other.test");
    EXPECT_EQ(t.keys()[1].origin.port, 80);
    EXPECT_EQ(t.log()->connects.size(), 2u);
    EXPECT_EQ(t.log()->sends.size(), 3u);
}

// A network whose every connection is a scripted transport of its own, the one before it
// freed once it is replaced; `beforeConnection` runs as each is asked for.
class FreshTransports final : public Network {
public:
    using Hook = std::function<void(int connection)>;
    FreshTransports(std::vector<std::string> responses, Hook beforeConnection)
        : responses_(std::move(responses)), before_(std::move(beforeConnection))
    {
    }
    std::unique_ptr<platform::Transport> NewSocket(const ConnectionKey&) override
    {
        const int connection = made.load();
        if (before_) before_(connection);
        auto transport = std::make_unique<ScriptedTransport>();
        if (static_cast<std::size_t>(connection) < responses_.size()) {
            transport->Deliver(responses_[static_cast<std::size_t>(connection)]);
        }
        made.store(connection + 1);
        return transport;
    }
    std::unique_ptr<platform::Transport> NewTls(std::unique_ptr<platform::Transport> lower) override
    {
        return lower;
    }

    std::atomic<int> made{0};

private:
    std::vector<std::string> responses_;
    Hook before_;
};

// Each response a redirect to a host of its own, so each needs a new connection; the last a 200.
std::vector<std::string> RedirectsAcrossHosts(int count)
{
    std::vector<std::string> responses;
    for (int i = 1; i < count; ++i) {
        responses.push_back(Redirect("http://host" + std::to_string(i) + ".test/"));
    }
    responses.push_back("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    return responses;
}

TEST(ClientStop, AStopBetweenTwoConnectionsReachesTheNextOne)
{
    HttpClient* stopping = nullptr;
    auto connector =
        std::make_unique<FreshTransports>(RedirectsAcrossHosts(3), [&](int connection) {
            // The first connection's transport has had its last wait: only the next one can end.
            if (connection == 1) stopping->Stop();
        });
    FreshTransports& made = *connector;
    HttpClient client(std::move(connector));
    stopping = &client;
    EXPECT_FALSE(client.PerformRequest("http://host0.test/", Following()));
    EXPECT_EQ(client.LastFailure(), Failure::Stopped);
    EXPECT_EQ(made.made.load(), 2);
}

TEST(ClientStop, AStopFromAnotherThreadNeverReachesAFreedTransport)
{
    // Under the sanitizers this is the check: the stopping thread races the worker's change of
    // transport at every point of a chain of new connections.
    constexpr int kConnections = 12;
    for (int run = 0; run < 200; ++run) {
        auto connector = std::make_unique<FreshTransports>(RedirectsAcrossHosts(kConnections),
                                                           FreshTransports::Hook());
        FreshTransports& made = *connector;
        HttpClient client(std::move(connector));
        const int stopAt = run % kConnections;
        std::thread stopper([&] {
            while (made.made.load() < stopAt) std::this_thread::yield();
            client.Stop();
        });
        const bool ok = client.PerformRequest("http://host0.test/", Following());
        stopper.join();
        if (!ok) {
            EXPECT_EQ(client.LastFailure(), Failure::Stopped);
        }
        // Once stopped, every later request of the client stops too, new connection and all.
        EXPECT_FALSE(client.PerformRequest("http://host0.test/", Following()));
        EXPECT_EQ(client.LastFailure(), Failure::Stopped);
    }
}

TEST(ClientSend, ASendBlockSizeOf0StandsForTheSettingsDefault)
{
    const std::string body(2 * TransferSettings{}.sendBlockSize + 100, 'b');
    auto transport = std::make_unique<ScriptedTransport>();
    transport->Deliver("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    std::shared_ptr<TransportLog> log = transport->log();
    HttpClient client(std::move(transport));
    TransferSettings settings = Following();
    settings.method = "POST";
    settings.flags |= kSendBodyInBlocks;
    settings.body = body.data();
    settings.bodyLength = static_cast<std::uint32_t>(body.size());
    settings.sendBlockSize = 0;
    ASSERT_TRUE(client.PerformRequest("http://host.test/", settings))
        << FailureName(client.LastFailure());
    ASSERT_EQ(log->sends.size(), 4u);  // the header block, then the body in three pieces
    EXPECT_EQ(log->sends[1].size(), TransferSettings{}.sendBlockSize);
    EXPECT_EQ(log->sends[2].size(), TransferSettings{}.sendBlockSize);
    EXPECT_EQ(log->sends[3].size(), 100u);
}

}  // namespace
}  // namespace bgfetch::http

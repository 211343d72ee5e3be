// International host names end to end, over real sockets on loopback: a resolver that knows only
// the A-labels answers with the server's address, so a request reaches it only when the name
// looked up is the A-label; the server sees the Host line. A name that IDNA refuses reaches no
// resolver at all. Built for both platforms: under wine the names go through IdnToAscii.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bgfetch.h"
#include "http/client.h"
#include "loopback_server.h"
#include "platform/connect.h"
#include "platform/socket.h"

namespace bgfetch::http {
namespace {

using test::LoopbackServer;

// Sockets whose resolver knows one name, as a hosts file would, and records every name asked.
class OneNameNetwork final : public Network {
public:
    OneNameNetwork(std::string name, std::uint16_t port, std::vector<std::string>* asked)
        : name_(std::move(name)), port_(port), asked_(asked)
    {
    }
    std::unique_ptr<platform::Transport> NewSocket(const ConnectionKey&) override
    {
        return platform::CreateSocketTransport([this](const Endpoint& peer) {
            asked_->emplace_back(peer.Bare());
            Endpoint loopback;
            MakeEndpoint("127.0.0.1", port_, &loopback);
            return peer.Bare() == name_ ? platform::ResolveHost(loopback) : platform::AddressList();
        });
    }
    std::unique_ptr<platform::Transport> NewTls(std::unique_ptr<platform::Transport>) override
    {
        return nullptr;
    }

private:
    std::string name_;
    std::uint16_t port_;
    std::vector<std::string>* asked_;
};

TEST(InternationalName, IsLookedUpAndSentAsItsALabels)
{
    struct Case {
        const char* url;  // the port is added
        Failure failure;
        const char* words;  // the start of the outcome's words
    };
    const Case cases[] = {
        {"http://B%C3%9CCHER.example:", Failure::None, "200 OK"},
        {"http://b%C3%BCcher.example:", Failure::None, "200 OK"},
        {"http://xn--bcher-kva.example:", Failure::None, "200 OK"},
        {"http://xn--zz.example:", Failure::BadHostName,
         "bad URL: the host xn--zz.example is not a valid international name: xn--zz is not "
         "Punycode"},
        {"http://%F0%9F%92%A9.la:", Failure::BadHostName,
         "bad URL: the host %F0%9F%92%A9.la is not a valid international name: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto requests = std::make_shared<std::vector<std::string>>();
        LoopbackServer server(LoopbackServer::Responses(
            {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"}, requests));
        std::vector<std::string> asked;
        HttpClient client(
            std::make_unique<OneNameNetwork>("xn--bcher-kva.example", server.port(), &asked));
        TransferSettings settings;
        settings.flags = kCheckStatus;
        settings.timeoutMs = 5000;
        const std::string url = c.url + std::to_string(server.port()) + "/f";
        EXPECT_EQ(client.PerformRequest(url.c_str(), settings), c.failure == Failure::None);
        EXPECT_EQ(client.LastFailure(), c.failure) << FailureName(client.LastFailure());
        char words[200];
        client.DescribeOutcome(words, sizeof words);
        EXPECT_EQ(std::string(words).rfind(c.words, 0), 0u) << words;
        if (c.failure == Failure::None) {
            EXPECT_EQ(asked, std::vector<std::string>{"xn--bcher-kva.example"});
            ASSERT_EQ(requests->size(), 1u);
            const std::string hostLine =
                "\r\nHost: xn--bcher-kva.example:" + std::to_string(server.port()) + "\r\n";
            EXPECT_NE((*requests)[0].find(hostLine), std::string::npos) << (*requests)[0];
            EXPECT_EQ(std::string(client.ResponseBody()), "ok");
        } else {
            EXPECT_TRUE(asked.empty());
            EXPECT_EQ(server.connections(), 0);
        }
    }
}

}  // namespace
}  // namespace bgfetch::http

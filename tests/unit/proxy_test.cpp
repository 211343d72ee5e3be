// Proxies: the choice from the environment and from Windows' Internet Settings as tables, the
// proxy URL and no_proxy forms, and the client through a proxy over scripted transports: the
// absolute-form request, the CONNECT tunnel byte for byte, the proxy's refusals in their words,
// and the choice made again for a redirect's URL.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bgfetch.h"
#include "http/client.h"
#include "http/proxy_choice.h"
#include "http/proxy_tunnel.h"
#include "scripted_transport.h"

namespace bgfetch::http {
namespace {

using test::IoStatus;
using test::ScriptedTransport;

// Settings from a table of variables, and Internet Settings when `system` is given.
class FakeSettings final : public ProxySettings {
public:
    explicit FakeSettings(std::map<std::string, std::string> variables = {})
        : variables_(std::move(variables))
    {
    }
    SettingState Variable(const char* name, ProxySettingText* value) const override
    {
        reads_.push_back(name);
        for (const auto& [key, text] : variables_) {
            const bool same = ignoreCase ? ascii::EqualsIgnoreCase(key, name) : key == name;
            if (!same || text.empty()) continue;
            return value->Assign(text) ? SettingState::Set : SettingState::TooLong;
        }
        return SettingState::Unset;
    }
    bool NamesIgnoreCase() const override { return ignoreCase; }
    bool System(SystemProxySettings* out) const override
    {
        if (!hasSystem) return false;
        *out = system;
        return true;
    }

    bool ignoreCase = false;
    bool hasSystem = false;
    SystemProxySettings system;
    mutable std::vector<std::string> reads_;

private:
    std::map<std::string, std::string> variables_;
};

std::string Line(const ProxyChoice& choice)
{
    char line[512];
    DescribeProxyChoice(choice, line, sizeof line);
    return line;
}

struct ChoiceCase {
    const char* name;
    std::map<std::string, std::string> variables;
    const char* url;  // scheme://host:port
    const char* line;
};

ProxyChoice Choose(const FakeSettings& settings, const char* url)
{
    Url split;
    EXPECT_TRUE(SplitUrl(url, 80, &split)) << url;
    return ChooseProxy(split.scheme->name, split.host, split.port, settings);
}

TEST(ProxyChoice, FromTheEnvironment)
{
    const ChoiceCase cases[] = {
        {"nothing", {}, "http://a.test/", "no proxy set"},
        {"http_proxy",
         {{"http_proxy", "http://p.test:3128"}},
         "http://a.test/",
         "proxy p.test:3128 (from http_proxy)"},
        {"http_proxy is not for https",
         {{"http_proxy", "p.test:1"}},
         "https://a.test/",
         "no proxy set"},
        {"https_proxy",
         {{"https_proxy", "p.test:2"}},
         "https://a.test/",
         "proxy p.test:2 (from https_proxy)"},
        {"HTTPS_PROXY",
         {{"HTTPS_PROXY", "p.test:3"}},
         "https://a.test/",
         "proxy p.test:3 (from HTTPS_PROXY)"},
        {"lower before upper",
         {{"https_proxy", "low.test:1"}, {"HTTPS_PROXY", "up.test:1"}},
         "https://a.test/",
         "proxy low.test:1 (from https_proxy)"},
        {"HTTP_PROXY",
         {{"HTTP_PROXY", "p.test:4"}},
         "http://a.test/",
         "proxy p.test:4 (from HTTP_PROXY)"},
        {"HTTP_PROXY in a CGI program",
         {{"HTTP_PROXY", "evil.test:4"}, {"REQUEST_METHOD", "GET"}},
         "http://a.test/",
         "no proxy set"},
        {"HTTP_PROXY in a CGI program, all_proxy behind it",
         {{"HTTP_PROXY", "evil.test:4"}, {"REQUEST_METHOD", "GET"}, {"all_proxy", "p.test:9"}},
         "http://a.test/",
         "proxy p.test:9 (from all_proxy)"},
        {"http_proxy in a CGI program",
         {{"http_proxy", "p.test:5"}, {"REQUEST_METHOD", "GET"}},
         "http://a.test/",
         "proxy p.test:5 (from http_proxy)"},
        {"all_proxy",
         {{"all_proxy", "p.test:6"}},
         "https://a.test/",
         "proxy p.test:6 (from all_proxy)"},
        {"ALL_PROXY",
         {{"ALL_PROXY", "p.test:7"}},
         "http://a.test/",
         "proxy p.test:7 (from ALL_PROXY)"},
        {"the scheme's own before all_proxy",
         {{"all_proxy", "all.test:1"}, {"http_proxy", "own.test:1"}},
         "http://a.test/",
         "proxy own.test:1 (from http_proxy)"},
        {"empty is unset",
         {{"http_proxy", ""}, {"all_proxy", "p.test:8"}},
         "http://a.test/",
         "proxy p.test:8 (from all_proxy)"},
        {"default port",
         {{"http_proxy", "p.test"}},
         "http://a.test/",
         "proxy p.test:1080 (from http_proxy)"},
        {"no_proxy",
         {{"http_proxy", "p.test:1"}, {"no_proxy", "b.test, .a.test"}},
         "http://x.a.test/",
         "no proxy: no_proxy matches .a.test"},
        {"NO_PROXY",
         {{"http_proxy", "p.test:1"}, {"NO_PROXY", "a.test"}},
         "http://a.test/",
         "no proxy: NO_PROXY matches a.test"},
        {"no_proxy before NO_PROXY",
         {{"http_proxy", "p.test:1"}, {"no_proxy", "b.test"}, {"NO_PROXY", "a.test"}},
         "http://a.test/",
         "proxy p.test:1 (from http_proxy)"},
        {"no_proxy misses",
         {{"http_proxy", "p.test:1"}, {"no_proxy", "b.test"}},
         "http://a.test/",
         "proxy p.test:1 (from http_proxy)"},
        {"bad URL",
         {{"http_proxy", "p.test:99999"}},
         "http://a.test/",
         "proxy refused: the proxy setting http_proxy is not a usable proxy URL"},
        {"socks",
         {{"all_proxy", "socks5://p.test:1080"}},
         "http://a.test/",
         "proxy refused: socks5:// proxies are not supported (all_proxy); only http:// ones are"},
        {"https proxy",
         {{"https_proxy", "https://p.test:443"}},
         "https://a.test/",
         "proxy refused: https:// proxies are not supported (https_proxy); only http:// ones are"},
        {"user information, never shown",
         {{"http_proxy", "http://user:s3cret@p.test:3128"}},
         "http://a.test/",
         "proxy refused: the proxy in http_proxy has user information; proxy authentication is "
         "not supported"},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const FakeSettings settings(c.variables);
        EXPECT_EQ(Line(Choose(settings, c.url)), c.line);
    }
}

// Where names ignore letter case (Windows), reading http_proxy would find HTTP_PROXY too: a CGI
// program reads neither.
TEST(ProxyChoice, ACgiProgramWithCaseBlindNamesReadsNoHttpProxy)
{
    FakeSettings settings({{"HTTP_PROXY", "evil.test:4"}, {"REQUEST_METHOD", "GET"}});
    settings.ignoreCase = true;
    EXPECT_EQ(Line(Choose(settings, "http://a.test/")), "no proxy set");
    settings.ignoreCase = false;
    EXPECT_EQ(Line(Choose(settings, "http://a.test/")), "no proxy set");
}

TEST(ProxyChoice, ProxyUrlForms)
{
    struct Case {
        const char* text;
        Failure failure;
        const char* host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"http://p.test:3128", Failure::None, "p.test", 3128},
        {"HTTP://p.test:3128/", Failure::None, "p.test", 3128},
        {"p.test:3128", Failure::None, "p.test", 3128},
        {"p.test", Failure::None, "p.test", 1080},
        {"http://p.test", Failure::None, "p.test", 1080},
        {"p.test:", Failure::None, "p.test", 1080},
        {" 127.0.0.1:8080 ", Failure::None, "127.0.0.1", 8080},
        {"http://[::1]:3128", Failure::None, "[::1]", 3128},
        {"[::1]", Failure::None, "[::1]", 1080},
        {"p.test:0", Failure::BadProxy, "", 0},
        {"p.test:65536", Failure::BadProxy, "", 0},
        {"p.test:80x", Failure::BadProxy, "", 0},
        {"http://", Failure::BadProxy, "", 0},
        {":3128", Failure::BadProxy, "", 0},
        {"[::1", Failure::BadProxy, "", 0},
        {"[zz]:1", Failure::BadProxy, "", 0},
        {"p test:1", Failure::BadProxy, "", 0},
        {"https://p.test", Failure::ProxySchemeUnsupported, "", 0},
        {"socks5h://p.test", Failure::ProxySchemeUnsupported, "", 0},
        {"u:pw@p.test:1", Failure::UserInfoInProxy, "", 0},
        {"http://u:pw/x@p.test:1", Failure::UserInfoInProxy, "", 0},
        {"socks5://u:pw@p.test", Failure::UserInfoInProxy, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BoundedString<kMaxHost> host;
        std::uint16_t port = 0;
        BoundedString<16> scheme;
        EXPECT_EQ(ParseProxyUrl(c.text, &host, &port, &scheme), c.failure);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

TEST(ProxyChoice, NoProxyForms)
{
    struct Case {
        const char* list;
        const char* host;
        std::uint16_t port;
        const char* matched;  // empty: none
    };
    const Case cases[] = {
        {"*", "anything.test", 80, "*"},
        {"example.com", "example.com", 80, "example.com"},
        {"example.com", "sub.example.com", 80, "example.com"},
        {".example.com", "sub.example.com", 80, ".example.com"},
        {".example.com", "example.com", 80, ".example.com"},
        {"*.example.com", "a.b.example.com", 80, "*.example.com"},
        {"example.com", "notexample.com", 80, ""},
        {"example.com", "example.com.evil.test", 80, ""},
        {"EXAMPLE.com", "Sub.Example.COM", 80, "EXAMPLE.com"},
        {"example.com.", "example.com", 80, "example.com."},
        {"example.com", "example.com.", 80, "example.com"},
        {"a.test,b.test", "b.test", 80, "b.test"},
        {"a.test b.test\tc.test", "c.test", 80, "c.test"},
        {" , ,a.test, ", "a.test", 80, "a.test"},
        {"a.test:8080", "a.test", 8080, "a.test:8080"},
        {"a.test:8080", "a.test", 80, ""},
        {"127.0.0.1", "127.0.0.1", 80, "127.0.0.1"},
        {"127.0.0.1", "127.0.0.2", 80, ""},
        {"127.0.0.1:3000", "127.0.0.1", 3000, "127.0.0.1:3000"},
        {"::1", "[::1]", 80, "::1"},
        {"[::1]", "[::1]", 80, "[::1]"},
        {"[::1]:8080", "[::1]", 8080, "[::1]:8080"},
        {"[::1]:8080", "[::1]", 80, ""},
        {"0:0::1", "[::1]", 80, "0:0::1"},
        {"10.0.0.0/8", "10.20.30.40", 80, "10.0.0.0/8"},
        {"10.0.0.0/8", "11.0.0.1", 80, ""},
        {"192.168.1.0/24", "192.168.1.77", 80, "192.168.1.0/24"},
        {"0.0.0.0/0", "203.0.113.9", 80, "0.0.0.0/0"},
        {"fe80::/10", "[fe80::1]", 80, "fe80::/10"},
        {"fe80::/10", "[fec0::1]", 80, ""},
        {"10.0.0.0/8", "ten.test", 80, ""},  // nothing is resolved
        {"10.0.0.0/33", "10.0.0.1", 80, ""},
        {"::ffff:10.0.0.0/104", "[::ffff:10.1.2.3]", 80, "::ffff:10.0.0.0/104"},
        {"", "a.test", 80, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.host);
        EXPECT_EQ(MatchNoProxy(c.list, c.host, c.port), c.matched);
    }
}

TEST(ProxyChoice, InternetSettingsValues)
{
    struct ServerCase {
        const char* server;
        const char* scheme;
        const char* proxy;
    };
    const ServerCase servers[] = {
        {"p.test:8080", "http", "p.test:8080"},
        {"p.test:8080", "https", "p.test:8080"},
        {"http=h.test:1;https=s.test:2", "http", "h.test:1"},
        {"http=h.test:1;https=s.test:2", "https", "s.test:2"},
        {"HTTP=h.test:1; https = s.test:2 ", "https", "s.test:2"},
        {"http=h.test:1;ftp=f.test:3", "https", ""},
        {"socks=s.test:1080", "http", ""},
        {"http=http://h.test:1", "http", "http://h.test:1"},
        {"", "http", ""},
    };
    for (const ServerCase& c : servers) {
        SCOPED_TRACE(std::string(c.server) + " / " + c.scheme);
        EXPECT_EQ(ProxyServerFor(c.server, c.scheme), c.proxy);
    }
    struct OverrideCase {
        const char* list;
        const char* host;
        const char* matched;
    };
    const OverrideCase overrides[] = {
        {"<local>", "intranet", "<local>"},
        {"<local>", "intranet.test", ""},
        {"<local>", "[::1]", ""},
        {"*.example.com", "a.example.com", "*.example.com"},
        {"*.example.com", "example.com", ""},
        {"10.*;<local>", "10.1.2.3", "10.*"},
        {"a.test; b.test", "B.TEST", "b.test"},
        {"*", "x.test", "*"},
        {"a*c.test", "abbbc.test", "a*c.test"},
        {"a*c.test", "abbbd.test", ""},
        {"[::1]", "[::1]", "[::1]"},
        {"", "a.test", ""},
    };
    for (const OverrideCase& c : overrides) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.host);
        EXPECT_EQ(MatchProxyOverride(c.list, c.host), c.matched);
    }
}

TEST(ProxyChoice, FromInternetSettingsWhenTheEnvironmentNamesNone)
{
    struct Case {
        const char* name;
        bool enabled;
        const char* server;
        const char* bypass;
        std::map<std::string, std::string> variables;
        const char* url;
        const char* line;
    };
    const Case cases[] = {
        {"enabled",
         true,
         "p.test:8080",
         "",
         {},
         "http://a.test/",
         "proxy p.test:8080 (from Internet Settings)"},
        {"per scheme",
         true,
         "http=h.test:1;https=s.test:2",
         "",
         {},
         "https://a.test/",
         "proxy s.test:2 (from Internet Settings)"},
        {"no entry for the scheme",
         true,
         "http=h.test:1",
         "",
         {},
         "https://a.test/",
         "no proxy set"},
        {"disabled",
         false,
         "p.test:8080",
         "",
         {},
         "http://a.test/",
         "no proxy: Internet Settings has a proxy, but ProxyEnable is 0"},
        {"<local>",
         true,
         "p.test:8080",
         "*.corp.test;<local>",
         {},
         "http://intranet/",
         "no proxy: ProxyOverride matches <local>"},
        {"pattern",
         true,
         "p.test:8080",
         "*.corp.test;<local>",
         {},
         "http://x.corp.test/",
         "no proxy: ProxyOverride matches *.corp.test"},
        // Loopback never goes to the system's proxy, whatever the list, unless it says
        // <-loopback>.
        {"loopback, 127.0.0.1",
         true,
         "p.test:8080",
         "<local>",
         {},
         "http://127.0.0.1/",
         "no proxy: loopback is not sent to the Internet Settings proxy (ProxyOverride has no "
         "<-loopback>)"},
        {"loopback, [::1]",
         true,
         "p.test:8080",
         "",
         {},
         "http://[::1]:81/",
         "no proxy: loopback is not sent to the Internet Settings proxy (ProxyOverride has no "
         "<-loopback>)"},
        {"loopback, 127.8.9.10",
         true,
         "p.test:8080",
         "*.corp.test",
         {},
         "http://127.8.9.10/",
         "no proxy: loopback is not sent to the Internet Settings proxy (ProxyOverride has no "
         "<-loopback>)"},
        {"loopback, LocalHost.",
         true,
         "p.test:8080",
         "",
         {},
         "https://LocalHost./",
         "no proxy: loopback is not sent to the Internet Settings proxy (ProxyOverride has no "
         "<-loopback>)"},
        {"<-loopback>",
         true,
         "p.test:8080",
         "<local>; <-LOOPBACK>",
         {},
         "http://127.0.0.1/",
         "proxy p.test:8080 (from Internet Settings)"},
        {"not loopback",
         true,
         "p.test:8080",
         "",
         {},
         "http://128.0.0.1/",
         "proxy p.test:8080 (from Internet Settings)"},
        {"no server", true, "", "", {}, "http://a.test/", "no proxy set"},
        {"the environment first",
         true,
         "p.test:8080",
         "",
         {{"http_proxy", "env.test:1"}},
         "http://a.test/",
         "proxy env.test:1 (from http_proxy)"},
        {"the environment decides alone",
         true,
         "p.test:8080",
         "",
         {{"https_proxy", "env.test:1"}},
         "http://a.test/",
         "no proxy set"},
        {"no_proxy alone does not",
         true,
         "p.test:8080",
         "",
         {{"no_proxy", "a.test"}},
         "http://a.test/",
         "proxy p.test:8080 (from Internet Settings)"},
        {"socks",
         true,
         "socks://s.test:1",
         "",
         {},
         "http://a.test/",
         "proxy refused: socks:// proxies are not supported (Internet Settings); only http:// ones "
         "are"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSettings settings(c.variables);
        settings.hasSystem = true;
        settings.system.enabled = c.enabled;
        settings.system.server.Assign(c.server);
        settings.system.bypass.Assign(c.bypass);
        EXPECT_EQ(Line(Choose(settings, c.url)), c.line);
    }
}

TEST(ProxyChoice, ASettingBeyondTheLimitFailsTheRequest)
{
    FakeSettings settings({{"http_proxy", std::string(kMaxProxySetting + 1, 'a')}});
    EXPECT_EQ(Choose(settings, "http://a.test/").failure, Failure::BadProxy);
    FakeSettings system;
    system.hasSystem = true;
    system.system.tooLong = true;
    EXPECT_EQ(Choose(system, "http://a.test/").failure, Failure::BadProxy);
}

// ---- The client through a proxy -------------------------------------------------------------

// A network over one scripted transport whose proxy settings are a table; the TLS it lays over
// a tunnel is no TLS at all, so the bytes inside the tunnel are seen as they are.
class ProxiedConnector final : public Network {
public:
    explicit ProxiedConnector(std::unique_ptr<ScriptedTransport> transport, FakeSettings settings)
        : transport_(std::move(transport)), settings_(std::move(settings))
    {
    }
    std::unique_ptr<platform::Transport> NewSocket(const ConnectionKey& key) override
    {
        return transport_->NewSocket(key);
    }
    std::unique_ptr<platform::Transport> NewTls(std::unique_ptr<platform::Transport> lower) override
    {
        ++tlsLayers;
        return transport_->NewTls(std::move(lower));
    }
    const ProxySettings* Proxies() const override { return &settings_; }

    int tlsLayers = 0;

private:
    std::unique_ptr<ScriptedTransport> transport_;
    FakeSettings settings_;
};

struct Proxied {
    Proxied(std::initializer_list<std::pair<const std::string, std::string>> variables)
    {
        auto transport = std::make_unique<ScriptedTransport>();
        script = transport.get();
        auto made =
            std::make_unique<ProxiedConnector>(std::move(transport), FakeSettings(variables));
        connector = made.get();
        client = std::make_unique<HttpClient>(std::move(made));
    }
    std::string Words() const
    {
        char words[300];
        client->DescribeOutcome(words, sizeof words);
        return words;
    }
    ScriptedTransport* script;
    ProxiedConnector* connector;
    std::unique_ptr<HttpClient> client;
};

struct Counted {
    int calls = 0;
    std::uint32_t lastSoFar = 0;
};

TransferSettings Following(Counted* counted = nullptr)
{
    TransferSettings settings;
    settings.flags = kFollowRedirect | kCheckStatus;
    if (counted != nullptr) {
        settings.progressContext = counted;
        settings.progress = [](std::int32_t, std::uint32_t soFar, std::uint32_t, void* context) {
            auto* c = static_cast<Counted*>(context);
            ++c->calls;
            c->lastSoFar = soFar;
            return true;
        };
    }
    return settings;
}

constexpr const char* kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(ClientProxy, PlainHttpGoesToTheProxyInAbsoluteForm)
{
    struct Case {
        const char* url;
        const char* requestLine;
        const char* hostLine;
    };
    const Case cases[] = {
        {"http://origin.test/a?b#c", "GET http://origin.test/a?b HTTP/1.1\r\n",
         "Host: origin.test\r\n"},
        {"http://origin.test:8080/", "GET http://origin.test:8080/ HTTP/1.1\r\n",
         "Host: origin.test:8080\r\n"},
        {"http://[::1]:81/x", "GET http://[::1]:81/x HTTP/1.1\r\n", "Host: [::1]:81\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Proxied p({{"http_proxy", "http://127.0.0.1:3128"}});
        p.script->Deliver(kOk);
        ASSERT_TRUE(p.client->PerformRequest(c.url, Following()))
            << FailureName(p.client->LastFailure());
        ASSERT_EQ(p.script->log()->connects.size(), 1u);
        EXPECT_EQ(p.script->log()->connects[0],
                  (std::pair<std::string, std::uint16_t>("127.0.0.1", 3128)));
        EXPECT_EQ(p.script->keys()[0].proxy.Authority(), "127.0.0.1:3128");
        EXPECT_EQ(p.script->log()->Sent(),
                  std::string(c.requestLine) + c.hostLine + "User-Agent: bgfetch/1.0\r\n\r\n");
        EXPECT_EQ(p.connector->tlsLayers, 0);
        EXPECT_EQ(std::string(p.client->ResponseBody()), "ok");
    }
}

TEST(ClientProxy, HttpsGoesThroughAConnectTunnelWhoseAnswerIsNoPartOfTheResponse)
{
    Proxied p({{"https_proxy", "127.0.0.1:3128"}});
    p.script->Deliver("HTTP/1.1 200 Connection established\r\nVia: 1.1 p\r\n\r\n").Deliver(kOk);
    Counted counted;
    ASSERT_TRUE(p.client->PerformRequest("https://origin.test:8443/p", Following(&counted)))
        << FailureName(p.client->LastFailure()) << " " << p.Words();
    EXPECT_EQ(p.script->log()->connects[0],
              (std::pair<std::string, std::uint16_t>("127.0.0.1", 3128)));
    EXPECT_EQ(p.connector->tlsLayers, 1);
    EXPECT_EQ(p.script->log()->sends[0],
              "CONNECT origin.test:8443 HTTP/1.1\r\nHost: origin.test:8443\r\n"
              "User-Agent: bgfetch/1.0\r\n\r\n");
    // Inside the tunnel the request is the origin's own, in origin form.
    EXPECT_EQ(p.script->log()->sends[1].rfind("GET /p HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(p.script->log()->sends[1].find("Host: origin.test:8443\r\n"), std::string::npos);
    // The one progress call is the response's; its count leaves out the proxy's answer.
    EXPECT_EQ(counted.calls, 1);
    EXPECT_EQ(counted.lastSoFar, 0u);
    EXPECT_EQ(p.client->ReceivedCount(), std::strlen(kOk));
    EXPECT_EQ(p.client->StatusCode(), 200);
}

TEST(ClientProxy, ConnectToAnIpv6OriginPutsItInBrackets)
{
    Proxied p({{"https_proxy", "[::1]:3128"}});
    p.script->Deliver("HTTP/1.1 200 OK\r\n\r\n").Deliver(kOk);
    ASSERT_TRUE(p.client->PerformRequest("https://[2001:db8::1]/", Following()));
    EXPECT_EQ(p.script->log()->connects[0], (std::pair<std::string, std::uint16_t>("::1", 3128)));
    EXPECT_EQ(p.script->log()->sends[0].rfind(
                  "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n", 0),
              0u);
}

TEST(ClientProxy, ProxyRefusalsHaveTheirOwnWordsAndNameTheProxy)
{
    struct Case {
        const char* name;
        const char* url;
        std::vector<std::string> answer;
        IoStatus connect;
        Failure failure;
        std::int32_t outcomeClass;
        std::int32_t status;
        const char* words;
    };
    const Case cases[] = {
        {"407 to CONNECT",
         "https://o.test/",
         {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"},
         IoStatus::Ok,
         Failure::ProxyAuthRequired,
         BGFETCH_FAILURE_STATUS_NOT_200,
         407,
         "proxy 127.0.0.1:3128 asks for authentication (407 Proxy Authentication Required); "
         "proxy authentication is not supported"},
        {"407 to a plain request",
         "http://o.test/",
         {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"},
         IoStatus::Ok,
         Failure::ProxyAuthRequired,
         BGFETCH_FAILURE_STATUS_NOT_200,
         407,
         "proxy 127.0.0.1:3128 asks for authentication (407 Proxy Authentication Required); "
         "proxy authentication is not supported"},
        {"tunnel refused",
         "https://o.test/",
         {"HTTP/1.1 403 Forbidden\r\n\r\n"},
         IoStatus::Ok,
         Failure::ProxyRefusedTunnel,
         BGFETCH_FAILURE_CONNECT_FAILED,
         403,
         "proxy 127.0.0.1:3128 refused the tunnel to o.test: 403 Forbidden"},
        {"bytes after the answer",
         "https://o.test/",
         {"HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\n"},
         IoStatus::Ok,
         Failure::ProxyBytesAfterAnswer,
         BGFETCH_FAILURE_MALFORMED_RESPONSE,
         -1,
         "proxy 127.0.0.1:3128 sent bytes after its answer to CONNECT"},
        {"not HTTP",
         "https://o.test/",
         {"SSH-2.0-x\r\n\r\n"},
         IoStatus::Ok,
         Failure::ProxyBadAnswer,
         BGFETCH_FAILURE_MALFORMED_RESPONSE,
         -1,
         "malformed answer to CONNECT from proxy 127.0.0.1:3128"},
        {"not HTTP, with a 200 in it",
         "https://o.test/",
         {"SSH-2.0-OpenSSH 200 x\r\n\r\n"},
         IoStatus::Ok,
         Failure::ProxyBadAnswer,
         BGFETCH_FAILURE_MALFORMED_RESPONSE,
         -1,
         "malformed answer to CONNECT from proxy 127.0.0.1:3128"},
        {"closed before the answer",
         "https://o.test/",
         {"HTTP/1.1 200"},
         IoStatus::Ok,
         Failure::ProxyClosed,
         BGFETCH_FAILURE_CONNECTION_CLOSED,
         -1,
         "proxy 127.0.0.1:3128 closed the connection before answering CONNECT"},
        {"refused connection, https",
         "https://o.test/",
         {},
         IoStatus::Failed,
         Failure::ProxyConnectFailed,
         BGFETCH_FAILURE_CONNECT_FAILED,
         -1,
         "proxy 127.0.0.1:3128 refused the connection (connect failed)"},
        {"refused connection, http",
         "http://o.test/",
         {},
         IoStatus::Failed,
         Failure::ProxyConnectFailed,
         BGFETCH_FAILURE_CONNECT_FAILED,
         -1,
         "proxy 127.0.0.1:3128 refused the connection (connect failed)"},
        {"unresolved",
         "http://o.test/",
         {},
         IoStatus::NotResolved,
         Failure::ProxyNotResolved,
         BGFETCH_FAILURE_NAME_NOT_RESOLVED,
         -1,
         "proxy name not resolved (127.0.0.1:3128)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Proxied p({{"all_proxy", "127.0.0.1:3128"}});
        p.script->ConnectResult(c.connect);
        for (const std::string& bytes : c.answer) p.script->Deliver(bytes);
        Counted counted;
        EXPECT_FALSE(p.client->PerformRequest(c.url, Following(&counted)));
        EXPECT_EQ(p.client->LastFailure(), c.failure) << FailureName(p.client->LastFailure());
        EXPECT_EQ(FailureClass(c.failure), c.outcomeClass);
        EXPECT_EQ(p.client->StatusCode(), c.status);
        EXPECT_EQ(p.Words(), c.words);
        if (std::string(c.url).rfind("https", 0) == 0) {
            EXPECT_EQ(counted.calls, 0);  // nothing of the proxy's answer is progress
            EXPECT_EQ(p.script->log()->sends.size(), c.connect == IoStatus::Ok ? 1u : 0u);
        }
    }
}

TEST(ClientProxy, ASettingThatNamesNoUsableProxyFailsBeforeAnyConnection)
{
    struct Case {
        const char* proxy;
        Failure failure;
        const char* words;
    };
    const Case cases[] = {
        {"http://user:s3cret@p.test:1", Failure::UserInfoInProxy,
         "the proxy in http_proxy has user information; proxy authentication is not supported"},
        {"socks5://p.test", Failure::ProxySchemeUnsupported,
         "socks5:// proxies are not supported (http_proxy); only http:// ones are"},
        {"p.test:x", Failure::BadProxy, "the proxy setting http_proxy is not a usable proxy URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy);
        Proxied p({{"http_proxy", c.proxy}});
        EXPECT_FALSE(p.client->PerformRequest("http://o.test/", Following()));
        EXPECT_EQ(p.client->LastFailure(), c.failure);
        EXPECT_EQ(FailureClass(c.failure), BGFETCH_FAILURE_BAD_URL);
        EXPECT_EQ(p.Words(), c.words);
        EXPECT_TRUE(p.script->log()->connects.empty());
    }
}

TEST(ClientProxy, ARedirectDecidesTheProxyAgainAndKeepsNoConnectionAcrossADifferentOne)
{
    Proxied p({{"http_proxy", "127.0.0.1:3128"}, {"no_proxy", "direct.test"}});
    p.script
        ->Deliver(
            "HTTP/1.1 302 Found\r\nLocation: http://direct.test/b\r\n"
            "Content-Length: 0\r\n\r\n")
        .Deliver(
            "HTTP/1.1 302 Found\r\nLocation: http://proxied.test/c\r\n"
            "Content-Length: 0\r\n\r\n")
        .Deliver(kOk);
    const FakeSettings& settings = static_cast<const FakeSettings&>(*p.connector->Proxies());
    ASSERT_TRUE(p.client->PerformRequest("http://proxied.test/a", Following()))
        << FailureName(p.client->LastFailure());
    ASSERT_EQ(p.script->keys().size(), 3u);
    EXPECT_EQ(p.script->keys()[0].proxy.Authority(), "127.0.0.1:3128");
    EXPECT_TRUE(p.script->keys()[1].proxy.empty());
    EXPECT_EQ(p.script->keys()[2].proxy.Authority(), "127.0.0.1:3128");
    const auto& connects = p.script->log()->connects;
    EXPECT_EQ(connects[0].first, "127.0.0.1");
    EXPECT_EQ(connects[1].first, "direct.test");
    EXPECT_EQ(connects[2].first, "127.0.0.1");
    const auto& sends = p.script->log()->sends;
    EXPECT_EQ(sends[0].rfind("GET http://proxied.test/a HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(sends[1].rfind("GET /b HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(sends[2].rfind("GET http://proxied.test/c HTTP/1.1\r\n", 0), 0u);
    // The settings were read for each URL, not once.
    int http = 0;
    for (const std::string& name : settings.reads_) http += name == "http_proxy";
    EXPECT_EQ(http, 3);
}

TEST(ClientProxy, AKeptConnectionThroughTheSameProxyCarriesTheRedirect)
{
    Proxied p({{"http_proxy", "127.0.0.1:3128"}});
    p.script->Deliver("HTTP/1.1 301 Moved\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n")
        .Deliver(kOk);
    ASSERT_TRUE(p.client->PerformRequest("http://o.test/a", Following()));
    EXPECT_EQ(p.script->log()->connects.size(), 1u);
    EXPECT_EQ(p.script->log()->sends[1].rfind("GET http://o.test/b HTTP/1.1\r\n", 0), 0u);
}

// A trace that keeps its lines.
class Lines final : public platform::Trace {
public:
    void Line(std::string_view text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

TEST(ClientProxy, TheTraceSaysWhichProxyAndWhyAndNeverAPassword)
{
    {
        Proxied p({{"https_proxy", "127.0.0.1:3128"}});
        Lines trace;
        p.client->SetTrace(&trace);
        p.script->Deliver("HTTP/1.1 200 Connection established\r\n\r\n").Deliver(kOk);
        ASSERT_TRUE(p.client->PerformRequest("https://o.test/", Following()));
        ASSERT_GE(trace.lines.size(), 3u);
        EXPECT_EQ(trace.lines[0], "proxy 127.0.0.1:3128 (from https_proxy)");
        EXPECT_EQ(trace.lines[1], "> CONNECT o.test:443 HTTP/1.1");
        bool answer = false;
        for (const std::string& line : trace.lines)
            answer |= line == "< HTTP/1.1 200 Connection established";
        EXPECT_TRUE(answer);
    }
    {
        Proxied p({{"http_proxy", "http://me:s3cret@127.0.0.1:3128"}});
        Lines trace;
        p.client->SetTrace(&trace);
        EXPECT_FALSE(p.client->PerformRequest("http://o.test/", Following()));
        for (const std::string& line : trace.lines) {
            EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
            EXPECT_EQ(line.find("me:"), std::string::npos) << line;
        }
        EXPECT_EQ(p.Words().find("s3cret"), std::string::npos);
    }
}

// The tunnel alone, over a script already open to the proxy: its answer, then `end`.
ScriptedTransport* lastScript = nullptr;
std::unique_ptr<ProxyTunnel> OpenTunnel(const std::vector<std::string>& answer,
                                        IoStatus end = IoStatus::Closed)
{
    auto script = std::make_unique<ScriptedTransport>();
    for (const std::string& bytes : answer) script->Deliver(bytes);
    script->Then(end);
    Endpoint proxy;
    MakeEndpoint("p.test", 8080, &proxy);
    EXPECT_FALSE(script->Open(proxy, 1000));
    lastScript = script.get();
    return ProxyTunnel::Make(std::move(script));
}

// The tunnel alone: what goes to the proxy and when the connection is handed on.
TEST(ProxyTunnel, HandsOnTheConnectionOnlyAfterA2xxHeadWithNothingAfterIt)
{
    struct Case {
        std::vector<std::string> answer;
        Failure failure;
    };
    const Case cases[] = {
        {{"HTTP/1.1 200 Connection established\r\n\r\n"}, Failure::None},
        {{"HTTP/1.0 200 OK\r\n\r\n"}, Failure::None},
        {{"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n"}, Failure::None},
        {{"HTTP/1.1 2", "00 OK\r", "\n\r\n"}, Failure::None},
        {{"HTTP/1.1 200 OK\r\n\r\nX"}, Failure::ProxyBytesAfterAnswer},
        {{"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nbad"},
         Failure::ProxyRefusedTunnel},
        {{"HTTP/1.1 100 Continue\r\n\r\n"}, Failure::ProxyRefusedTunnel},
        {{std::string(kMaxTunnelAnswer, 'x')}, Failure::ProxyBadAnswer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer[0].substr(0, 40));
        std::unique_ptr<ProxyTunnel> tunnel = OpenTunnel(c.answer);
        ScriptedTransport& s = *lastScript;
        Endpoint origin;
        MakeEndpoint("o.test", 443, &origin);
        EXPECT_EQ(tunnel->Open(origin, 1000).kind, c.failure);
        EXPECT_EQ(tunnel->IsOpen(), c.failure == Failure::None);
        EXPECT_EQ(s.log()->sends[0].rfind("CONNECT o.test:443 HTTP/1.1\r\n", 0), 0u);
    }
}

TEST(ProxyTunnel, ATimeOutOrAStopWhileWaitingForTheAnswer)
{
    for (IoStatus status : {IoStatus::TimedOut, IoStatus::Woken}) {
        std::unique_ptr<ProxyTunnel> tunnel = OpenTunnel({}, status);
        Endpoint origin;
        MakeEndpoint("o.test", 443, &origin);
        EXPECT_EQ(tunnel->Open(origin, 1000).kind,
                  status == IoStatus::TimedOut ? Failure::ProxyTimedOut : Failure::Stopped);
    }
}

}  // namespace
}  // namespace bgfetch::http

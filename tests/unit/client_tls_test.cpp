// https in the client: the connection it asks for, the Host line, the way up from http and never
// back down, each refusal of a TLS transport in its own words, and where a close without
// close_notify ends a response and where it cuts one short.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bgfetch.h"
#include "http/client.h"
#include "scripted_transport.h"

namespace bgfetch::http {
namespace {

using test::IoStatus;
using test::ReconnectingTransport;
using test::ScriptedTransport;

// Each test queues the server's replies on a ScriptedTransport, hands it to an HttpClient, makes a
// request and then reads the outcome from the client and the connection keys and traffic from the
// transport. These are the settings they share: redirects are followed and the status is checked.
// They are returned by value, so a test that adds a progress callback or a time-out changes only
// its own copy.
TransferSettings Following()
{
    TransferSettings settings;
    settings.flags = kFollowRedirect | kCheckStatus;
    return settings;
}

// The result is a std::string so that EXPECT_EQ compares text, not pointers, and so that the words
// outlive the local buffer.
std::string Words(const HttpClient& client)
{
    char words[300];
    client.DescribeOutcome(words, sizeof words);
    return words;
}

TEST(ClientTls, AsksForAnHttpsConnectionAndNamesTheHostWithoutItsDefaultPort)
{
    struct Case {
        const char* url;
        std::uint16_t port;
        const char* hostLine;
    };
    // Port 443 drops out of the Host line even when the URL spells it, while 80 stays, because it
    // is the default of http and not of https. The upper-case scheme must still give the key
    // "https", and an IPv6 literal keeps its brackets. Each expected line ends in CRLF, so "Host:
    // host.test" cannot match a line that goes on with ":8443".
    const Case cases[] = {
        {"https://host.test/p", 443, "Host: host.test\r\n"},
        {"HTTPS://host.test:443/p", 443, "Host: host.test\r\n"},
        {"https://host.test:8443/p", 8443, "Host: host.test:8443\r\n"},
        {"https://host.test:80/p", 80, "Host: host.test:80\r\n"},
        {"https://[::1]/p", 443, "Host: [::1]\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto transport = std::make_unique<ScriptedTransport>();
        transport->Deliver("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        // Taken before the move: the client gets the pointer, the object stays where it is. The
        // reference is good only while the client lives, so every check on it comes before the end
        // of the scope.
        ScriptedTransport& t = *transport;
        HttpClient client(std::move(transport));
        ASSERT_TRUE(client.PerformRequest(c.url, Following())) << FailureName(client.LastFailure());
        // An ASSERT and not an EXPECT, since the next lines index the first key.
        ASSERT_EQ(t.keys().size(), 1u);
        EXPECT_EQ(t.keys()[0].scheme, "https");
        EXPECT_EQ(t.keys()[0].origin.port, c.port);
        // The port is checked twice, in the key that describes the connection and in the connect
        // that was made, so a key that is right with a wrong connect still fails.
        EXPECT_EQ(t.log()->connects[0].second, c.port);
        EXPECT_NE(t.log()->Sent().find(c.hostLine), std::string::npos) << t.log()->Sent();
    }
}

// http to https is a new connection even to the same host and port; https to http is refused
// before anything is sent in plain text.
TEST(ClientTls, FollowsARedirectUpToTlsAndRefusesOneDown)
{
    auto up = std::make_unique<ScriptedTransport>();
    // Both URLs name host.test:8080, so the scheme is all that sets the two connections apart. The
    // empty body with its Content-Length lets the client finish the 301 without waiting for a
    // close.
    up->Deliver("HTTP/1.1 301 M\r\nLocation: https://host.test:8080/b\r\nContent-Length: 0\r\n\r\n")
        .Deliver("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ScriptedTransport& u = *up;
    HttpClient upClient(std::move(up));
    ASSERT_TRUE(upClient.PerformRequest("http://host.test:8080/a", Following()));
    ASSERT_EQ(u.keys().size(), 2u);
    EXPECT_EQ(u.keys()[0].scheme, "http");
    EXPECT_EQ(u.keys()[1].scheme, "https");
    EXPECT_EQ(u.log()->connects.size(), 2u);

    auto down = std::make_unique<ScriptedTransport>();
    // The 200 is there to be left unread. Should the client follow the redirect, it would get a
    // good response and the EXPECT_FALSE below would catch it, instead of passing because the
    // script had run out.
    down->Deliver("HTTP/1.1 302 M\r\nLocation: http://host.test/b\r\nContent-Length: 0\r\n\r\n")
        .Deliver("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ScriptedTransport& d = *down;
    HttpClient downClient(std::move(down));
    EXPECT_FALSE(downClient.PerformRequest("https://host.test/a", Following()));
    EXPECT_EQ(downClient.LastFailure(), Failure::RedirectFromTls);
    EXPECT_EQ(FailureClass(downClient.LastFailure()), BGFETCH_FAILURE_BAD_URL);
    EXPECT_EQ(Words(downClient), "redirect from https to http refused (http://host.test/b)");
    // One key and one send are the https request itself; the target of the redirect got neither a
    // connection nor a byte.
    EXPECT_EQ(d.keys().size(), 1u);
    EXPECT_EQ(d.log()->sends.size(), 1u);
}

// A refusal in the handshake makes no progress call and says why, in words a user can act on.
TEST(ClientTls, EachRefusalOfTheTransportHasItsFailureClassAndWords)
{
    struct Case {
        Failure failure;
        std::int32_t outcomeClass;
        const char* words;
    };
    // The scripts set a failure but no text from a TLS library, which is why two rows end in "no
    // reason given". The class tells a problem with the certificate from one with TLS itself, and
    // the words name the host wherever there is one to blame.
    const Case cases[] = {
        {Failure::TlsNotBuilt, BGFETCH_FAILURE_TLS, "built without TLS"},
        {Failure::TlsHandshakeFailed, BGFETCH_FAILURE_TLS,
         "TLS handshake with host.test failed: no reason given"},
        {Failure::TlsProtocolTooOld, BGFETCH_FAILURE_TLS,
         "host.test offers only TLS 1.1 or older; TLS 1.2 at least is needed"},
        {Failure::CertificateExpired, BGFETCH_FAILURE_CERTIFICATE,
         "the certificate of host.test has expired or is not yet valid"},
        {Failure::CertificateNameMismatch, BGFETCH_FAILURE_CERTIFICATE,
         "the certificate is not for host.test"},
        {Failure::CertificateSelfSigned, BGFETCH_FAILURE_CERTIFICATE,
         "the certificate of host.test is self-signed"},
        {Failure::CertificateUnknownIssuer, BGFETCH_FAILURE_CERTIFICATE,
         "the certificate of host.test has an unknown issuer, or the server left out an "
         "intermediate"},
        {Failure::CertificateRejected, BGFETCH_FAILURE_CERTIFICATE,
         "the certificate of host.test was refused: no reason given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(FailureName(c.failure));
        auto transport = std::make_unique<ScriptedTransport>();
        // The connect result says only that TLS failed; which failure it was comes from the second
        // call, so both are needed.
        transport->ConnectResult(IoStatus::TlsFailed).TlsFailureIs(c.failure);
        ScriptedTransport& t = *transport;
        HttpClient client(std::move(transport));
        int progressCalls = 0;
        TransferSettings settings = Following();
        // The lambda captures nothing, so the counter reaches it through progressContext. It
        // returns true to let the transfer go on; a false would stop the request and hide the
        // failure under test.
        settings.progress = [](std::int32_t, std::uint32_t, std::uint32_t, void* calls) {
            ++*static_cast<int*>(calls);
            return true;
        };
        settings.progressContext = &progressCalls;
        EXPECT_FALSE(client.PerformRequest("https://host.test/", settings));
        EXPECT_EQ(client.LastFailure(), c.failure);
        EXPECT_EQ(FailureClass(c.failure), c.outcomeClass);
        EXPECT_EQ(Words(client), c.words);
        EXPECT_EQ(progressCalls, 0);
        // With the handshake refused, no part of the request may have left.
        EXPECT_TRUE(t.log()->sends.empty());
    }
}

// An international name: the look-up, the Host line, the TLS layer (its SNI and its certificate
// check take the connection's origin) and the proxy's CONNECT all get the A-labels; the trace
// and the outcome's words show both forms. A name that IDNA refuses connects nothing.
TEST(ClientTls, AnInternationalNameGoesOutAsItsALabels)
{
    // Each line gets a newline at its end, so the search below, which includes that newline, also
    // proves that nothing follows the second form of the name.
    struct Trace final : platform::Trace {
        void Line(std::string_view text) override { lines += std::string(text) + "\n"; }
        std::string lines;
    };
    auto transport = std::make_unique<ScriptedTransport>();
    // This failure is chosen because its words name the host. The failed connect still leaves its
    // key and its host in the records, which is all that this first part looks at.
    transport->ConnectResult(IoStatus::TlsFailed).TlsFailureIs(Failure::CertificateNameMismatch);
    ScriptedTransport& t = *transport;
    HttpClient client(std::move(transport));
    Trace trace;
    client.SetTrace(&trace);
    // %C3%BC is the UTF-8 of u with diaeresis. The capital B is lowered in the A-label,
    // xn--bcher-kva, but the words and the trace keep the name as the URL wrote it, capital and
    // escapes included.
    EXPECT_FALSE(client.PerformRequest("https://B%C3%BCcher.example/p", Following()));
    ASSERT_EQ(t.keys().size(), 1u);
    EXPECT_EQ(t.keys()[0].origin.host, "xn--bcher-kva.example");
    EXPECT_EQ(t.keys()[0].origin.kind, HostKind::Name);
    ASSERT_EQ(t.log()->connects.size(), 1u);
    EXPECT_EQ(t.log()->connects[0].first, "xn--bcher-kva.example");
    EXPECT_EQ(Words(client),
              "the certificate is not for B%C3%BCcher.example (xn--bcher-kva.example)");
    EXPECT_NE(trace.lines.find("host B%C3%BCcher.example (xn--bcher-kva.example)\n"),
              std::string::npos)
        << trace.lines;

    // The first request ended in its handshake and sent nothing, so the Host line is checked by a
    // second one over plain http. Its port is not the default and must follow the A-label.
    auto plain = std::make_unique<ScriptedTransport>();
    plain->Deliver("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ScriptedTransport& p = *plain;
    HttpClient plainClient(std::move(plain));
    ASSERT_TRUE(plainClient.PerformRequest("http://b%C3%BCcher.example:8080/p", Following()));
    EXPECT_NE(p.log()->Sent().find("Host: xn--bcher-kva.example:8080\r\n"), std::string::npos)
        << p.log()->Sent();

    // No replies are scripted, as the name has to be refused before a connection key is even made;
    // both records must stay empty.
    auto refused = std::make_unique<ScriptedTransport>();
    ScriptedTransport& r = *refused;
    HttpClient refusedClient(std::move(refused));
    EXPECT_FALSE(refusedClient.PerformRequest("https://xn--zz.example/", Following()));
    EXPECT_EQ(refusedClient.LastFailure(), Failure::BadHostName);
    EXPECT_EQ(Words(refusedClient),
              "bad URL: the host xn--zz.example is not a valid international name: "
              "xn--zz is not Punycode");
    EXPECT_TRUE(r.keys().empty());
    EXPECT_TRUE(r.log()->connects.empty());
}

// A build without TLS refuses an https URL before anything is connected.
TEST(ClientTls, WithoutTlsNothingIsConnected)
{
    // Open and Send report success on purpose. If the client did not ask TlsBuilt first, it would
    // get as far as a connection key, and the check for empty keys would fail.
    class NoTlsNetwork final : public ReconnectingTransport {
    public:
        bool TlsBuilt() const override { return false; }
        Fault Open(const Endpoint&, std::uint32_t) override { return Failure::None; }
        Fault Send(const char*, std::size_t, std::uint32_t) override { return Failure::None; }
        Fault Receive(char*, std::size_t, std::uint32_t, std::size_t* received) override
        {
            *received = 0;
            return Failure::ConnectionClosed;
        }
        void Close() override {}
        bool IsOpen() const override { return false; }
        void Wake() override {}
    };
    auto network = std::make_unique<NoTlsNetwork>();
    NoTlsNetwork& n = *network;
    HttpClient client(std::move(network));
    EXPECT_FALSE(client.PerformRequest("https://host.test/", Following()));
    EXPECT_EQ(client.LastFailure(), Failure::TlsNotBuilt);
    EXPECT_TRUE(n.keys().empty());
}

// Over TLS only close_notify (Closed) is an orderly end. A bare close ends nothing the framing
// needs the close for, and cuts short what the framing says is longer; a response complete by
// its framing is delivered whatever the close after it.
TEST(ClientTls, ACloseWithoutCloseNotifyEndsOnlyWhatTheFramingHasEnded)
{
    struct Case {
        const char* name;
        const char* response;
        IoStatus end;
        Failure failure;
    };
    // Without a length or chunks only the close marks the end of a body, so a bare close there is
    // TlsTruncated. Where the framing itself shows the lack, 4 of 9 bytes or no final zero chunk,
    // the failure is ConnectionClosed, although the transport reports TlsTruncated in those rows
    // too.
    const Case cases[] = {
        {"until close, close_notify", "HTTP/1.1 200 OK\r\n\r\nbody", IoStatus::Closed,
         Failure::None},
        {"until close, bare close", "HTTP/1.1 200 OK\r\n\r\nbody", IoStatus::TlsFailed,
         Failure::TlsTruncated},
        {"length complete, bare close", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody",
         IoStatus::TlsFailed, Failure::None},
        {"length short, bare close", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nbody",
         IoStatus::TlsFailed, Failure::ConnectionClosed},
        {"chunked complete, bare close",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
         IoStatus::TlsFailed, Failure::None},
        {"chunked short, bare close",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n", IoStatus::TlsFailed,
         Failure::ConnectionClosed},
        {"head short, bare close", "HTTP/1.1 200 OK\r\nContent-Len", IoStatus::TlsFailed,
         Failure::ConnectionClosed},
        {"record broken", "HTTP/1.1 200 OK\r\n\r\nbody", IoStatus::TlsFailed,
         Failure::TlsRecordFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_unique<ScriptedTransport>();
        // The TLS failure is set for every row but matters only where the end is TlsFailed. Apart
        // from the broken record it is TlsTruncated, whatever the row expects of the client.
        transport->Deliver(c.response)
            .Then(c.end)
            .TlsFailureIs(c.failure == Failure::TlsRecordFailed ? Failure::TlsRecordFailed
                                                                : Failure::TlsTruncated);
        HttpClient client(std::move(transport));
        const bool delivered = client.PerformRequest("https://host.test/", Following());
        EXPECT_EQ(delivered, c.failure == Failure::None);
        EXPECT_EQ(client.LastFailure(), c.failure) << FailureName(client.LastFailure());
        if (delivered) {
            EXPECT_EQ(std::string(client.ResponseBody(), client.ResponseBodySize()), "body");
        }
    }
    // A caller that sees only the class thus treats a truncated TLS response like any other
    // connection closed too early.
    EXPECT_EQ(FailureClass(Failure::TlsTruncated), BGFETCH_FAILURE_CONNECTION_CLOSED);
}

// A server that took the connection and never answered the handshake: its time-out is the
// handshake's, not the connection's.
TEST(ClientTls, AHandshakeWithoutAnAnswerSaysSo)
{
    // Stands in for the TLS layer alone: the inherited constructor takes the socket below it, and
    // only the opening of this layer times out.
    class SilentTls final : public platform::LayeredTransport {
    public:
        using LayeredTransport::LayeredTransport;
        // Returns at once, so the test does not wait. The plain TimedOut has to come out of the
        // client as TlsHandshakeTimedOut, which shows that the client knows which layer was being
        // opened.
        Fault Open(const Endpoint&, std::uint32_t) override { return Failure::TimedOut; }
    };
    class SilentServer final : public Network {
    public:
        std::unique_ptr<platform::Transport> NewSocket(const ConnectionKey&) override
        {
            return std::make_unique<ScriptedTransport>();
        }
        std::unique_ptr<platform::Transport> NewTls(
            std::unique_ptr<platform::Transport> lower) override
        {
            return std::make_unique<SilentTls>(std::move(lower));
        }
    };
    HttpClient client(std::make_unique<SilentServer>());
    TransferSettings settings = Following();
    // The words give this in seconds: 10000 ms is "10 s".
    settings.timeoutMs = 10000;
    EXPECT_FALSE(client.PerformRequest("https://host.test/", settings));
    EXPECT_EQ(client.LastFailure(), Failure::TlsHandshakeTimedOut);
    EXPECT_EQ(Words(client), "no answer to the TLS handshake within 10 s (host.test)");
    EXPECT_EQ(FailureClass(Failure::TlsHandshakeTimedOut), BGFETCH_FAILURE_TIMED_OUT);
}

}  // namespace
}  // namespace bgfetch::http

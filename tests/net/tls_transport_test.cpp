// The TLS transport over the socket transport, against loopback servers that speak no TLS: what
// the lower transport says during the handshake (refused, silent, woken) passes through as its
// own fault, and bytes that are not TLS are a refusal of the TLS layer. Built for both platforms.
// With OpenSSL, the sessions kept for resumption, against OpenSSL servers of the test's own that
// say what each ClientHello offered and whether the session was taken up; their certificates are
// made here, and the process trusts their root alone. Every other certificate case is
// tests/tls/'s.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "http/connector.h"
#include "loopback_server.h"
#include "platform/socket.h"
#include "platform/tls.h"
#include "system_network.h"
#include "waker.h"

namespace bgfetch::platform {
namespace {

using test::LoopbackServer;
using test::ServerConnection;
using Clock = std::chrono::steady_clock;

Endpoint Loopback(std::uint16_t port)
{
    Endpoint peer;
    MakeEndpoint("127.0.0.1", port, &peer);
    return peer;
}

// TLS over a socket open to `port`, as the connector lays it; null when the socket did not open.
std::unique_ptr<Transport> OpenSocketForTls(std::uint16_t port)
{
    std::unique_ptr<Transport> socket = CreateSocketTransport();
    EXPECT_FALSE(socket->Open(Loopback(port), 5000));
    std::unique_ptr<Transport> tls = CreateTlsTransport(std::move(socket));
    EXPECT_NE(tls, nullptr);
    return tls;
}

long MsSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST(TlsTransport, NeedsALowerTransport)
{
    EXPECT_EQ(CreateTlsTransport(nullptr), nullptr);
}

// The connection a TLS layer goes over is the socket's: a refusal is its fault, with its words.
TEST(TlsTransport, ARefusedConnectIsTheSocketsFailure)
{
    if (!TlsBuilt()) GTEST_SKIP() << "built without TLS";
    std::unique_ptr<http::Connector> connector =
        std::make_unique<http::Connector>(MakeSystemNetwork());
    http::ConnectionKey key;
    key.scheme.Assign("https");
    key.tls = true;
    MakeEndpoint("127.0.0.1", test::UnusedPort(), &key.origin);
    StopSignal stop;
    std::unique_ptr<Transport> made;
    const Fault fault = connector->Connect(key, 5000, stop, nullptr, &made);
    EXPECT_EQ(fault.kind, Failure::ConnectFailed);
    EXPECT_NE(fault.peer, "");
    EXPECT_NE(fault.reason, "");
    EXPECT_EQ(made, nullptr);
}

// A server that takes the connection and never answers the ClientHello.
LoopbackServer::Handler Silent()
{
    return [](ServerConnection& connection) { connection.WaitForClientClose(); };
}

TEST(TlsTransport, ASilentServerTimesTheHandshakeOut)
{
    if (!TlsBuilt()) GTEST_SKIP() << "built without TLS";
    LoopbackServer server(Silent());
    std::unique_ptr<Transport> tls = OpenSocketForTls(server.port());
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(tls->Open(Loopback(server.port()), 200).kind, Failure::TimedOut);
    const long took = MsSince(start);
    EXPECT_GE(took, 150);
    EXPECT_LT(took, 5000);
}

TEST(TlsTransport, AWakeEndsTheHandshakeAtOnce)
{
    if (!TlsBuilt()) GTEST_SKIP() << "built without TLS";
    LoopbackServer server(Silent());
    std::unique_ptr<Transport> tls = OpenSocketForTls(server.port());
    const Clock::time_point start = Clock::now();
    Fault fault;
    {
        test::Waker waker(*tls, std::chrono::milliseconds(100));
        fault = tls->Open(Loopback(server.port()), 30000);
    }
    EXPECT_EQ(fault.kind, Failure::Stopped);
    EXPECT_LT(MsSince(start), 5000);
}

TEST(TlsTransport, BytesThatAreNotTlsAreRefused)
{
    if (!TlsBuilt()) GTEST_SKIP() << "built without TLS";
    // A plain HTTP server's answer to a ClientHello.
    LoopbackServer server([](ServerConnection& connection) {
        connection.ReadSome(4096);
        connection.Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        connection.WaitForClientClose();
    });
    std::unique_ptr<Transport> tls = OpenSocketForTls(server.port());
    const Fault fault = tls->Open(Loopback(server.port()), 5000);
    EXPECT_EQ(fault.kind, Failure::TlsHandshakeFailed);
    EXPECT_NE(fault.reason, "");
    // Nothing more goes over a refused connection.
    std::size_t received = 1;
    char byte = 0;
    EXPECT_TRUE(tls->Receive(&byte, 1, 100, &received));
    EXPECT_EQ(received, 0u);
}

}  // namespace
}  // namespace bgfetch::platform

#if defined(BGFETCH_TEST_OPENSSL)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace bgfetch::platform {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;

struct Issued {
    CertificatePtr certificate;
    KeyPtr key;
};

// A certificate for `subject` with EC P-256, valid from an hour ago for a day: a CA when `names`
// is null, else a server's leaf for `names`; signed by `issuer`, or by itself.
Issued Issue(const char* subject, const char* names, const Issued* issuer)
{
    static long serial = 1;
    Issued made{CertificatePtr(X509_new()), KeyPtr(EVP_EC_gen("P-256"))};
    X509* certificate = made.certificate.get();
    X509_set_version(certificate, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer->certificate.get() : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));
    X509_set_pubkey(certificate, made.key.get());
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, signer, certificate, nullptr, nullptr, 0);
    const std::string alt = names != nullptr ? names : "";
    const std::pair<int, const char*> extensions[] = {
        {NID_basic_constraints, names != nullptr ? "critical,CA:FALSE" : "critical,CA:TRUE"},
        {NID_key_usage, names != nullptr ? "critical,digitalSignature" : "critical,keyCertSign"},
        {NID_subject_key_identifier, "hash"},
        {NID_ext_key_usage, names != nullptr ? "serverAuth" : nullptr},
        {NID_subject_alt_name, names != nullptr ? alt.c_str() : nullptr},
    };
    for (const auto& [nid, value] : extensions) {
        if (value == nullptr) continue;
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        EXPECT_NE(extension, nullptr) << value;
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(certificate, issuer != nullptr ? issuer->key.get() : made.key.get(), EVP_sha256());
    return made;
}

// The sessions' certificates: a root, which the process trusts alone (SSL_CERT_FILE, set before
// any test makes the library's context), and leaves below it.
struct SessionPki {
    Issued root;
    Issued good;       // localhost and 127.0.0.1
    Issued otherName;  // other.invalid only
    Issued stranger;   // localhost, self-signed
    std::string rootFile;
};

SessionPki* thePki = nullptr;

class SessionPkiEnvironment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The servers write with write(): a client gone is an error, not a SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        auto* pki =
            new SessionPki{Issue("bgfetch session test root", nullptr, nullptr), {}, {}, {}, {}};
        pki->good = Issue("localhost", "DNS:localhost,IP:127.0.0.1", &pki->root);
        pki->otherName = Issue("other.invalid", "DNS:other.invalid", &pki->root);
        pki->stranger = Issue("localhost", "DNS:localhost,IP:127.0.0.1", nullptr);
        char path[] = "/tmp/bgfetch-session-root-XXXXXX";
        const int descriptor = ::mkstemp(path);
        std::FILE* file = descriptor >= 0 ? ::fdopen(descriptor, "w") : nullptr;
        if (file == nullptr || PEM_write_X509(file, pki->root.certificate.get()) != 1) {
            if (file != nullptr) std::fclose(file);
            delete pki;
            return;  // the session tests skip
        }
        std::fclose(file);
        pki->rootFile = path;
        test::SetEnvironment("SSL_CERT_FILE", path);
        test::SetEnvironment("SSL_CERT_DIR", "");
        thePki = pki;
    }
    void TearDown() override
    {
        if (thePki != nullptr) ::unlink(thePki->rootFile.c_str());
        delete thePki;
        thePki = nullptr;
    }
};

const ::testing::Environment* const kSessionPki =
    ::testing::AddGlobalTestEnvironment(new SessionPkiEnvironment);

// What a server saw of one connection.
struct Seen {
    bool offered = false;   // the ClientHello carried a session: a PSK, or a ticket
    bool resumed = false;   // the handshake took it up
    bool accepted = false;  // the handshake ended well for the server
};

// How a server's connections go, each by its own context: the i-th connection by contexts[i],
// the last context for every connection after.
struct ServerPlan {
    int maxVersion = TLS1_3_VERSION;
    bool tickets = true;  // TLS 1.2 without tickets resumes by session ID (RFC 5246 7.3)
    std::vector<const Issued*> leaves;
};

// An OpenSSL server on 127.0.0.1 that serves one connection at a time: its handshake, then to a
// request a small response and close_notify.
class SessionServer {
public:
    explicit SessionServer(const ServerPlan& plan)
    {
        for (const Issued* leaf : plan.leaves) {
            ContextPtr context(SSL_CTX_new(TLS_server_method()));
            SSL_CTX_set_max_proto_version(context.get(), plan.maxVersion);
            SSL_CTX_use_certificate(context.get(), leaf->certificate.get());
            SSL_CTX_use_PrivateKey(context.get(), leaf->key.get());
            SSL_CTX_set_client_hello_cb(context.get(), NoteHello, nullptr);
            if (!plan.tickets) SSL_CTX_set_options(context.get(), SSL_OP_NO_TICKET);
            contexts_.push_back(std::move(context));
        }
        // The library keeps one session per name and port for the whole process: a port that an
        // earlier test's server had would be offered that server's session. Each server of this
        // process has a port of its own.
        static std::set<std::uint16_t> used;
        for (int tries = 0; tries < 100 && port_ == 0; ++tries) {
            listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof address;
            if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                ::listen(listener_, 64) == 0 &&
                ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
                used.insert(ntohs(address.sin_port)).second) {
                port_ = ntohs(address.sin_port);
            } else {
                ::close(listener_);
                listener_ = -1;
            }
        }
        if (port_ != 0) thread_ = std::thread([this] { Serve(); });
    }
    SessionServer(const SessionServer&) = delete;
    SessionServer& operator=(const SessionServer&) = delete;
    ~SessionServer()
    {
        ::shutdown(listener_, SHUT_RDWR);  // ends the accept
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    // What the first `count` connections were, once the server is done with them (within 10 s).
    std::vector<Seen> SeenFirst(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
        return seen_;
    }

private:
    static int NoteHello(SSL* ssl, int*, void*)
    {
        const unsigned char* data = nullptr;
        std::size_t size = 0;
        const bool psk = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &data, &size) == 1;
        const bool ticket =
            SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_session_ticket, &data, &size) == 1 &&
            size > 0;
        static_cast<Seen*>(SSL_get_app_data(ssl))->offered = psk || ticket;
        return SSL_CLIENT_HELLO_SUCCESS;
    }

    void Serve()
    {
        for (std::size_t index = 0;; ++index) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            timeval wait{5, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            Seen seen;
            SSL* ssl = SSL_new(contexts_[std::min(index, contexts_.size() - 1)].get());
            SSL_set_app_data(ssl, &seen);
            SSL_set_fd(ssl, connection);
            if (SSL_accept(ssl) == 1) {
                seen.accepted = true;
                seen.resumed = SSL_session_reused(ssl) == 1;
                std::string request;
                char buffer[1024];
                int got = 0;
                while (request.find("\r\n\r\n") == std::string::npos &&
                       (got = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
                    request.append(buffer, static_cast<std::size_t>(got));
                }
                if (got > 0) {
                    static const char kResponse[] =
                        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                    SSL_write(ssl, kResponse, sizeof kResponse - 1);
                }
                // Without it OpenSSL's server would forget a TLS 1.2 session ID.
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ERR_clear_error();
            ::close(connection);
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(seen);
            done_.notify_all();
        }
    }

    std::vector<ContextPtr> contexts_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<Seen> seen_;
};

struct LineRecorder final : Trace {
    void Line(std::string_view text) override { lines.emplace_back(text); }
    bool Has(const std::string& part) const
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(part) != line.npos; });
    }
    std::vector<std::string> lines;
};

enum class Then { Request, Close };

// One connection to `port` as `host` through the library's TLS; with Then::Request a request
// goes and the whole response is read (a TLS 1.3 server's tickets with it).
Fault Connect(std::uint16_t port, const char* host, const TlsOptions& options,
              Then then = Then::Request, LineRecorder* trace = nullptr)
{
    std::unique_ptr<Transport> socket = CreateSocketTransport();
    if (Fault fault = socket->Open(Loopback(port), 5000)) return fault;
    std::unique_ptr<Transport> tls = CreateTlsTransport(std::move(socket), options);
    if (!tls) return Failure::NotStartedOutOfMemory;
    tls->SetTrace(trace);
    Endpoint peer;
    MakeEndpoint(host, port, &peer);
    if (Fault fault = tls->Open(peer, 5000)) return fault;
    if (then == Then::Close) return Failure::None;
    static const char kRequest[] = "GET / HTTP/1.1\r\nHost: test\r\n\r\n";
    if (Fault fault = tls->Send(kRequest, sizeof kRequest - 1, 5000)) return fault;
    std::string response;
    for (;;) {
        char buffer[512];
        std::size_t got = 0;
        const Fault fault = tls->Receive(buffer, sizeof buffer, 5000, &got);
        if (fault.kind == Failure::ConnectionClosed) break;
        if (fault) return fault;
        response.append(buffer, got);
    }
    EXPECT_TRUE(response.size() >= 2 && response.compare(response.size() - 2, 2, "ok") == 0)
        << response;
    return Failure::None;
}

constexpr TlsOptions kResume{true};
constexpr TlsOptions kFresh{};

std::vector<bool> Offered(const std::vector<Seen>& seen)
{
    std::vector<bool> out;
    for (const Seen& s : seen) out.push_back(s.offered);
    return out;
}
std::vector<bool> Resumed(const std::vector<Seen>& seen)
{
    std::vector<bool> out;
    for (const Seen& s : seen) out.push_back(s.resumed);
    return out;
}

struct Protocol {
    const char* name;
    int maxVersion;
    bool tickets;
};
void PrintTo(const Protocol& protocol, std::ostream* out)
{
    *out << protocol.name;
}
const Protocol kProtocols[] = {
    {"TLS 1.3", TLS1_3_VERSION, true},
    {"TLS 1.2 with tickets", TLS1_2_VERSION, true},
    {"TLS 1.2 with session IDs", TLS1_2_VERSION, false},
};

class TlsSessions : public ::testing::TestWithParam<Protocol> {
protected:
    void SetUp() override
    {
        if (!TlsBuilt() || thePki == nullptr) GTEST_SKIP() << "no TLS, or no test certificates";
    }
    ServerPlan Plan(std::vector<const Issued*> leaves) const
    {
        return ServerPlan{GetParam().maxVersion, GetParam().tickets, std::move(leaves)};
    }
    // Which connections' ClientHellos offered a session, where the server can tell: a session
    // ID alone cannot be told from the random one of TLS 1.3's compatibility mode (RFC 8446 D.4).
    void ExpectOffered(const std::vector<Seen>& seen, const std::vector<bool>& offered) const
    {
        if (GetParam().tickets) {
            EXPECT_EQ(Offered(seen), offered);
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Protocols, TlsSessions, ::testing::ValuesIn(kProtocols),
                         [](const ::testing::TestParamInfo<Protocol>& protocol) {
                             std::string name = protocol.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// The second connection to the same peer takes the first one's session up, and the third the
// session the second had (a new TLS 1.3 ticket, or the same TLS 1.2 session); the trace says so.
TEST_P(TlsSessions, AnotherConnectionToTheSamePeerResumes)
{
    SessionServer server(Plan({&thePki->good}));
    LineRecorder traces[3];
    for (LineRecorder& trace : traces) {
        ASSERT_FALSE(Connect(server.port(), "localhost", kResume, Then::Request, &trace));
    }
    const std::vector<Seen> seen = server.SeenFirst(3);
    EXPECT_EQ(Resumed(seen), (std::vector<bool>{false, true, true}));
    ExpectOffered(seen, {false, true, true});
    EXPECT_FALSE(traces[0].Has("TLS session"));
    for (const LineRecorder* trace : {&traces[1], &traces[2]}) {
        EXPECT_TRUE(trace->Has("TLS session resumed"));
        EXPECT_TRUE(trace->Has("certificate: subject CN=localhost, issuer CN=bgfetch session"));
        EXPECT_TRUE(trace->Has("certificate verified for localhost"));
    }
}

// Off, nothing is kept and nothing offered: neither by the connections that are off, nor to a
// later one that is on.
TEST_P(TlsSessions, OffNothingIsKeptOrOffered)
{
    SessionServer server(Plan({&thePki->good}));
    LineRecorder trace;
    ASSERT_FALSE(Connect(server.port(), "localhost", kFresh, Then::Request, &trace));
    ASSERT_FALSE(Connect(server.port(), "localhost", kFresh));
    ASSERT_FALSE(Connect(server.port(), "localhost", kResume));
    ASSERT_FALSE(Connect(server.port(), "localhost", kFresh));
    const std::vector<Seen> seen = server.SeenFirst(4);
    EXPECT_EQ(Resumed(seen), (std::vector<bool>(4, false)));
    EXPECT_EQ(Offered(seen), (std::vector<bool>(4, false)));
    EXPECT_FALSE(trace.Has("TLS session"));
}

// A session is for the name it was verified for: another name of the same server and address
// gets none, and the first name's session is still there after it.
TEST_P(TlsSessions, AnotherNameOfTheSameAddressGetsNoSession)
{
    SessionServer server(Plan({&thePki->good}));
    for (const char* host : {"localhost", "127.0.0.1", "LOCALHOST", "127.0.0.1"}) {
        ASSERT_FALSE(Connect(server.port(), host, kResume)) << host;
    }
    const std::vector<Seen> seen = server.SeenFirst(4);
    // A name's letter case changes nothing of it.
    EXPECT_EQ(Resumed(seen), (std::vector<bool>{false, false, true, true}));
    ExpectOffered(seen, {false, false, true, true});
}

// A handshake refused by a certificate check keeps nothing: the next connection to the same peer
// (whose server has a good certificate now) offers no session.
TEST_P(TlsSessions, ARefusedCertificateKeepsNothing)
{
    const struct {
        const Issued* leaf;
        Failure failure;
    } refusals[] = {
        {&thePki->otherName, Failure::CertificateNameMismatch},
        {&thePki->stranger, Failure::CertificateSelfSigned},
    };
    for (const auto& refusal : refusals) {
        SessionServer server(Plan({refusal.leaf, &thePki->good}));
        EXPECT_EQ(Connect(server.port(), "localhost", kResume).kind, refusal.failure);
        ASSERT_FALSE(Connect(server.port(), "localhost", kResume));
        ASSERT_FALSE(Connect(server.port(), "localhost", kResume));
        const std::vector<Seen> seen = server.SeenFirst(3);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_FALSE(seen[0].accepted);
        EXPECT_EQ(Resumed(seen), (std::vector<bool>{false, false, true}));
        ExpectOffered(seen, {false, false, true});
    }
}

// A server that takes no session up (a new context each connection: other ticket keys, an empty
// cache) gets a full handshake, which the trace says, and its new session replaces the old one.
TEST_P(TlsSessions, ADeclinedSessionIsReplaced)
{
    SessionServer server(Plan({&thePki->good, &thePki->good, &thePki->good}));
    LineRecorder trace;
    ASSERT_FALSE(Connect(server.port(), "localhost", kResume));
    ASSERT_FALSE(Connect(server.port(), "localhost", kResume, Then::Request, &trace));
    ASSERT_FALSE(Connect(server.port(), "localhost", kResume));
    const std::vector<Seen> seen = server.SeenFirst(3);
    EXPECT_EQ(Resumed(seen), (std::vector<bool>(3, false)));
    ExpectOffered(seen, {false, true, true});
    EXPECT_TRUE(trace.Has("TLS session not resumed (new handshake)"));
    EXPECT_TRUE(trace.Has("certificate verified for localhost"));
}

// RFC 8446 C.4: a TLS 1.3 ticket serves one connection. One that resumed and read nothing (so
// got no new ticket) leaves nothing to offer; a TLS 1.2 session serves again.
TEST_P(TlsSessions, ATls13TicketIsOfferedOnce)
{
    SessionServer server(Plan({&thePki->good}));
    ASSERT_FALSE(Connect(server.port(), "localhost", kResume));
    ASSERT_FALSE(Connect(server.port(), "localhost", kResume, Then::Close));
    ASSERT_FALSE(Connect(server.port(), "localhost", kResume));
    const std::vector<Seen> seen = server.SeenFirst(3);
    const bool again = GetParam().maxVersion != TLS1_3_VERSION;
    EXPECT_EQ(Resumed(seen), (std::vector<bool>{false, true, again}));
}

// Many connections to one peer at once, each keeping and taking sessions: every one holds, and
// a TLS 1.2 session serves them all.
TEST_P(TlsSessions, ManyConnectionsAtOnce)
{
    constexpr int kAtOnce = 8;
    SessionServer server(Plan({&thePki->good}));
    ASSERT_FALSE(Connect(server.port(), "localhost", kResume));
    std::vector<Fault> faults(kAtOnce);
    {
        std::vector<std::thread> threads;
        for (Fault& fault : faults) {
            threads.emplace_back(
                [&fault, &server] { fault = Connect(server.port(), "localhost", kResume); });
        }
        for (std::thread& thread : threads) thread.join();
    }
    for (const Fault& fault : faults) EXPECT_FALSE(fault) << fault.reason;
    const std::vector<bool> resumedEach = Resumed(server.SeenFirst(kAtOnce + 1));
    ASSERT_EQ(resumedEach.size(), static_cast<std::size_t>(kAtOnce + 1));
    const auto resumed = std::count(resumedEach.begin() + 1, resumedEach.end(), true);
    if (GetParam().maxVersion == TLS1_3_VERSION) {
        EXPECT_GE(resumed, 1);
    } else {
        EXPECT_EQ(resumed, kAtOnce);
    }
}

// The sessions of kMaxTlsSessions peers are kept at most: a peer more drops the one kept longest.
TEST_P(TlsSessions, TheOldestPeerGoesFirst)
{
    std::vector<std::unique_ptr<SessionServer>> servers;
    for (std::size_t i = 0; i <= kMaxTlsSessions; ++i) {
        servers.push_back(std::make_unique<SessionServer>(Plan({&thePki->good})));
        ASSERT_FALSE(Connect(servers.back()->port(), "localhost", kResume));
    }
    // The newest, then the oldest kept, then the one dropped for the newest.
    for (std::size_t i : {kMaxTlsSessions, std::size_t{1}, std::size_t{0}}) {
        ASSERT_FALSE(Connect(servers[i]->port(), "localhost", kResume));
    }
    EXPECT_TRUE(servers[kMaxTlsSessions]->SeenFirst(2).back().resumed);
    EXPECT_TRUE(servers[1]->SeenFirst(2).back().resumed);
    EXPECT_FALSE(servers[0]->SeenFirst(2).back().resumed);
}

}  // namespace
}  // namespace bgfetch::platform

#endif  // BGFETCH_TEST_OPENSSL

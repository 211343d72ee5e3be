// The opt-in trace, as a user turns it on: BGFETCH_TRACE names a file before the first
// HttpOpenHandle, and every transfer's events land in it as whole lines. Checked for content,
// not for exact text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bgfetch.h"
#include "http/masked_trace.h"
#include "loopback_server.h"
#include "recording_listener.h"

namespace bgfetch {
namespace {

using test::LoopbackServer;
using test::RecordingListener;
using test::ServerConnection;

// The trace's file, named in the environment before main runs and so before any handle opens.
const std::string& TracePath()
{
    static const std::string path = [] {
        const auto file =
            std::filesystem::temp_directory_path() /
            ("bgfetch-trace-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".log");
        std::filesystem::remove(file);
        test::SetEnvironment("BGFETCH_TRACE", file.string().c_str());
        return file.string();
    }();
    return path;
}
const bool kTraceNamed = !TracePath().empty();

std::vector<std::string> TraceLines()
{
    std::ifstream in(TracePath(), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of the request whose first line names `url`, in order.
std::vector<std::string> LinesOfRequest(const std::string& url)
{
    std::string number;
    std::vector<std::string> lines;
    for (const std::string& line : TraceLines()) {
        const std::size_t hash = line.find(" #");
        if (hash == std::string::npos) continue;
        const std::string id = line.substr(hash, line.find(':', hash) - hash);
        if (number.empty() && line.find(": request " + url) != std::string::npos) number = id;
        if (!number.empty() && id == number)
            lines.push_back(line.substr(line.find(": ", hash) + 2));
    }
    return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& start)
{
    for (const std::string& line : lines) {
        if (line.rfind(start, 0) == 0) return true;
    }
    return false;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

// "bgfetch", the seconds with six decimals, the handle, perhaps " #N", then ": " and the event:
// a line that no other line ran into.
bool IsWholeLine(const std::string& line)
{
    std::istringstream in(line);
    std::string word;
    std::string seconds;
    std::string handle;
    if (!(in >> word >> seconds >> handle) || word != "bgfetch") return false;
    const std::size_t point = seconds.find('.');
    if (point == std::string::npos || seconds.size() - point - 1 != 6 ||
        seconds.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    std::string rest = line.substr(line.find(handle) + handle.size());
    if (handle.back() != ':') {
        std::string number;
        in >> number;
        if (number.size() < 3 || number[0] != '#' || number.back() != ':') return false;
        rest = line.substr(line.find(number, line.find(handle)) + number.size());
    }
    return !rest.empty() && rest[0] == ' ' && line.find('\r') == std::string::npos &&
           line.find("bgfetch ", 1) == std::string::npos;
}

// One transfer to its end; `stopAfterFirstCall` closes the handle from the host meanwhile.
void Transfer(const std::string& url, bool stopAfterFirstCall = false)
{
    HttpHandle* handle = HttpOpenHandle();
    ASSERT_NE(handle, nullptr);
    RecordingListener listener;
    void* thread = HttpRequest(handle, url.c_str(), &listener);
    ASSERT_NE(thread, nullptr);
    if (stopAfterFirstCall) {
        ASSERT_TRUE(listener.WaitForCalls(1));
    } else {
        HttpWaitThread(thread, BGFETCH_WAIT_FOREVER);
    }
    HttpCloseHandle(handle);
}

TEST(Trace, ADeliveredBodyFromTheURLToTheOutcome)
{
    ASSERT_TRUE(kTraceNamed);
    LoopbackServer server(LoopbackServer::Responses(
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nSet-Cookie: session=secret-value\r\n\r\nok"}));
    const std::string url = server.Url("/file");
    Transfer(url);
    const std::vector<std::string> lines = LinesOfRequest(url);
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    for (const std::string& start :
         {"request " + url, "normalised to " + url, std::string("resolve 127.0.0.1: 1 address"),
          "connect " + address + ": connected", std::string("> GET /file HTTP/1.1"),
          std::string("< HTTP/1.1 200 OK"), std::string("< Set-Cookie: [hidden]"),
          std::string("framing: Content-Length"), std::string("body: 2 bytes in"),
          std::string("delivered 2 bytes")}) {
        EXPECT_TRUE(Has(lines, start)) << start << "\n" << Joined(lines);
    }
    // A cookie's value never reaches the trace.
    std::ifstream in(TracePath(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str().find("secret-value"), std::string::npos);
}

TEST(Trace, ANotFoundARefusedConnectionARedirectAndAStop)
{
    LoopbackServer missing(
        LoopbackServer::Responses({"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"}));
    LoopbackServer moved(LoopbackServer::Responses(
        {"HTTP/1.1 302 Found\r\nLocation: /there\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"}));
    LoopbackServer stalled([](ServerConnection& c) {
        c.ReadRequest();
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab");
        c.WaitForClientClose();
    });
    const std::string refused = "http://127.0.0.1:" + std::to_string(test::UnusedPort()) + "/";
    struct Case {
        std::string url;
        bool stop;
        std::vector<std::string> starts;
    };
    const Case cases[] = {
        {missing.Url("/nothing"),
         false,
         {"< HTTP/1.1 404 Not Found", "not delivered: 404 Not Found"}},
        {refused, false, {"connect 127.0.0.1:", "not delivered: "}},
        {moved.Url("/here"),
         false,
         {"redirect 302 to http://127.0.0.1:" + std::to_string(moved.port()) + "/there",
          "> GET /there HTTP/1.1", "delivered 1 bytes"}},
        {stalled.Url("/slow"), true, {"stopped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Transfer(c.url, c.stop);
        const std::vector<std::string> lines = LinesOfRequest(c.url);
        for (const std::string& start : c.starts) {
            EXPECT_TRUE(Has(lines, start)) << start << "\n" << Joined(lines);
        }
    }
    if (!test::RunningUnderWine()) {
        EXPECT_TRUE(Has(LinesOfRequest(refused), "not delivered: connection refused (127.0.0.1:"))
            << Joined(LinesOfRequest(refused));
    }
}

// An IPv6 literal is traced in brackets wherever a host or an address stands: the resolution,
// the connect, the Host line, a redirect and a refused connection's words.
TEST(Trace, AnIpv6LiteralIsShownInBrackets)
{
    LoopbackServer moved(LoopbackServer::Responses(
                             {"HTTP/1.1 302 Found\r\nLocation: /there\r\nContent-Length: 0\r\n\r\n",
                              "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"}),
                         test::Loopback::V6);
    if (moved.port() == 0) {
        GTEST_SKIP() << "this system cannot listen on ::1";
    }
    const std::string url = moved.Url("/here");
    Transfer(url);
    const std::vector<std::string> lines = LinesOfRequest(url);
    for (const std::string& start :
         {std::string("resolve [::1]: 1 address"), "connect " + moved.HostAndPort() + ": connected",
          "> Host: " + moved.HostAndPort(), "redirect 302 to " + moved.Url("/there"),
          std::string("delivered 1 bytes")}) {
        EXPECT_TRUE(Has(lines, start)) << start << "\n" << Joined(lines);
    }
    const std::string refused = "[::1]:" + std::to_string(test::UnusedPort(test::Loopback::V6));
    Transfer("http://" + refused + "/");
    const std::vector<std::string> failed = LinesOfRequest("http://" + refused + "/");
    EXPECT_TRUE(Has(failed, "connect " + refused + ": ")) << Joined(failed);
    if (!test::RunningUnderWine()) {
        EXPECT_TRUE(Has(failed, "not delivered: connection refused (" + refused + ")"))
            << Joined(failed);
    }
}

std::string WholeTrace()
{
    std::ifstream in(TracePath(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// User information in every spelling a host may give, and secrets in a head: none reaches the
// trace, whether the URL has a scheme or not, a blank, "?" or "#" in its password, or more of it
// than a line holds. The host's own URL is traced as given, before normalisation, and no request
// with user information is made.
TEST(Trace, SecretsAreHiddenInEverySpelling)
{
    LoopbackServer untouched(LoopbackServer::Responses({}));
    const std::string hostPort = "127.0.0.1:" + std::to_string(untouched.port());
    const std::string longSecret = [] {
        std::string text;
        for (int i = 0; i < 150; ++i) text += "LongSecret";
        return text;
    }();
    struct Case {
        std::string url;
        std::string traced;  // what follows "request "
        std::string secret;
        std::string outcome;
    };
    const std::string userInfo = "not delivered: user information in URLs is not supported";
    const std::string badPort = "not delivered: bad URL: the port is not a number from 0 to 65535";
    const std::string noHost = "not delivered: bad URL: no host";
    const Case cases[] = {
        {"user:NoSchemeSecret@" + hostPort + "/1", "[hidden]@" + hostPort + "/1", "NoSchemeSecret",
         userInfo},
        {"http://user:Blank Secret@" + hostPort + "/2", "http://[hidden]@" + hostPort + "/2",
         "Blank Secret", userInfo},
        // "#" and "?" end the authority: a host and a bad port to the client, hidden all the same.
        {"http://user:Hash#Secret@" + hostPort + "/3", "http://[hidden]@" + hostPort + "/3",
         "Hash#Secret", badPort},
        {"http://user:Query?Secret@" + hostPort + "/4", "http://[hidden]@" + hostPort + "/4",
         "Query?Secret", badPort},
        {"http://user:" + longSecret + "@" + hostPort + "/5", "http://[hidden]@" + hostPort + "/5",
         "LongSecret", userInfo},
        {"//user:SlashesSecret@" + hostPort + "/6", "//[hidden]@" + hostPort + "/6",
         "SlashesSecret", noHost},
        {"ftp://user:SchemeSecret@" + hostPort + "/7", "ftp://[hidden]@" + hostPort + "/7",
         "SchemeSecret", userInfo},
        {"http://user:At@Secret@" + hostPort + "/8", "http://[hidden]@" + hostPort + "/8", "Secret",
         userInfo},
        {"alice@" + hostPort + "/9", "[hidden]@" + hostPort + "/9", "alice", userInfo},
        // A host and a bad port to the client; to a lenient reader, a password with a "/".
        {"http://user:Slash/Secret@" + hostPort + "/10", "http://[hidden]@" + hostPort + "/10",
         "Slash/Secret", badPort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.traced);
        Transfer(c.url);
        const std::vector<std::string> lines = LinesOfRequest(c.traced);
        EXPECT_TRUE(Has(lines, "request " + c.traced)) << Joined(lines);
        EXPECT_TRUE(Has(lines, c.outcome)) << Joined(lines);
        EXPECT_FALSE(Has(lines, "resolve ")) << Joined(lines);
    }
    EXPECT_TRUE(Has(LinesOfRequest(cases[0].traced), "normalised to http://[hidden]@" + hostPort))
        << Joined(LinesOfRequest(cases[0].traced));
    EXPECT_EQ(untouched.connections(), 0);

    // A head's secrets: folded continuations of a cookie, a URL's user information longer than
    // a line, and a redirect to a Location with user information, refused.
    LoopbackServer heads(LoopbackServer::Responses(
        {"HTTP/1.1 302 Found\r\nLocation: http://user:RedirectSecret@" + hostPort +
             "/x\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nSet-Cookie: a=FirstSecret\r\n"
         " FoldSpaceSecret=1\r\n\tFoldTabSecret: 2\r\nX-Next: http://user:" +
             longSecret + "@h/\r\nSet-Cookie2: b=Cookie2Secret\r\n\r\nok",
         // Read by a browser as "http://user:BackslashSecret@host/x": refused, and hidden in
         // the outcome's words as in the trace.
         "HTTP/1.1 302 Found\r\nLocation: http:\\\\user:BackslashSecret@" + hostPort +
             "/x\r\nContent-Length: 0\r\n\r\n"}));
    const std::string redirected = heads.Url("/redirect");
    Transfer(redirected);
    std::vector<std::string> lines = LinesOfRequest(redirected);
    for (const std::string& start :
         {"< Location: http://[hidden]@" + hostPort + "/x",
          std::string("not delivered: bad redirect location (user information in URLs is not "
                      "supported)")}) {
        EXPECT_TRUE(Has(lines, start)) << start << "\n" << Joined(lines);
    }
    const std::string folded = heads.Url("/folded");
    Transfer(folded);
    lines = LinesOfRequest(folded);
    for (const char* start :
         {"< Set-Cookie: [hidden]", "<  [hidden]", "< X-Next: http://[hidden]@h/",
          "< Set-Cookie2: [hidden]", "delivered 2 bytes"}) {
        EXPECT_TRUE(Has(lines, start)) << start << "\n" << Joined(lines);
    }
    const std::string backslashes = heads.Url("/backslashes");
    Transfer(backslashes);
    lines = LinesOfRequest(backslashes);
    for (const std::string& start :
         {"< Location: http:\\\\[hidden]@" + hostPort + "/x",
          "not delivered: bad redirect location (http:\\\\[hidden]@" + hostPort + "/x)"}) {
        EXPECT_TRUE(Has(lines, start)) << start << "\n" << Joined(lines);
    }
    EXPECT_EQ(untouched.connections(), 0);

    const std::string all = WholeTrace();
    for (const Case& c : cases) EXPECT_EQ(all.find(c.secret), std::string::npos) << c.secret;
    for (const char* secret : {"RedirectSecret", "FirstSecret", "FoldSpaceSecret", "FoldTabSecret",
                               "LongSecret", "Cookie2Secret", "BackslashSecret"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}

// A head's lines as the client hands them over: each is masked whole, then cut by the head's
// limit or by the size of a line, so no cut shows the start of what the whole hides.
TEST(Trace, HeadLinesAreMaskedWholeBeforeAnyCut)
{
    struct Lines final : platform::Trace {
        std::vector<std::string> lines;
        void Line(std::string_view text) override { lines.emplace_back(text); }
    };
    std::string secret;
    for (int i = 0; i < 200; ++i) secret += "CutSecret";
    const std::string head =
        "HTTP/1.1 302 Found\r\nCookie: a=b\r\n\tfolded=CutSecret\r\n"
        "Location: http://user:" +
        secret + "@h/\r\nX-After: 1\r\n\r\n";
    const std::size_t inSecret = head.find("CutSecret", head.find("Location")) + 5;
    for (std::size_t limit : {head.size(), inSecret, std::size_t{8192}}) {
        SCOPED_TRACE(limit);
        Lines out;
        http::TraceLines(&out, "< ", head, limit);
        ASSERT_EQ(out.lines.size(), limit == inSecret ? 4u : 5u);
        EXPECT_EQ(out.lines[1], "< Cookie: [hidden]");
        EXPECT_EQ(out.lines[2], "<  [hidden]");
        EXPECT_EQ(out.lines[3].rfind("< Location: http://[hidden]@h", 0), 0u) << out.lines[3];
        for (const std::string& line : out.lines) {
            EXPECT_EQ(line.find("CutSecret"), std::string::npos) << line;
            EXPECT_LE(line.size(), 1023u);
        }
    }
}

// One head line at a time, as the client hands it over: the control bytes of a server are shown
// escaped (UTF-8 as it is), and user information is hidden in every spelling that some parser
// reads as such, while an "@" that no parser takes for one stays.
TEST(Trace, HeadLinesShowControlBytesEscapedAndHideEverySpellingOfASecret)
{
    struct Lines final : platform::Trace {
        std::vector<std::string> lines;
        void Line(std::string_view text) override { lines.emplace_back(text); }
    };
    const std::string filler(1014, 'a');
    struct Case {
        std::string line;
        std::string traced;
    };
    const Case cases[] = {
        {"HTTP/1.1 404 \x1b[2J\x1b]0;pwned\x07Not Found",
         "< HTTP/1.1 404 \\x1b[2J\\x1b]0;pwned\\x07Not Found"},
        {"X-Bare-Cr: a\rforged", "< X-Bare-Cr: a\\x0dforged"},
        {"X-Del: a\x7f\x01z", "< X-Del: a\\x7f\\x01z"},
        {"X-Utf-8: caf\xc3\xa9 \xe2\x80\x94 \xff", "< X-Utf-8: caf\xc3\xa9 \xe2\x80\x94 \xff"},
        // Escaped, the line outgrows the 1 KiB of a line: the cut leaves the escape out whole.
        {"X: " + filler + "\x1b" + std::string(10, 'b'), "< X: " + filler + "..."},
        {"Location: http:\\\\user:s3cret@host/", "< Location: http:\\\\[hidden]@host/"},
        {"Location: HTTPS:/\\user:s3cret@host/", "< Location: HTTPS:/\\[hidden]@host/"},
        {"Location: http:user:s3cret@host/", "< Location: http:[hidden]@host/"},
        {"Location: \\\\user:s3cret@host/", "< Location: \\\\[hidden]@host/"},
        {"Location: /\\user:s3cret@host/", "< Location: /\\[hidden]@host/"},
        {"Location: http://user:s3/cr/et@host/a@b/", "< Location: http://[hidden]@host/a@b/"},
        {"Set-Cookie2: a=s3cret", "< Set-Cookie2: [hidden]"},
        {"cookie2: $Version=\"s3cret\"", "< cookie2: [hidden]"},
        {"From: user@host", "< From: user@host"},
        {"Link: <http://host/@user>, <mailto:user@host>",
         "< Link: <http://host/@user>, <mailto:user@host>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.traced);
        Lines out;
        const std::string head = c.line + "\r\n\r\n";
        http::TraceLines(&out, "< ", head, 8192);
        ASSERT_EQ(out.lines.size(), 1u);
        EXPECT_EQ(out.lines[0], c.traced);
        EXPECT_EQ(out.lines[0].find("s3"), std::string::npos);
    }
}

// Every line of the trace file, whoever wrote it: a line feed in a URL forges no line, a
// server's escape sequences and bare CR reach no terminal that shows the trace.
TEST(Trace, ControlBytesOfAServerOrAUrlAreShownEscaped)
{
    LoopbackServer server(LoopbackServer::Responses(
        {"HTTP/1.1 404 \x1b[2J\x1b]0;pwned\x07Not Found\r\nContent-Length: 0\r\n"
         "X-Bare-Cr: a\rb\r\nX-Utf-8: caf\xc3\xa9\r\n\r\n"}));
    const std::string forged = "certificate verified for 127.0.0.1";
    Transfer(server.Url("/a\n" + forged));
    const std::vector<std::string> lines = LinesOfRequest(server.Url("/a\\x0a" + forged));
    for (const std::string& start :
         {"request " + server.Url("/a\\x0a" + forged),
          std::string("< HTTP/1.1 404 \\x1b[2J\\x1b]0;pwned\\x07Not Found"),
          std::string("< X-Bare-Cr: a\\x0db"), std::string("< X-Utf-8: caf\xc3\xa9"),
          std::string("not delivered: 404 \\x1b[2J\\x1b]0;pwned\\x07Not Found")}) {
        EXPECT_TRUE(Has(lines, start)) << start << "\n" << Joined(lines);
    }
    for (const std::string& line : TraceLines()) {
        EXPECT_NE(line.rfind(forged, 0), 0u) << line;
        for (char c : line) {
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << line;
        }
    }
}

TEST(Trace, ManyTransfersAtOnceGiveWholeLines)
{
    LoopbackServer server(LoopbackServer::Responses(
        std::vector<std::string>(64, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc")));
    std::vector<std::thread> hosts;
    for (int t = 0; t < 8; ++t) {
        hosts.emplace_back([&] {
            for (int i = 0; i < 8; ++i) Transfer(server.Url("/many"));
        });
    }
    for (std::thread& host : hosts) host.join();
    std::size_t delivered = 0;
    for (const std::string& line : TraceLines()) {
        EXPECT_TRUE(IsWholeLine(line)) << line;
        if (line.find("delivered 3 bytes") != std::string::npos) ++delivered;
    }
    EXPECT_EQ(delivered, 64u);
}

}  // namespace
}  // namespace bgfetch

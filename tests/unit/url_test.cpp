// URL escaping, splitting with its limits, the request target, and "Location" resolution.
#include "bgfetch.h"
#include "http/failure.h"
#include "http/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace bgfetch::http {
namespace {

using namespace std::string_literals;

std::string Repeat(char c, std::size_t n)
{
    return std::string(n, c);
}

TEST(EscapeUrl, EscapesOutsideTheKeptSetUpToTheQueryOrFragment)
{
    struct Case {
        std::string url;
        std::string escaped;
    };
    const Case cases[] = {
        {"", ""},
        {"http://host/path", "http://host/path"},
        {"AZaz09!'()*-./:_~%", "AZaz09!'()*-./:_~%"},
        {"%zz%4", "%zz%4"},  // "%" passes as it stands, whatever follows it
        {"/a b", "/a%20b"},
        {"\x01\x1f\x7f\x80\xff"s, "%01%1f%7f%80%ff"},  // hex digits in lower case
        {"\0"s, "%00"},
        {"\"<>\\^`{|}@[]&=+$,;", "%22%3c%3e%5c%5e%60%7b%7c%7d%40%5b%5d%26%3d%2b%24%2c%3b"},
        {"/a b?c d#e f", "/a%20b?c d#e f"},
        {"/a b#c d?e f", "/a%20b#c d?e f"},
        {"?\x01 \x7f"s, "?\x01 \x7f"s},
        {"/\xc3\xa9?\xc3\xa9", "/%c3%a9?\xc3\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.url));
        BoundedString<kMaxEscapedUrl> escaped;
        ASSERT_TRUE(EscapeUrl(c.url, &escaped));
        EXPECT_EQ(escaped, c.escaped);
    }
    // The escaped form is held to the URL limit: 694 blanks take 2082 bytes, 695 do not fit.
    BoundedString<kMaxEscapedUrl> escaped;
    EXPECT_TRUE(EscapeUrl(std::string(694, ' '), &escaped));
    EXPECT_EQ(escaped.size(), kMaxEscapedUrl);
    EXPECT_FALSE(EscapeUrl(std::string(695, ' '), &escaped));
}

struct SplitCase {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string path;
    std::string rest;
};

constexpr std::uint16_t kDefaultPort = 8888;

std::string Trace(const std::string& text)
{
    return testing::PrintToString(text.size() > 80 ? text.substr(0, 80) + "..." : text) + " (" +
           std::to_string(text.size()) + " bytes)";
}

void ExpectSplits(const std::vector<SplitCase>& cases)
{
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(Trace(c.url));
        Url url;
        ASSERT_TRUE(SplitUrl(c.url, kDefaultPort, &url));
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.path, c.path);
        EXPECT_EQ(url.rest, c.rest);
    }
}

void ExpectRefused(const std::vector<std::string>& urls)
{
    for (const std::string& text : urls) {
        SCOPED_TRACE(Trace(text));
        Url url;
        url.host.Assign("untouched");
        Failure why = Failure::None;
        EXPECT_FALSE(SplitUrl(text, kDefaultPort, &url, &why));
        EXPECT_EQ(url.host, "untouched");  // a refused URL leaves the output alone
        // Refused as a bad URL, for one part or another (HttpCheckUrl's test names each part).
        EXPECT_EQ(FailureClass(why), BGFETCH_FAILURE_BAD_URL) << FailureName(why);
        EXPECT_NE(why, Failure::UserInfoInUrl);
    }
}

TEST(SplitUrl, TakesHostPortPathAndRestApart)
{
    ExpectSplits({
        {"http://host/path", "host", 80, "/path", ""},
        {"HTTP://Host/Path", "Host", 80, "/Path", ""},
        {"hTtP://h", "h", 80, "/", ""},
        {"http://host:8080/p", "host", 8080, "/p", ""},
        {"http://host:80/p", "host", 80, "/p", ""},
        {"http://host?q=1", "host", 80, "/", "?q=1"},
        {"http://host#frag", "host", 80, "/", "#frag"},
        {"http://host:81?q", "host", 81, "/", "?q"},
        {"http://host:81#f", "host", 81, "/", "#f"},
        {"http://host/a b?c d#e", "host", 80, "/a%20b", "?c d#e"},
        {"http://host/p#f?x", "host", 80, "/p", "#f?x"},
        {"http://host/p?", "host", 80, "/p", "?"},
        {"http://ho st/", "ho%20st", 80, "/", ""},
        // An "@" after the authority is no user information.
        {"http://host/a@b", "host", 80, "/a%40b", ""},
        {"http://host?a@b", "host", 80, "/", "?a@b"},
        {"http://host#a@b", "host", 80, "/", "#a@b"},
        {"http://host/%40@", "host", 80, "/%40%40", ""},
        {"http://host//a//b", "host", 80, "//a//b", ""},
        // Dot segments go (RFC 3986 5.2.4), never above the root; "%2e" and "..." are no dots,
        // and the query keeps its own.
        {"http://host/a/./b/../c", "host", 80, "/a/c", ""},
        {"http://h/a/../../etc/passwd", "h", 80, "/etc/passwd", ""},
        {"http://h/..", "h", 80, "/", ""},
        {"http://h/a/b/..", "h", 80, "/a/", ""},
        {"http://h/./a/.", "h", 80, "/a/", ""},
        {"http://h/a/%2e%2e/b/.../c", "h", 80, "/a/%2e%2e/b/.../c", ""},
        {"http://h/a/../b?x=/../y#/../z", "h", 80, "/b", "?x=/../y#/../z"},
        // https has a port of its own, also for an empty one and for 0.
        {"https://host/p", "host", 443, "/p", ""},
        {"HTTPS://host:/p", "host", 443, "/p", ""},
        {"https://host:0/p", "host", 443, "/p", ""},
        {"https://host:80/p", "host", 80, "/p", ""},
    });
    ExpectRefused({
        "",
        "httpss://host/",
        "ftp://host/",
        "httpx://host/",
        "host/path",
        "mailto:name",
        "http:/host",
        "http://",
        "http:///path",
        "http://:80/",
        "http://?q",
        "http://#f",
    });
}

// RFC 3986 3.2.2: the brackets of an IP-literal host are its delimiters and pass; every other
// "[" or "]" before the query is escaped as any byte outside the kept set.
TEST(EscapeUrl, BracketsPassOnlyAroundAnIpLiteralHost)
{
    struct Case {
        std::string url;
        std::string escaped;
    };
    const Case cases[] = {
        {"http://[::1]:8080/x", "http://[::1]:8080/x"},
        {"//[::1]/", "//[::1]/"},
        {"http://[::1]/a[b]", "http://[::1]/a%5bb%5d"},
        {"http://[::1]?[q]#[f]", "http://[::1]?[q]#[f]"},
        {"http://[::1]]/", "http://[::1]%5d/"},    // only the first "]" closes it
        {"http://h[::1]/", "http://h%5b::1%5d/"},  // not at the start of the authority
        {"http://[::1/x]", "http://%5b::1/x%5d"},  // no "]" in the authority: no literal
        {"http://[::1 ]/", "http://[::1%20]/"},    // what is inside is escaped as ever
        {"http://[fe80::1%25en0]/", "http://[fe80::1%25en0]/"},
        {"/[::1]/", "/%5b::1%5d/"},  // no authority
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.url));
        BoundedString<kMaxEscapedUrl> escaped;
        ASSERT_TRUE(EscapeUrl(c.url, &escaped));
        EXPECT_EQ(escaped, c.escaped);
    }
}

// RFC 3986 3.2.2 IP-literal: "[" IPv6address "]", kept with its brackets as the host (the Host
// line and the trace show it so); the socket layer is given the address without them. Nothing
// else in brackets is a host: no zone identifier (RFC 6874), no IPvFuture, no IPv4 address.
TEST(SplitUrl, TakesAnIpv6LiteralWithItsBrackets)
{
    ExpectSplits({
        {"http://[::1]:8080/x", "[::1]", 8080, "/x", ""},
        {"http://[::1]/", "[::1]", 80, "/", ""},
        {"HTTP://[::1]", "[::1]", 80, "/", ""},
        {"http://[::1]:/p", "[::1]", 80, "/p", ""},
        {"http://[::1]:0/p", "[::1]", kDefaultPort, "/p", ""},
        {"http://[::1]?q", "[::1]", 80, "/", "?q"},
        {"http://[::1]:81#f", "[::1]", 81, "/", "#f"},
        {"http://[::1]/a[b]", "[::1]", 80, "/a%5bb%5d", ""},
        {"http://[2001:DB8::a:B]/", "[2001:DB8::a:B]", 80, "/", ""},  // letter case kept
        {"http://[2001:db8:0:0:1:0:0:1]/", "[2001:db8:0:0:1:0:0:1]", 80, "/", ""},
        {"http://[::]/", "[::]", 80, "/", ""},
        {"http://[1::]/", "[1::]", 80, "/", ""},
        {"http://[1:2:3:4:5:6:7::]/", "[1:2:3:4:5:6:7::]", 80, "/", ""},
        {"http://[::2:3:4:5:6:7:8]/", "[::2:3:4:5:6:7:8]", 80, "/", ""},
        {"http://[1:2:3::6:7:8]/", "[1:2:3::6:7:8]", 80, "/", ""},
        {"http://[ffff:0000:ABCD:0:0:0:0:1]/", "[ffff:0000:ABCD:0:0:0:0:1]", 80, "/", ""},
        {"http://[::ffff:192.0.2.1]/", "[::ffff:192.0.2.1]", 80, "/", ""},
        {"http://[::1.2.3.4]/", "[::1.2.3.4]", 80, "/", ""},
        {"http://[1:2:3:4:5:6:255.255.255.0]/", "[1:2:3:4:5:6:255.255.255.0]", 80, "/", ""},
        {"http://[1:2:3:4:5::0.0.0.0]/", "[1:2:3:4:5::0.0.0.0]", 80, "/", ""},
    });
    ExpectRefused({
        "http://[::1",                      // unclosed
        "http://[::1/x",                    // unclosed before the path
        "http://[::1/x]",                   // the "]" is in the path
        "http://[]/",                       // empty
        "http://[::1]x/",                   // text after the "]"
        "http://[::1]]/",                   //
        "http://[::1][::2]/",               //
        "http://[::1]:x/",                  // a port that is no port
        "http://[::1]:65536/",              //
        "http://[::1]:8080:1/",             //
        "http://[fe80::1%25en0]/",          // zone identifier, as RFC 6874 writes it
        "http://[fe80::1%en0]/",            //
        "http://[v1.x]/",                   // IPvFuture
        "http://[V7.abc]/",                 //
        "http://[127.0.0.1]/",              // an IPv4 address is written without brackets
        "http://[example.com]/",            //
        "http://[ ::1]/",                   // escaped inside: "%20"
        "http://[::1 ]/",                   //
        "http://[1:2:3:4:5:6:7]/",          // seven groups without "::"
        "http://[1:2:3:4:5:6:7:8:9]/",      // nine
        "http://[1:2:3:4:5:6:7:8::]/",      // "::" stands for at least one group
        "http://[::1:2:3:4:5:6:7:8]/",      //
        "http://[1::2::3]/",                // two "::"
        "http://[:::1]/",                   //
        "http://[:1::]/",                   // a single ":" at the start
        "http://[::1:]/",                   // or at the end
        "http://[1:]/",                     //
        "http://[:]/",                      //
        "http://[12345::]/",                // five hex digits
        "http://[::g]/",                    //
        "http://[::-1]/",                   //
        "http://[::1.2.3.4:1]/",            // an IPv4 address only at the end
        "http://[::1.2.3]/",                //
        "http://[::1.2.3.256]/",            //
        "http://[::01.2.3.4]/",             // no leading zero
        "http://[::1.2.3.4.5]/",            //
        "http://[1:2:3:4:5:6:7:1.2.3.4]/",  // nine groups' worth
        "http://[1:2:3:4:5:6::1.2.3.4]/",   // "::" with eight
        "http://[1.2.3.4::]/",              //
    });
    // The socket layer is given the address alone.
    EXPECT_EQ(WithoutBrackets("[::1]"), "::1");
    EXPECT_EQ(WithoutBrackets("[2001:db8::1]"), "2001:db8::1");
    EXPECT_EQ(WithoutBrackets("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(WithoutBrackets("host"), "host");
}

// The one list of spoken schemes: found case-blind, and a reference's scheme told from a path.
TEST(Scheme, SpokenSchemesAndOthers)
{
    for (const char* spoken : {"http", "HTTP", "hTtP"}) {
        SCOPED_TRACE(spoken);
        const Scheme* scheme = FindScheme(spoken);
        ASSERT_NE(scheme, nullptr);
        EXPECT_EQ(scheme->name, "http");
        EXPECT_EQ(scheme->defaultPort, 80);
    }
    const Scheme* https = FindScheme("HTTPS");
    ASSERT_NE(https, nullptr);
    EXPECT_EQ(https->name, "https");
    EXPECT_EQ(https->defaultPort, 443);
    EXPECT_TRUE(https->tls);
    EXPECT_FALSE(FindScheme("http")->tls);
    for (const char* other : {"", "httpss", "htt", "http ", " http", "httpx", "ftp"}) {
        EXPECT_EQ(FindScheme(other), nullptr) << other;
    }
    EXPECT_EQ(&kDefaultScheme, FindScheme("http"));

    struct Case {
        const char* reference;
        bool other;
    };
    const Case cases[] = {
        {"https://host/", false}, {"FTP://host/", true},
        {"mailto:name", true},   {"a+b-c.d:x", true},
        {"http://host/", false}, {"HTTP://host/", false},
        {"//host/", false},      {"/path:x", false},
        {"path?q=a:b", false},   {"1ab:x", false},  // a digit first: a relative path, not a scheme
        {"a b:x", false},                           // a blank in it, likewise
        {":x", false},           {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NamesOtherScheme(c.reference), c.other) << c.reference;
    }
}

// User information ("user:password@" before the host, RFC 3986 3.2.1) is refused with a reason
// of its own, before all else: escaped, it would reach the resolver as part of the host.
TEST(SplitUrl, UserInformationIsRefusedWithItsOwnReason)
{
    for (const std::string& text : std::vector<std::string>{
             "http://alice@host/",
             "http://user:pass@host/",  // not taken for a port "pass@host"
             "http://user:pass@host:8080/p?q#f",
             "HTTP://u@h",
             "http://@host/",
             "http://user:my pass@host/",
             "http://user:p@ss@host/",
             "http://a@b@c/",
             "http://user:pw@host?q",
             "http://user:pw@host#f",
             "//user@host/",  // no scheme: user information all the same
             "ftp://user:pw@host/",
             "http://user:" + Repeat('p', 3000) + "@host/",  // beyond the limits as well
             "http://user:pw@\r\nX: y/",
         }) {
        SCOPED_TRACE(Trace(text));
        EXPECT_TRUE(HasUserInfo(text));
        Url url;
        url.host.Assign("untouched");
        Failure why = Failure::None;
        EXPECT_FALSE(SplitUrl(text, kDefaultPort, &url, &why));
        EXPECT_EQ(why, Failure::UserInfoInUrl);
        EXPECT_EQ(url.host, "untouched");
    }
    // The authority ends at the first "/", "?" or "#": a "#" in a password ends it early, and
    // what precedes is read as a host and a port, which fails as such.
    EXPECT_FALSE(HasUserInfo("http://user:pw#x@host/"));
    ExpectRefused({"http://user:pw#x@host/", "http://user:pw?x@host/", "http://user:pw/x@host/"});
    for (const char* text : {"http://host/a@b", "host@x", "mailto:name@host", "a@b//c", ""}) {
        EXPECT_FALSE(HasUserInfo(text)) << text;
    }
}

// Ports, in the host's URL and in a Location alike: all digits and at most 65535, or refused.
constexpr int kRefused = -1;
constexpr int kFallback = -2;  // `defaultPort` for the host's URL, the current port for a Location

struct PortCase {
    std::string text;
    int inUrl;
    int inLocation;
};

const PortCase kPortCases[] = {
    {"81", 81, 81},
    {"1", 1, 1},
    {"65535", 65535, 65535},
    {"0080", 80, 80},  // leading zeros are digits like any other
    {"0", kFallback, kFallback},
    {"00000", kFallback, kFallback},
    {"", 80, kFallback},  // "host:/p": the host's URL as if no port were written
    {"65536", kRefused, kRefused},
    {"65617", kRefused, kRefused},   // its low 16 bits would be 81
    {"107251", kRefused, kRefused},  // its low 16 bits would be 41715
    {"4294967377", kRefused, kRefused},
    {"18446744073709551697", kRefused, kRefused},
    {"8o80", kRefused, kRefused},
    {"8080x", kRefused, kRefused},
    {"x", kRefused, kRefused},
    {"-1", kRefused, kRefused},
    {"+80", kRefused, kRefused},
    {" 80", kRefused, kRefused},
    {"8 0", kRefused, kRefused},
    {"81:82", kRefused, kRefused},
    {"%38%30", kRefused, kRefused},
};

TEST(SplitUrl, PortIsAllDigitsUpTo65535)
{
    // Whatever ends the port text: the path, the query, the fragment or the end.
    const std::pair<std::string, std::string> ends[] = {
        {"/p", "/p"}, {"?q", "/"}, {"#f", "/"}, {"", "/"}};
    for (const PortCase& c : kPortCases) {
        for (const auto& [end, path] : ends) {
            const std::string text = "http://host:" + c.text + end;
            if (c.inUrl == kRefused) {
                ExpectRefused({text});
                continue;
            }
            const std::uint16_t port =
                static_cast<std::uint16_t>(c.inUrl == kFallback ? kDefaultPort : c.inUrl);
            ExpectSplits({{text, "host", port, path, end.substr(0, 1) == "/" ? "" : end}});
        }
    }
}

TEST(SplitUrl, LimitsHoldExactlyAtTheirBoundary)
{
    // Path, query and spaces sized so that only the limit under test is reached.
    const std::string path1000 = "/" + Repeat('p', 999);
    std::string spaces400;
    for (int i = 0; i < 400; ++i) spaces400 += "%20";
    ExpectSplits({
        // The escaped URL: 2082 bytes in all.
        {"http://h" + path1000 + "?" + Repeat('q', 1073), "h", 80, path1000,
         "?" + Repeat('q', 1073)},
        // It is the escaped length that counts: 400 spaces become 1200 bytes.
        {"http://h/" + Repeat(' ', 400) + "?" + Repeat('q', 872), "h", 80, "/" + spaces400,
         "?" + Repeat('q', 872)},
        {"http://" + Repeat('h', 256) + "/", Repeat('h', 256), 80, "/", ""},
        {"http://h:" + Repeat('0', 126) + "81/", "h", 81, "/", ""},
        {"http://h:" + Repeat('0', 126) + "81?q", "h", 81, "/", "?q"},
        {"http://h/" + Repeat('p', 2047), "h", 80, "/" + Repeat('p', 2047), ""},
        {"http://h/?" + Repeat('q', 2047), "h", 80, "/", "?" + Repeat('q', 2047)},
        {"http://h/#" + Repeat('f', 2047), "h", 80, "/", "#" + Repeat('f', 2047)},
    });
    ExpectRefused({
        "http://h" + path1000 + "?" + Repeat('q', 1074),
        "http://h/" + Repeat(' ', 400) + "?" + Repeat('q', 873),
        "http://" + Repeat('h', 257) + "/",
        "http://" + Repeat('h', 254) + " /",  // 257 once escaped
        "http://h:" + Repeat('0', 127) + "81/",
        "http://h:" + Repeat('0', 127) + "81?q",
        "http://h/" + Repeat('p', 2048),
        "http://h/?" + Repeat('q', 2048),
        "http://h/#" + Repeat('f', 2048),
    });
}

std::string RequestTarget(const Url& url)
{
    std::string target(RequestTargetSize(url), '\0');
    EXPECT_EQ(WriteRequestTarget(url, target.data()), target.data() + target.size());
    return target;
}

Url MakeUrl(std::string path, std::string rest)
{
    Url url;
    url.host.Assign("h");
    EXPECT_TRUE(url.path.Assign(path) && url.rest.Assign(rest));
    return url;
}

TEST(RequestTarget, PathAndQueryWithoutFragment)
{
    struct Case {
        std::string path;
        std::string rest;
        std::string target;
    };
    const Case cases[] = {
        {"/", "", "/"},
        {"/p", "?a=1", "/p?a=1"},
        {"/p", "?a=1#frag", "/p?a=1"},
        {"/p", "#frag?x", "/p"},
        {"/p", "?", "/p?"},
        {"/p", "?%41&\x80\xff\"<>", "/p?%41&\x80\xff\"<>"},  // the query byte for byte
        // Nothing can break the request line, in the query nor in a path taken from "Location".
        {"/p", "?a b\r\nX: y", "/p?a%20b%0d%0aX:%20y"},
        {"/p", "?\x01\x1f\x7f\t"s, "/p?%01%1f%7f%09"},
        {"/a b\r\n\x7f\0"s, "", "/a%20b%0d%0a%7f%00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.path + c.rest));
        EXPECT_EQ(RequestTarget(MakeUrl(c.path, c.rest)), c.target);
    }
}

TEST(RequestTarget, NoByteBreaksTheLineWhereverItStands)
{
    for (int b = 0; b < 256; ++b) {
        if (b == '#') {
            continue;  // it ends the query
        }
        const char c = static_cast<char>(b);
        SCOPED_TRACE(b);
        const std::string target = RequestTarget(MakeUrl("/"s + c, "?"s + c + "#" + c));
        const bool breaks = b <= 0x20 || b == 0x7f;
        char hex[8];
        std::snprintf(hex, sizeof hex, "%%%02x", b);
        const std::string expected = breaks ? "/"s + hex + "?" + hex : "/"s + c + "?" + c;
        EXPECT_EQ(target, expected);
    }
}

TEST(RequestTarget, AnInjectedQueryStaysOnTheRequestLine)
{
    Url url;
    ASSERT_TRUE(SplitUrl("http://h/p?a b\r\nX-Injected: y\r\n\r\n#f\r\n", 80, &url));
    EXPECT_EQ(RequestTarget(url), "/p?a%20b%0d%0aX-Injected:%20y%0d%0a%0d%0a");
}

// A resolved URL written out whole, or "refused"; the port only when it is not 80.
std::string Resolve(const Url& current, const std::string& location)
{
    Url next;
    next.host.Assign("untouched");
    if (!ResolveLocation(current, location, &next)) {
        EXPECT_EQ(next.host, "untouched");  // a refused Location leaves the output alone
        return "refused";
    }
    return std::string(next.scheme->name) + "://" + std::string(next.host) +
           (next.port == next.scheme->defaultPort ? "" : ":" + std::to_string(next.port)) +
           std::string(next.path) + std::string(next.rest);
}

struct ResolveCase {
    std::string location;
    std::string resolved;
};

void ExpectResolved(const Url& current, const std::vector<ResolveCase>& cases)
{
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(Trace(c.location));
        EXPECT_EQ(Resolve(current, c.location), c.resolved);
    }
}

// RFC 3986 5.4 against its base "http://a/b/c/d;p?q", as this client resolves them: a result's
// fragment is dropped, and a result that is not http is refused.
TEST(ResolveLocation, Rfc3986Examples)
{
    Url base;
    base.host.Assign("a");
    base.path.Assign("/b/c/d;p");  // set directly: splitting would escape ";"
    base.rest.Assign("?q");
    // 5.4.1 normal examples.
    ExpectResolved(base, {
                             {"g:h", "refused"},
                             {"g", "http://a/b/c/g"},
                             {"./g", "http://a/b/c/g"},
                             {"g/", "http://a/b/c/g/"},
                             {"/g", "http://a/g"},
                             {"//g", "http://g/"},
                             {"?y", "http://a/b/c/d;p?y"},
                             {"g?y", "http://a/b/c/g?y"},
                             {"#s", "http://a/b/c/d;p?q"},
                             {"g#s", "http://a/b/c/g"},
                             {"g?y#s", "http://a/b/c/g?y"},
                             {";x", "http://a/b/c/;x"},
                             {"g;x", "http://a/b/c/g;x"},
                             {"g;x?y#s", "http://a/b/c/g;x?y"},
                             {"", "http://a/b/c/d;p?q"},
                             {".", "http://a/b/c/"},
                             {"./", "http://a/b/c/"},
                             {"..", "http://a/b/"},
                             {"../", "http://a/b/"},
                             {"../g", "http://a/b/g"},
                             {"../..", "http://a/"},
                             {"../../", "http://a/"},
                             {"../../g", "http://a/g"},
                         });
    // 5.4.2 abnormal examples.
    ExpectResolved(base, {
                             {"../../../g", "http://a/g"},
                             {"../../../../g", "http://a/g"},
                             {"/./g", "http://a/g"},
                             {"/../g", "http://a/g"},
                             {"g.", "http://a/b/c/g."},
                             {".g", "http://a/b/c/.g"},
                             {"g..", "http://a/b/c/g.."},
                             {"..g", "http://a/b/c/..g"},
                             {"./../g", "http://a/b/g"},
                             {"./g/.", "http://a/b/c/g/"},
                             {"g/./h", "http://a/b/c/g/h"},
                             {"g/../h", "http://a/b/c/h"},
                             {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
                             {"g;x=1/../y", "http://a/b/c/y"},
                             {"g?y/./x", "http://a/b/c/g?y/./x"},
                             {"g?y/../x", "http://a/b/c/g?y/../x"},
                             {"g#s/./x", "http://a/b/c/g"},
                             {"g#s/../x", "http://a/b/c/g"},
                             // A strict parser's reading: scheme http without an authority has
                             // no host.
                             {"http:g", "refused"},
                         });
}

TEST(ResolveLocation, ResolvesAgainstTheCurrentUrl)
{
    Url cur;
    ASSERT_TRUE(SplitUrl("http://cur:8080/dir/page?x#y", 80, &cur));
    ExpectResolved(cur,
                   {
                       // A whole URL brings its own host and port; without a port it means 80.
                       {"http://other/p", "http://other/p"},
                       {"HTTP://Other:81/p?q#f", "http://Other:81/p?q"},
                       {"http://other", "http://other/"},
                       {"http://other?q", "http://other/?q"},
                       {"http://other#f", "http://other/"},
                       {"http://other/a b", "http://other/a b"},  // not escaped here
                       {"http://other/a/./b/../c/..", "http://other/a/"},
                       {"http://other/../../x", "http://other/x"},
                       // A network-path reference takes http and its own authority.
                       {"//other/p", "http://other/p"},
                       {"//other:81", "http://other:81/"},
                       {"//other:0/p/../q", "http://other:8080/q"},
                       // From "/": the path and all after it.
                       {"/abs?q", "http://cur:8080/abs?q"},
                       {"/", "http://cur:8080/"},
                       {"/a/../../b/./c", "http://cur:8080/b/c"},
                       // A relative path: beside the current path's last segment.
                       {"next", "http://cur:8080/dir/next"},
                       {"next?q=1#f", "http://cur:8080/dir/next?q=1"},
                       {"../up", "http://cur:8080/up"},
                       {"./", "http://cur:8080/dir/"},
                       {"a b", "http://cur:8080/dir/a b"},
                       {"./mailto:x", "http://cur:8080/dir/mailto:x"},
                       {"a b:c", "http://cur:8080/dir/a b:c"},  // no scheme: a blank in it
                       {"1a:b", "http://cur:8080/dir/1a:b"},    // no scheme: a digit first
                                                              // Encoded dots are not dot segments.
                       {"%2e%2e/x", "http://cur:8080/dir/%2e%2e/x"},
                       {"%2E/x", "http://cur:8080/dir/%2E/x"},
                       // No path: the current one, with the reference's query or the current one.
                       {"?q", "http://cur:8080/dir/page?q"},
                       {"?", "http://cur:8080/dir/page?"},
                       {"?a#b", "http://cur:8080/dir/page?a"},
                       {"#f", "http://cur:8080/dir/page?x"},
                       {"", "http://cur:8080/dir/page?x"},
                       // White space is trimmed at both ends, and only there.
                       {" \t/trimmed\r\n ", "http://cur:8080/trimmed"},
                       {"\r\n http://other/p\t", "http://other/p"},
                       {" a b ", "http://cur:8080/dir/a b"},
                   });

    Url root;
    ASSERT_TRUE(SplitUrl("http://cur", 80, &root));
    ExpectResolved(root, {{"x", "http://cur/x"}, {"..", "http://cur/"}, {"", "http://cur/"}});
    Url slash;
    ASSERT_TRUE(SplitUrl("http://cur/a/b/", 80, &slash));
    ExpectResolved(slash, {{"c", "http://cur/a/b/c"}, {"..", "http://cur/a/"}});
    // Dot segments of a current path (SplitUrl leaves none, but a Url may hold them) stay when
    // the reference brings no path, and go when it joins it.
    Url dotted;
    ASSERT_TRUE(SplitUrl("http://cur/?x", 80, &dotted));
    ASSERT_TRUE(dotted.path.Assign("/a/./b/../c"));
    ExpectResolved(dotted, {{"?y", "http://cur/a/./b/../c?y"},
                            {"#f", "http://cur/a/./b/../c?x"},
                            {"d", "http://cur/a/d"}});
    // Without a query, a fragment-only reference leaves none.
    Url plain;
    ASSERT_TRUE(SplitUrl("http://cur/p#frag", 80, &plain));
    ExpectResolved(plain, {{"#f", "http://cur/p"}, {"", "http://cur/p"}});
}

TEST(ResolveLocation, PortIsAllDigitsUpTo65535)
{
    Url cur;
    ASSERT_TRUE(SplitUrl("http://cur:8080/dir/page", 80, &cur));
    for (const PortCase& c : kPortCases) {
        for (const char* prefix : {"http://other:", "//other:"}) {
            const int port = c.inLocation == kFallback ? 8080 : c.inLocation;
            const std::string expected =
                c.inLocation == kRefused
                    ? "refused"
                    : "http://other" + (port == 80 ? "" : ":" + std::to_string(port)) + "/p";
            SCOPED_TRACE(std::string(prefix) + c.text);
            EXPECT_EQ(Resolve(cur, std::string(prefix) + c.text + "/p"), expected);
        }
    }
}

TEST(ResolveLocation, RefusesWhatTheClientCannotReach)
{
    Url cur;
    ASSERT_TRUE(SplitUrl("http://cur:8080/dir/page", 80, &cur));
    for (const char* location : {
             "httpss://other/",
             "ftp://other/",
             "mailto:x",
             "javascript:alert(1)",
             "g:h",
             "http:g",
             "http:/g",
             "HTTP:?q",
             "http:///p",
             "http://",
             "http://:81/",
             "//",
             "///p",
             "//:81/p",
             "//?q",
             "http://ho\x01st/",
             "http://ho st/",
             "http://ho\x7fst/",
             "http://ho\r\nX: y/",
             "//ho st/",
             "//ho\r\nX: y/",
         }) {
        SCOPED_TRACE(testing::PrintToString(location));
        EXPECT_EQ(Resolve(cur, location), "refused");
    }
}

// http may move to https (the port becomes https's own unless the Location names one); https
// keeps TLS for every relative and network-path reference, and never moves back to http.
TEST(ResolveLocation, GoesUpToTlsNeverDown)
{
    Url plain;
    ASSERT_TRUE(SplitUrl("http://cur:8080/dir/page?q", 80, &plain));
    ExpectResolved(plain, {
                              {"https://cur/dir/page", "https://cur/dir/page"},
                              {"HTTPS://other:8443/x", "https://other:8443/x"},
                              {"https://cur:/x", "https://cur/x"},  // not the current 8080
                              {"https://cur:0/x", "https://cur/x"},
                              {"https://[::1]/x", "https://[::1]/x"},
                              {"//other/x", "http://other/x"},
                          });
    Url secure;
    ASSERT_TRUE(SplitUrl("https://cur:8443/dir/page?q", 80, &secure));
    ExpectResolved(secure, {
                               {"other", "https://cur:8443/dir/other"},
                               {"/abs", "https://cur:8443/abs"},
                               {"?r", "https://cur:8443/dir/page?r"},
                               {"", "https://cur:8443/dir/page?q"},
                               {"//other/x", "https://other/x"},
                               {"https://cur:/x", "https://cur:8443/x"},
                               {"https://other/x", "https://other/x"},
                           });
    for (const char* location : {"http://cur:8443/dir/page", "HTTP://other/", " http://x/ ",
                                 "http://user:pw@other/"}) {
        SCOPED_TRACE(location);
        Url next;
        Failure why = Failure::None;
        EXPECT_FALSE(ResolveLocation(secure, location, &next, &why));
        // User information is refused for itself, before the scheme is looked at.
        EXPECT_EQ(why, std::string_view(location).find('@') != std::string_view::npos
                           ? Failure::UserInfoInLocation
                           : Failure::RedirectFromTls);
    }
}

// A Location may name an IPv6 literal, taken as SplitUrl takes it; a relative reference keeps
// the current bracketed host, and so does one from a literal back to itself.
TEST(ResolveLocation, TakesAndKeepsIpv6Literals)
{
    Url cur;
    ASSERT_TRUE(SplitUrl("http://[::1]:8080/dir/page?q", 80, &cur));
    ExpectResolved(cur, {
                            {"http://[::1]:8081/y", "http://[::1]:8081/y"},
                            {" http://[::1]:8081/y ", "http://[::1]:8081/y"},
                            {"http://[2001:db8::1]/", "http://[2001:db8::1]/"},
                            {"http://[::1]:/y", "http://[::1]:8080/y"},  // the current port
                            {"http://[::1]:0/y", "http://[::1]:8080/y"},
                            {"//[::ffff:127.0.0.1]/p", "http://[::ffff:127.0.0.1]/p"},
                            {"http://127.0.0.1:8081/", "http://127.0.0.1:8081/"},
                            {"other", "http://[::1]:8080/dir/other"},
                            {"/abs?r", "http://[::1]:8080/abs?r"},
                            {"?r", "http://[::1]:8080/dir/page?r"},
                            {"#f", "http://[::1]:8080/dir/page?q"},
                            {"../up", "http://[::1]:8080/up"},
                            {"/a[b]", "http://[::1]:8080/a[b]"},  // Location is not escaped
                        });
    for (const char* location : {
             "http://[::1",
             "http://[::1/y",
             "//[::1",
             "http://[]/",
             "http://[::1]x/",
             "http://[::1]]/",
             "http://[::1]:x/",
             "http://[v1.x]/",
             "http://[fe80::1%25en0]/",
             "http://[fe80::1%en0]/",
             "http://[127.0.0.1]/",
             "http://[::1\r\nX: y]/",
             "http://[::1 ]/",
             "http://[1::2::3]/",
         }) {
        SCOPED_TRACE(testing::PrintToString(location));
        EXPECT_EQ(Resolve(cur, location), "refused");
    }
}

TEST(ResolveLocation, UserInformationIsRefusedWithItsOwnReason)
{
    Url cur;
    ASSERT_TRUE(SplitUrl("http://cur:8080/dir/page", 80, &cur));
    for (const std::string& location : std::vector<std::string>{
             "http://alice@other/",
             "http://user:pw@other:81/p",
             "  http://user:pw@cur:8080/dir/page\r\n",
             "//user:pw@other/",
             "//@other/",
             "https://user:pw@other/",  // the user information decides, not the scheme
             "http://user:my pw@other/",
             "http://user:" + Repeat('p', 9000) + "@other/",
         }) {
        SCOPED_TRACE(Trace(location));
        Url next;
        next.host.Assign("untouched");
        Failure why = Failure::None;
        EXPECT_FALSE(ResolveLocation(cur, location, &next, &why));
        EXPECT_EQ(why, Failure::UserInfoInLocation);
        EXPECT_EQ(next.host, "untouched");
    }
    // A path or a query with an "@" is no authority; other refusals keep their reason.
    ExpectResolved(cur, {{"a@b", "http://cur:8080/dir/a@b"},
                         {"/a@b", "http://cur:8080/a@b"},
                         {"?a@b", "http://cur:8080/dir/page?a@b"},
                         {"http://other/a@b", "http://other/a@b"},
                         {"//other?@", "http://other/?@"}});
    Url next;
    Failure why = Failure::None;
    EXPECT_FALSE(ResolveLocation(cur, "http://user:pw#x@other/", &next, &why));
    EXPECT_EQ(why, Failure::BadLocation);
}

TEST(ResolveLocation, LimitsHoldExactlyAtTheirBoundary)
{
    struct Case {
        std::string location;
        bool ok;
    };
    const std::string path1000 = "/" + Repeat('p', 999);
    const Case cases[] = {
        // A whole URL: the same limits as the client's own URL.
        {"http://" + Repeat('h', 256) + "/", true},
        {"http://" + Repeat('h', 257) + "/", false},
        {"http://h:" + Repeat('0', 126) + "81/", true},
        {"http://h:" + Repeat('0', 127) + "81/", false},
        {"http://h/" + Repeat('p', 2047), true},
        {"http://h/" + Repeat('p', 2048), false},
        {"http://h/?" + Repeat('q', 2047), true},
        {"http://h/?" + Repeat('q', 2048), false},
        {"http://h" + path1000 + "?" + Repeat('q', 1073), true},  // 2082 bytes in all
        {"http://h" + path1000 + "?" + Repeat('q', 1074), false},
        // Trimmed white space does not count.
        {"  http://h" + path1000 + "?" + Repeat('q', 1073) + "\r\n", true},
        // A path from "/": 2048, and the rest 2048.
        {"/" + Repeat('p', 2047), true},
        {"/" + Repeat('p', 2048), false},
        {"/?" + Repeat('q', 2047), true},
        {"/?" + Repeat('q', 2048), false},
        // A relative one counts with the directory it joins: "/dir/" is 5.
        {Repeat('p', 2043), true},
        {Repeat('p', 2044), false},
        // It is the resolved path that counts.
        {"../" + Repeat('p', 2047), true},
        {"../" + Repeat('p', 2048), false},
        {"http://h/a/../" + Repeat('p', 2047), true},
        {"http://h/a/../" + Repeat('p', 2048), false},
        {"//h/a/../" + Repeat('p', 2047), true},
        {"//" + Repeat('h', 256) + "/", true},
        {"//" + Repeat('h', 257) + "/", false},
        {"//h" + path1000 + "?" + Repeat('q', 1078), true},  // 2082 bytes in all
        {"//h" + path1000 + "?" + Repeat('q', 1079), false},
        // A fragment is dropped, so only the whole-URL ceiling holds it.
        {"#" + Repeat('f', 4000), true},
        {"p#" + Repeat('f', 4000), true},
        {"http://h/#" + Repeat('f', 2072), true},
        {"http://h/#" + Repeat('f', 2073), false},
    };
    Url current;
    ASSERT_TRUE(SplitUrl("http://cur/dir/page", 80, &current));
    for (const Case& c : cases) {
        SCOPED_TRACE(Trace(c.location));
        Url next;
        EXPECT_EQ(ResolveLocation(current, c.location, &next), c.ok);
    }
}

}  // namespace
}  // namespace bgfetch::http

namespace bgfetch::http {
namespace {

// The bytes of an address, as the proxy's no_proxy ranges compare them.
TEST(IpAddress, ParsesToNetworkOrder)
{
    const auto v6 = [](const char* text) {
        std::uint8_t bytes[16];
        if (!ParseIpv6Address(text, bytes)) return std::string("refused");
        char hex[33];
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
        return std::string(hex);
    };
    EXPECT_EQ(v6("::1"), "00000000000000000000000000000001");
    EXPECT_EQ(v6("2001:db8::ff00:42:8329"), "20010db8000000000000ff0000428329");
    EXPECT_EQ(v6("::ffff:192.0.2.1"), "00000000000000000000ffffc0000201");
    EXPECT_EQ(v6("1::"), "00010000000000000000000000000000");
    EXPECT_EQ(v6("1:2:3:4:5:6:7:8"), "00010002000300040005000600070008");
    for (const char* bad : {"", ":", ":::", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", "1:", "::g",
                            "fe80::1%25eth0", "::1.2.3.04", "1:2:3:4:5:6:7:1.2.3.4"}) {
        EXPECT_EQ(v6(bad), "refused") << bad;
    }
    std::uint8_t v4[4];
    ASSERT_TRUE(ParseIpv4Address("192.0.2.255", v4));
    EXPECT_EQ(v4[0], 192);
    EXPECT_EQ(v4[3], 255);
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.0.0.1", "01.2.3.4", "1.2.3.4 ", "a.b.c.d"}) {
        EXPECT_FALSE(ParseIpv4Address(bad, v4)) << bad;
    }
}

}  // namespace
}  // namespace bgfetch::http

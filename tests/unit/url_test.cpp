// URL escaping, splitting with its limits, the request target, and "Location" resolution.
#include "http/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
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
        EXPECT_EQ(EscapeUrl(c.url), c.escaped);
    }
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
        url.host = "untouched";
        EXPECT_FALSE(SplitUrl(text, kDefaultPort, &url));
        EXPECT_EQ(url.host, "untouched");  // a refused URL leaves the output alone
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
        {"http://host:8080x/", "host", 8080, "/", ""},          // the digits at its start count
        {"http://host:65617/", "host", 81, "/", ""},            // the low 16 bits of 65617
        {"http://host:65536/", "host", kDefaultPort, "/", ""},  // the low 16 bits are 0
        {"http://host:0/", "host", kDefaultPort, "/", ""},
        {"http://host:/", "host", kDefaultPort, "/", ""},
        {"http://host:x/", "host", kDefaultPort, "/", ""},
        {"http://host:0081", "host", 81, "/", ""},
        {"http://host?q=1", "host", 80, "/", "?q=1"},
        {"http://host#frag", "host", 80, "/", "#frag"},
        {"http://host:81?q", "host", 81, "/", "?q"},
        {"http://host:81#f", "host", 81, "/", "#f"},
        {"http://host/a b?c d#e", "host", 80, "/a%20b", "?c d#e"},
        {"http://host/p#f?x", "host", 80, "/p", "#f?x"},
        {"http://host/p?", "host", 80, "/p", "?"},
        {"http://ho st/", "ho%20st", 80, "/", ""},
        {"http://user@host/", "user%40host", 80, "/", ""},  // no user information
        {"http://host//a//b", "host", 80, "//a//b", ""},
    });
    ExpectRefused({
        "",
        "https://host/",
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

Url MakeUrl(std::string path, std::string rest)
{
    Url url;
    url.host = "h";
    url.path = std::move(path);
    url.rest = std::move(rest);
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

TEST(ResolveLocation, ResolvesAgainstTheCurrentUrl)
{
    struct Case {
        std::string current;
        std::string location;
        std::string host;
        std::uint16_t port;
        std::string path;
        std::string rest;
    };
    const std::string cur = "http://cur:8080/dir/page?x#y";
    const Case cases[] = {
        // A whole URL is taken as it is; without a port it means 80.
        {cur, "http://other/p", "other", 80, "/p", ""},
        {cur, "HTTP://other:81/p?q#f", "other", 81, "/p", "?q#f"},
        {cur, "http://other", "other", 80, "/", ""},
        {cur, "http://other?q", "other", 80, "/", "?q"},
        {cur, "http://other:0/p", "other", 8080, "/p", ""},  // port 0: the current one
        {cur, "http://other:/p", "other", 8080, "/p", ""},
        {cur, "http://other:65536/p", "other", 8080, "/p", ""},
        {cur, "http://other/a b", "other", 80, "/a b", ""},  // not escaped here
        // "/" first: it replaces the path and all after it.
        {cur, "/abs?q", "cur", 8080, "/abs", "?q"},
        {cur, "/", "cur", 8080, "/", ""},
        {cur, "//other/p", "cur", 8080, "//other/p", ""},
        // Otherwise it replaces what follows the path's last "/".
        {cur, "next", "cur", 8080, "/dir/next", ""},
        {cur, "next?q=1#f", "cur", 8080, "/dir/next", "?q=1#f"},
        {cur, "../up", "cur", 8080, "/dir/../up", ""},
        {cur, "?q", "cur", 8080, "/dir/", "?q"},
        {cur, "a b", "cur", 8080, "/dir/a b", ""},
        {cur, "mailto:x", "cur", 8080, "/dir/mailto:x", ""},
        {cur, "", "cur", 8080, "/dir/", ""},
        {"http://cur", "x", "cur", 80, "/x", ""},
        {"http://cur/a/b/", "c", "cur", 80, "/a/b/c", ""},
        // White space is trimmed at both ends, and only there.
        {cur, " \t/trimmed\r\n ", "cur", 8080, "/trimmed", ""},
        {cur, "\r\n http://other/p\t", "other", 80, "/p", ""},
        {cur, " a b ", "cur", 8080, "/dir/a b", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.current) + " + " +
                     testing::PrintToString(c.location));
        Url current;
        ASSERT_TRUE(SplitUrl(c.current, 80, &current));
        Url next;
        ASSERT_TRUE(ResolveLocation(current, c.location, &next));
        EXPECT_EQ(next.host, c.host);
        EXPECT_EQ(next.port, c.port);
        EXPECT_EQ(next.path, c.path);
        EXPECT_EQ(next.rest, c.rest);
    }
}

TEST(ResolveLocation, RefusesWhatTheClientCannotReach)
{
    const std::string refused[] = {
        "https://other/", "ftp://other/",     "http:///p",
        "http://",        "http://:81/",      "http://ho\x01st/",
        "http://ho st/",  "http://ho\x7fst/", "http://ho\r\nX: y/",
    };
    Url current;
    ASSERT_TRUE(SplitUrl("http://cur:8080/dir/page", 80, &current));
    for (const std::string& location : refused) {
        SCOPED_TRACE(testing::PrintToString(location));
        Url next;
        next.host = "untouched";
        EXPECT_FALSE(ResolveLocation(current, location, &next));
        EXPECT_EQ(next.host, "untouched");
    }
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

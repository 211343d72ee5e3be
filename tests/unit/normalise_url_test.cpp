// NormaliseUrl: every URL comes out beginning with "http://".
#include "normalise_url.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "bgfetch.h"
#include "http/url.h"

namespace bgfetch {
namespace {

TEST(NormaliseUrl, RewritesTheSchemeOnly)
{
    struct Case {
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"", "http://"},  // a null URL reaches it as this
        {"host/path", "http://host/path"},
        {"host:81/path", "http://host:81/path"},
        {"mailto:name", "http://mailto:name"},
        {"http:/path", "http://http:/path"},    // one slash is no "//"
        {"//host/path", "http:////host/path"},  // "//" at offset 0
        {"http://host/path", "http://host/path"},
        {"HTTP://Host/Path", "HTTP://Host/Path"},  // letter case kept
        {"http:///path", "http:///path"},
        {"https://host/path", "https://host/path"},  // the one other scheme spoken
        {"HTTPS://host/path", "HTTPS://host/path"},
        {"httpss://host/path", "http://host/path"},
        {"ftp://host/file", "http://host/file"},
        {" http://host/", "http://host/"},    // the blank goes with the scheme
        {" host/path", "http:// host/path"},  // no "//": nothing is dropped, the blank stays
        {"a//b", "http://b"},                 // shorter than "http://"
        {"host/dir//file", "http://file"},    // the first "//" is in the path
        // Only the first "//" counts, and nothing after it changes.
        {"ftp://h// x?a=b c#f", "http://h// x?a=b c#f"},
        {"hTtP://h", "hTtP://h"},
        {"http:", "http://http:"},
        {"/", "http:///"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.before));
        HeapString url;
        ASSERT_TRUE(NormaliseUrl(c.before.c_str(), &url));
        EXPECT_EQ(url.c_str(), c.after);
        EXPECT_EQ(url.size(), c.after.size());
    }
}

// Every scheme the client speaks is kept as it stands, in any letter case; the client then takes
// the URL.
TEST(NormaliseUrl, KeepsEverySpokenScheme)
{
    for (const http::Scheme& scheme : http::kSchemes) {
        std::string upper(scheme.name);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const std::string& name : {std::string(scheme.name), upper}) {
            const std::string given = name + "://host/p";
            SCOPED_TRACE(given);
            HeapString url;
            ASSERT_TRUE(NormaliseUrl(given.c_str(), &url));
            EXPECT_EQ(url.c_str(), given);
            http::Url split;
            EXPECT_TRUE(http::SplitUrl(url.c_str(), 0, &split));
            EXPECT_EQ(split.port, scheme.defaultPort);
        }
    }
}

// A URL as a host passes it, normalised and then split by the client: wherever the user
// information ends up once "http://" is in front, it is refused as such, and never reaches the
// resolver inside a host.
TEST(NormaliseUrl, UserInformationIsRefusedInEverySpelling)
{
    struct Case {
        std::string before;
        Failure refused;  // None: taken
        std::string host;
    };
    const Case cases[] = {
        {"user:s3cretPW@127.0.0.1:8080/f", Failure::UserInfoInUrl, ""},  // no scheme
        {"alice@host/", Failure::UserInfoInUrl, ""},
        {"alice@host", Failure::UserInfoInUrl, ""},
        {"http://alice@host/", Failure::UserInfoInUrl, ""},
        {"https://user:pw@host/", Failure::UserInfoInUrl, ""},
        {" http://user:pw@host/", Failure::UserInfoInUrl, ""},
        {"mailto:name@host", Failure::UserInfoInUrl, ""},  // "mailto" is read as a user
        {"host/dir//user@other/", Failure::UserInfoInUrl, ""},
        {"user:my pass@host/", Failure::UserInfoInUrl, ""},
        // "http:////user@host/": no host at all, refused before any look-up as well.
        {"//user@host/", Failure::NoHost, ""},
        {"host/a@b", Failure::None, "host"},
        {"host?a@b", Failure::None, "host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.before));
        HeapString url;
        ASSERT_TRUE(NormaliseUrl(c.before.c_str(), &url));
        http::Url split;
        Failure why = Failure::None;
        EXPECT_EQ(http::SplitUrl(url.c_str(), 80, &split, &why), c.refused == Failure::None);
        EXPECT_EQ(why, c.refused);
        if (c.refused == Failure::None) {
            EXPECT_EQ(split.host, c.host);
        }
    }
}

// An IPv6 literal as a host passes it, normalised and then split: the brackets survive both.
TEST(NormaliseUrl, Ipv6LiteralsReachTheClientWithTheirBrackets)
{
    struct Case {
        std::string before;
        std::string host;  // empty: refused as a bad URL, for `refused`
        std::uint16_t port;
        Failure refused = Failure::None;
    };
    const Case cases[] = {
        {"[::1]:8080/f", "[::1]", 8080},
        {"[::1]", "[::1]", 80},
        {"http://[::1]/", "[::1]", 80},
        {"HTTP://[2001:db8::1]:81/", "[2001:db8::1]", 81},
        {"ftp://[2001:db8::1]/f", "[2001:db8::1]", 80},
        {"[::1/f", "", 0, Failure::BadIpLiteral},
        {"[v1.x]/f", "", 0, Failure::BadIpLiteral},
        {"[::1]x/f", "", 0, Failure::BadIpLiteral},
        {"[abc/f", "", 0, Failure::BadIpLiteral},  // the "[" escaped: no literal closed
        {"//[::1]/", "", 0, Failure::NoHost},  // "http:////[::1]/": no host
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.before));
        HeapString url;
        ASSERT_TRUE(NormaliseUrl(c.before.c_str(), &url));
        http::Url split;
        Failure why = Failure::None;
        ASSERT_EQ(http::SplitUrl(url.c_str(), 80, &split, &why), !c.host.empty());
        if (c.host.empty()) {
            EXPECT_EQ(why, c.refused);
        } else {
            EXPECT_EQ(split.host, c.host);
            EXPECT_EQ(split.port, c.port);
        }
    }
}

}  // namespace
}  // namespace bgfetch

// HttpCheckUrl answers as the start of a request would: normalised, then taken apart by the
// client, with HttpGetOutcome's words for a refusal.
TEST(HttpCheckUrl, AnswersAsARequestsStartWould)
{
    struct Case {
        const char* url;
        std::int32_t outcomeClass;
        const char* words;
    };
    const Case cases[] = {
        {"http://host/f", BGFETCH_FAILURE_NONE, ""},
        {"host:8080/f", BGFETCH_FAILURE_NONE, ""},
        {"https://host/f", BGFETCH_FAILURE_NONE, ""},
        {"ftp://host/f", BGFETCH_FAILURE_NONE, ""},  // fetched as http://host/f
        {"http://host:99999/f", BGFETCH_FAILURE_BAD_URL,
         "bad URL: the port is not a number from 0 to 65535"},
        {"host:8o/f", BGFETCH_FAILURE_BAD_URL, "bad URL: the port is not a number from 0 to 65535"},
        {"http:///f", BGFETCH_FAILURE_BAD_URL, "bad URL: no host"},
        {"", BGFETCH_FAILURE_BAD_URL, "bad URL: no host"},
        {nullptr, BGFETCH_FAILURE_BAD_URL, "bad URL: no host"},
        {"[::1/f", BGFETCH_FAILURE_BAD_URL,
         "bad URL: no IPv6 address in the brackets, or text after them other than a port"},
        {"http://h/?q", BGFETCH_FAILURE_NONE, ""},
        {"user:pw@host/", BGFETCH_FAILURE_BAD_URL, "user information in URLs is not supported"},
        // The host's rule as the client's: an international name is taken, one IDNA refuses is
        // named with the reason.
        {"b%C3%BCcher.example/f", BGFETCH_FAILURE_NONE, ""},
        {"xn--bcher-kva.example/f", BGFETCH_FAILURE_NONE, ""},
        {"https://xn--zz.example/f", BGFETCH_FAILURE_BAD_URL,
         "bad URL: the host xn--zz.example is not a valid international name: xn--zz is not "
         "Punycode"},
    };
    const std::string longHost = "http://" + std::string(257, 'h') + "/";
    const std::string longPath = "http://h/" + std::string(2048, 'p');
    const std::string longQuery = "http://h/?" + std::string(2048, 'q');
    const std::string longUrl = "http://h/" + std::string(700, ' ');  // 2100 bytes once escaped
    const Case limits[] = {
        {longHost.c_str(), BGFETCH_FAILURE_BAD_URL, "bad URL: the host is longer than 256 bytes"},
        {longPath.c_str(), BGFETCH_FAILURE_BAD_URL, "bad URL: the path is longer than 2048 bytes"},
        {longQuery.c_str(), BGFETCH_FAILURE_BAD_URL,
         "bad URL: the query and fragment are longer than 2048 bytes"},
        {longUrl.c_str(), BGFETCH_FAILURE_BAD_URL,
         "bad URL: longer than 2082 bytes once escaped"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), std::begin(limits), std::end(limits));
    for (const Case& c : all) {
        SCOPED_TRACE(c.url != nullptr ? std::string(c.url).substr(0, 40) : "(null)");
        char why[100] = "untouched";
        EXPECT_EQ(HttpCheckUrl(c.url, why, sizeof why), c.outcomeClass);
        EXPECT_STREQ(why, c.words);
        EXPECT_EQ(HttpCheckUrl(c.url, nullptr, 0), c.outcomeClass);
    }
    // An emoji: refused in the platform's IDNA's own words.
    char why[200];
    EXPECT_EQ(HttpCheckUrl("http://%E2%98%95.example/", why, sizeof why), BGFETCH_FAILURE_BAD_URL);
    EXPECT_EQ(std::string(why).rfind(
                  "bad URL: the host %E2%98%95.example is not a valid international name: ", 0),
              0u)
        << why;
    char shortBuffer[5];
    EXPECT_EQ(HttpCheckUrl("user@host", shortBuffer, sizeof shortBuffer), BGFETCH_FAILURE_BAD_URL);
    EXPECT_STREQ(shortBuffer, "user");
}

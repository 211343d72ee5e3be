// NormaliseUrl: every URL comes out beginning with "http://".
#include "normalise_url.h"

#include <gtest/gtest.h>

#include <string>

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
        {"https://host/path", "http://host/path"},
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

}  // namespace
}  // namespace bgfetch

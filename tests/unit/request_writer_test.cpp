// The request's bytes, exactly.
#include "http/request_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "http/client.h"

namespace bgfetch::http {
namespace {

std::string Written(const Url& url, const TransferSettings& settings)
{
    ByteBuffer out(SIZE_MAX);
    EXPECT_EQ(WriteRequest(url, settings, &out), Failure::None);
    return std::string(out.data(), out.size());
}

TEST(WriteRequest, ExactBytes)
{
    struct Case {
        const char* url;
        std::function<void(TransferSettings&)> set;
        std::string request;
    };
    const auto get = [](TransferSettings&) {};
    const std::string tail = "User-Agent: bgfetch/1.0\r\n\r\n";
    const Case cases[] = {
        {"http://example.com/", get, "GET / HTTP/1.1\r\nHost: example.com\r\n" + tail},
        {"http://example.com", get, "GET / HTTP/1.1\r\nHost: example.com\r\n" + tail},
        {"http://example.com:80/x", get, "GET /x HTTP/1.1\r\nHost: example.com\r\n" + tail},
        {"http://example.com:8080/a/b", get,
         "GET /a/b HTTP/1.1\r\nHost: example.com:8080\r\n" + tail},
        {"http://Example.COM:81/", get, "GET / HTTP/1.1\r\nHost: Example.COM:81\r\n" + tail},
        {"http://h:0/", [](TransferSettings& s) { s.defaultPort = 8080; },
         "GET / HTTP/1.1\r\nHost: h:8080\r\n" + tail},
        // An IPv6 literal with its brackets, and the port after them.
        {"http://[::1]:8080/x", get, "GET /x HTTP/1.1\r\nHost: [::1]:8080\r\n" + tail},
        {"http://[::1]/x", get, "GET /x HTTP/1.1\r\nHost: [::1]\r\n" + tail},
        {"http://[2001:db8::1]:80/", get, "GET / HTTP/1.1\r\nHost: [2001:db8::1]\r\n" + tail},
        {"http://[::1]:0/", [](TransferSettings& s) { s.defaultPort = 8080; },
         "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n" + tail},
        {"http://h/s?q=1&r=%41/~#frag", get, "GET /s?q=1&r=%41/~ HTTP/1.1\r\nHost: h\r\n" + tail},
        {"http://h/p#frag?x", get, "GET /p HTTP/1.1\r\nHost: h\r\n" + tail},
        {"http://h/a b?c d", get, "GET /a%20b?c%20d HTTP/1.1\r\nHost: h\r\n" + tail},
        {"http://h/u",
         [](TransferSettings& s) {
             s.method = "POST";
             s.bodyLength = 5;
             s.contentType = "text/plain";
             s.extraHeaders = "X-A: 1\r\nX-B: 2\r\n";
         },
         "POST /u HTTP/1.1\r\nContent-Length: 5\r\nContent-Type: text/plain\r\nX-A: 1\r\nX-B: "
         "2\r\nHost: h\r\n" +
             tail},
        {"http://h/u", [](TransferSettings& s) { s.bodyLength = UINT32_MAX; },
         "GET /u HTTP/1.1\r\nContent-Length: 4294967295\r\nHost: h\r\n" + tail},
        {"http://h/u", [](TransferSettings& s) { s.contentType = "a/b"; },
         "GET /u HTTP/1.1\r\nContent-Type: a/b\r\nHost: h\r\n" + tail},
        {"http://h/u", [](TransferSettings& s) { s.contentType = ""; },
         "GET /u HTTP/1.1\r\nHost: h\r\n" + tail},
        {"http://h/u", [](TransferSettings& s) { s.extraHeaders = ""; },
         "GET /u HTTP/1.1\r\nHost: h\r\n" + tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Url url;
        TransferSettings settings;
        c.set(settings);
        ASSERT_TRUE(SplitUrl(c.url, settings.defaultPort, &url));
        EXPECT_EQ(Written(url, settings), c.request);
    }
}

TEST(WriteRequest, TheLibrarysGetCarriesNothingElse)
{
    TransferSettings settings;  // the values every request of the library gets
    settings.flags = kFollowRedirect | kCheckStatus | kSendBodyInBlocks;
    Url url;
    ASSERT_TRUE(SplitUrl("http://host:8000/dir/file.txt?x=1#top", 80, &url));
    EXPECT_EQ(
        Written(url, settings),
        "GET /dir/file.txt?x=1 HTTP/1.1\r\nHost: host:8000\r\nUser-Agent: bgfetch/1.0\r\n\r\n");
}

}  // namespace
}  // namespace bgfetch::http

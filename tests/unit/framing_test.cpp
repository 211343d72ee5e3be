// Which framing a parsed head has, and whether its connection may carry another request.
#include "http/framing.h"

#include <gtest/gtest.h>

#include <string>

namespace bgfetch::http {
namespace {

ResponseHead Head(const std::string& block)
{
    ResponseHead head;
    EXPECT_EQ(ParseHeaderBlock(block + "\r\n", &head), Failure::None) << block;
    return head;
}

TEST(Framing, ChosenInOrderOfPrecedence)
{
    struct Case {
        const char* head;
        bool headRequest;
        BodyFraming body;
        std::uint64_t length;
        Failure failure;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", false, BodyFraming::UntilClose, 0, Failure::None},
        {"HTTP/1.1 200 OK\r\nContent-Length: 42\r\n", false, BodyFraming::Length, 42,
         Failure::None},
        {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\ncontent-length: 7\r\n", false,
         BodyFraming::Length, 7, Failure::None},
        {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 8\r\n", false,
         BodyFraming::Length, 0, Failure::BadContentLength},
        {"HTTP/1.1 200 OK\r\nContent-Length: \r-6\r\n", false, BodyFraming::Length, 0,
         Failure::BadContentLength},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\r\n", false, BodyFraming::Length, 5,
         Failure::None},
        // Transfer-Encoding: every line's codings together, blanks and letter case ignored.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n", false,
         BodyFraming::Chunked, 0, Failure::None},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding:  identity ,Chunked \r\n", false,
         BodyFraming::Chunked, 0, Failure::None},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false,
         BodyFraming::Chunked, 0, Failure::None},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked,,\r\n", false, BodyFraming::Chunked, 0,
         Failure::None},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n", false,
         BodyFraming::Length, 3, Failure::None},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\n", false, BodyFraming::UntilClose, 0,
         Failure::None},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n", false, BodyFraming::UntilClose, 0,
         Failure::UnsupportedCoding},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n", false, BodyFraming::UntilClose,
         0, Failure::UnsupportedCoding},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: deflate\r\n", false,
         BodyFraming::UntilClose, 0, Failure::UnsupportedCoding},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedx\r\n", false, BodyFraming::UntilClose, 0,
         Failure::UnsupportedCoding},
        // No body, whatever the head says (RFC 9112 6.3).
        {"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n", false, BodyFraming::None, 0,
         Failure::None},
        {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: gzip\r\n", false, BodyFraming::None, 0,
         Failure::None},
        {"HTTP/1.1 101 Switching\r\n", false, BodyFraming::None, 0, Failure::None},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n", true, BodyFraming::None, 0, Failure::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.head)) + (c.headRequest ? " HEAD" : ""));
        const Framing framing = ChooseFraming(Head(c.head), c.headRequest);
        EXPECT_EQ(framing.failure, c.failure) << FailureName(framing.failure);
        if (c.failure == Failure::None || c.failure == Failure::BadContentLength) {
            EXPECT_EQ(framing.body, c.body);
        }
        if (c.failure == Failure::None) {
            EXPECT_EQ(framing.length, c.length);
        }
    }
}

TEST(Framing, ConnectionKeptOnlyWhenTheServerKeepsItAndNothingCanBeSmuggled)
{
    struct Case {
        const char* head;
        BodyFraming body;
        bool kept;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n", BodyFraming::Length, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", BodyFraming::Chunked, true},
        {"HTTP/1.1 204 No Content\r\n", BodyFraming::None, true},
        {"HTTP/1.1 200 OK\r\n", BodyFraming::UntilClose, false},
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\n", BodyFraming::Length, false},
        {"HTTP/1.1 200 OK\r\nConnection: closed\r\n", BodyFraming::Length, true},
        {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n", BodyFraming::Length, false},
        {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n", BodyFraming::Length, true},
        {"HTTP/1.1 101 Switching\r\n", BodyFraming::None, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n",
         BodyFraming::Chunked, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.head)));
        EXPECT_EQ(KeepsConnection(Head(c.head), c.body), c.kept);
    }
}

TEST(Framing, InterimStatuses)
{
    for (std::int32_t status : {100, 102, 103, 199}) EXPECT_TRUE(IsInterim(status)) << status;
    for (std::int32_t status : {99, 101, 200, 0, -1}) EXPECT_FALSE(IsInterim(status)) << status;
}

}  // namespace
}  // namespace bgfetch::http

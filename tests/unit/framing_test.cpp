// Which framing a parsed head has, and whether its connection may carry another request.
#include "http/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "catalogue.h"

namespace bgfetch::http {
namespace {

ResponseHead Head(const std::string& block)
{
    ResponseHead head;
    EXPECT_EQ(ParseHeaderBlock(block + "\r\n", &head), Failure::None) << block;
    return head;
}

// A framing as the catalogue writes it: "Length N", "Chunked", "UntilClose", "None", or the
// failure's name.
std::string Words(const Framing& framing)
{
    if (framing.failure != Failure::None) return FailureName(framing.failure);
    switch (framing.body) {
        case BodyFraming::None:
            return "None";
        case BodyFraming::Chunked:
            return "Chunked";
        case BodyFraming::Length:
            return "Length " + std::to_string(framing.length);
        case BodyFraming::UntilClose:
            return "UntilClose";
    }
    return "?";
}

// Every catalogue case that names its framing: the framing chosen from the head its bytes begin
// with (the client runs the same cases in catalogue_test.cpp).
TEST(Framing, OfEveryCatalogueHead)
{
    int checked = 0;
    for (const test::CatalogueCase& c : test::LoadCatalogue()) {
        const std::string expected = c.Field("framing");
        if (expected.empty()) continue;
        SCOPED_TRACE(c.name);
        ++checked;
        const std::string bytes = c.Bytes();
        const std::size_t end = FindHeaderBlockEnd(bytes.data(), bytes.size(), 0);
        ASSERT_NE(end, 0u) << "no whole head";
        ResponseHead head;
        ASSERT_EQ(ParseHeaderBlock(std::string_view(bytes).substr(0, end), &head), Failure::None);
        const Framing framing = ChooseFraming(head, false);
        EXPECT_EQ(Words(framing), expected);
        // A length that cannot be read still says a length was given.
        if (framing.failure == Failure::BadContentLength) {
            EXPECT_EQ(framing.body, BodyFraming::Length);
        }
    }
    EXPECT_GE(checked, 50);
}

// What only this level can express: the answer to HEAD, which the client never sends, and a 101,
// which ends the HTTP exchange.
TEST(Framing, NoBodyForHeadOrASwitchOfProtocol)
{
    EXPECT_EQ(Words(ChooseFraming(Head("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n"), true)), "None");
    EXPECT_EQ(Words(ChooseFraming(Head("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"), true)),
              "None");
    EXPECT_EQ(Words(ChooseFraming(Head("HTTP/1.1 101 Switching\r\n"), false)), "None");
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

TEST(Framing, TheServersIdleTimeFromKeepAliveTimeout)
{
    struct Case {
        const char* headers;
        std::uint32_t ms;
    };
    const Case cases[] = {
        {"", 0},
        {"Keep-Alive: timeout=5, max=100\r\n", 5000},
        {"Keep-Alive: max=100,TIMEOUT = 7\r\n", 7000},
        {"Keep-Alive: timeout=\"3\"\r\n", 3000},
        {"Keep-Alive: max=9\r\nKeep-Alive: timeout=2\r\n", 2000},
        {"Keep-Alive: timeout=0\r\n", 1},  // closes at once: kept for no time worth the name
        {"Keep-Alive: timeout=99999999999999999999999\r\n", 4294967000},
        {"Keep-Alive: timeout=5s\r\n", 0},
        {"Keep-Alive: timeout=\r\n", 0},
        {"Keep-Alive: timeouts=5\r\n", 0},
        {"Keep-Alive: timeout=-1\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.headers)));
        EXPECT_EQ(ServerIdleMs(Head(std::string("HTTP/1.1 200 OK\r\n") + c.headers)), c.ms);
    }
}

TEST(Framing, InterimStatuses)
{
    for (std::int32_t status : {100, 102, 103, 199}) EXPECT_TRUE(IsInterim(status)) << status;
    for (std::int32_t status : {99, 101, 200, 0, -1}) EXPECT_FALSE(IsInterim(status)) << status;
}

}  // namespace
}  // namespace bgfetch::http

// Resumed downloads: the pure decisions (which validator a 200 names, what a Content-Range says,
// the dates, the pauses), then the client resuming a body over scripted connections: cut in each
// framing, cut again, answered by a 200, refused, and never without a validator or the setting;
// and the exact count of the final body's bytes however a transfer ends.
#include "http/resume.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/client.h"
#include "scripted_transport.h"

namespace bgfetch::http {
namespace {

using test::IoStatus;
using test::ReconnectingTransport;
using test::ScriptedTransport;
using test::TransportLog;

ResponseHead Head(const std::string& block)
{
    ResponseHead head;
    EXPECT_EQ(ParseHeaderBlock(block + "\r\n", &head), Failure::None) << block;
    return head;
}

TEST(Resume, TheValidatorOfA200)
{
    const char* kDate = "Date: Sun, 06 Nov 1994 08:49:38 GMT\r\n";
    struct Case {
        std::string headers;
        const char* validator;  // null: not resumable
    };
    const Case cases[] = {
        {"ETag: \"abc\"\r\n", "\"abc\""},
        {"ETag: W/\"abc\"\r\n", nullptr},  // weak: no proof of the same bytes
        {"ETag: abc\r\n", nullptr},
        {"ETag: \"a\"b\"\r\n", nullptr},
        {"ETag: \"a\"\r\nETag: \"b\"\r\n", nullptr},
        {"ETag: \"abc\"\r\nAccept-Ranges: none\r\n", nullptr},
        {"ETag: \"abc\"\r\nAccept-Ranges: bytes\r\n", "\"abc\""},
        {std::string("Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n") + kDate,
         "Sun, 06 Nov 1994 08:49:37 GMT"},
        // RFC 9110 13.1.4: not a second before the Date, or no Date: weak.
        {"Last-Modified: Sun, 06 Nov 1994 08:49:38 GMT\r\n" + std::string(kDate), nullptr},
        {"Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n", nullptr},
        {"Last-Modified: Sunday, 06-Nov-94 08:49:37 GMT\r\n" + std::string(kDate), nullptr},
        {"ETag: W/\"x\"\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n" +
             std::string(kDate),
         "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.headers));
        Validator validator;
        const bool found = ResumeValidatorOf(Head("HTTP/1.1 200 OK\r\n" + c.headers), &validator);
        EXPECT_EQ(found, c.validator != nullptr);
        if (found && c.validator != nullptr) {
            EXPECT_EQ(validator, c.validator);
        }
    }
}

TEST(Resume, ContentRangeAndDates)
{
    struct Range {
        const char* text;
        bool ok;
        std::uint64_t first, last, complete;
    };
    const Range ranges[] = {
        {"bytes 10-99/100", true, 10, 99, 100},
        {"BYTES 0-0/1", true, 0, 0, 1},
        {"bytes 10-99/*", true, 10, 99, UINT64_MAX},
        {"bytes 10-9/100", false, 0, 0, 0},
        {"bytes 10-100/100", false, 0, 0, 0},
        {"bytes */100", false, 0, 0, 0},
        {"bytes 1-2", false, 0, 0, 0},
        {"items 1-2/3", false, 0, 0, 0},
        {"bytes -1-2/3", false, 0, 0, 0},
    };
    for (const Range& r : ranges) {
        ContentRange range;
        ASSERT_EQ(ParseContentRange(r.text, &range), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(range.first, r.first) << r.text;
            EXPECT_EQ(range.last, r.last) << r.text;
            EXPECT_EQ(range.complete, r.complete) << r.text;
        }
    }
    std::int64_t seconds = 0;
    ASSERT_TRUE(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT", &seconds));
    EXPECT_EQ(seconds, 784111777);
    ASSERT_TRUE(ParseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT", &seconds));
    EXPECT_EQ(seconds, 0);
    ASSERT_TRUE(ParseHttpDate("Tue, 29 Feb 2028 23:59:59 GMT", &seconds));
    EXPECT_EQ(seconds, 1835481599);
    for (const char* bad : {"Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                            "Sun, 06 Noe 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:49:37 GMT",
                            "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
        EXPECT_FALSE(ParseHttpDate(bad, &seconds)) << bad;
    }
    EXPECT_EQ(ResumePauseMs(0, 1000, 30000), 1000u);
    EXPECT_EQ(ResumePauseMs(3, 1000, 30000), 8000u);
    EXPECT_EQ(ResumePauseMs(5, 1000, 30000), 30000u);
    EXPECT_EQ(ResumePauseMs(100, 1000, 30000), 30000u);
}

// Each connection a script of its own, in turn; what each was sent is kept.
class Connections final : public Network {
public:
    explicit Connections(std::vector<std::function<void(ScriptedTransport&)>> scripts)
        : scripts_(std::move(scripts))
    {
    }
    std::unique_ptr<platform::Transport> NewSocket(const ConnectionKey&) override
    {
        auto connection = std::make_unique<ScriptedTransport>();
        if (made_ < scripts_.size()) scripts_[made_](*connection);
        ++made_;
        logs.push_back(connection->log());
        return connection;
    }
    std::unique_ptr<platform::Transport> NewTls(std::unique_ptr<platform::Transport> lower) override
    {
        return std::make_unique<ReconnectingTransport::NoTls>(std::move(lower));
    }
    std::vector<std::shared_ptr<TransportLog>> logs;

private:
    std::vector<std::function<void(ScriptedTransport&)>> scripts_;
    std::size_t made_ = 0;
};

struct Outcome {
    bool ok = false;
    Failure failure = Failure::None;
    std::string body;
    std::string words;
    std::vector<std::string> requests;  // what each connection was sent
    std::vector<std::pair<std::int32_t, std::uint32_t>> progress;
    BodyCount count;
};

bool Record(std::int32_t announced, std::uint32_t count, std::uint32_t, void* context)
{
    static_cast<Outcome*>(context)->progress.emplace_back(announced, count);
    return true;
}

Outcome Get(std::vector<std::function<void(ScriptedTransport&)>> scripts, std::uint32_t attempts = 3)
{
    auto network = std::make_unique<Connections>(std::move(scripts));
    Connections& connections = *network;
    Limits limits;
    limits.resumeFirstPauseMs = 0;
    HttpClient client(std::move(network), limits);
    Outcome run;
    TransferSettings settings;
    settings.flags = kFollowRedirect | kCheckStatus;
    settings.keptBodyStatus = 200;
    settings.resumeAttempts = attempts;
    settings.progress = Record;
    settings.progressContext = &run;
    run.ok = client.PerformRequest("http://host/file", settings);
    run.failure = client.LastFailure();
    run.count = client.CountBody();
    if (run.ok) run.body.assign(client.ResponseBody(), client.ResponseBodySize());
    char words[300];
    client.DescribeOutcome(words, sizeof words);
    run.words = words;
    for (const auto& log : connections.logs) run.requests.push_back(log->Sent());
    return run;
}

const std::string kBody = "0123456789abcdefghij";  // 20 bytes
const std::string kHead =
    "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 20\r\n\r\n";

std::string Partial(std::size_t from, const std::string& extra = "")
{
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
           "-19/20\r\nContent-Length: " + std::to_string(20 - from) + "\r\n" + extra + "\r\n" +
           kBody.substr(from);
}

TEST(ClientResume, ACutBodyIsAskedForFromTheByteAfterTheLastHeldInEachFraming)
{
    const std::string chunkedHead =
        "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string closeHead = "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\n\r\n";
    struct Case {
        const char* name;
        std::string first;
        IoStatus cut;
        std::string answer;
    };
    const Case cases[] = {
        {"Content-Length, reset", kHead + kBody.substr(0, 7), IoStatus::Failed, Partial(7)},
        {"Content-Length, closed", kHead + kBody.substr(0, 7), IoStatus::Closed, Partial(7)},
        {"Content-Length, silence", kHead + kBody.substr(0, 7), IoStatus::TimedOut, Partial(7)},
        {"chunked, reset", chunkedHead + "7\r\n0123456\r\n4\r\n78", IoStatus::Failed,
         Partial(9)},
        {"until the close, reset", closeHead + kBody.substr(0, 7), IoStatus::Failed,
         Partial(7)},
        {"a chunked answer", kHead + kBody.substr(0, 7), IoStatus::Failed,
         "HTTP/1.1 206 P\r\nContent-Range: bytes 7-19/20\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\n789ab\r\n8\r\ncdefghij\r\n0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t held = c.answer.find("bytes 9-") != std::string::npos ? 9 : 7;
        const Outcome run = Get({[&](ScriptedTransport& t) { t.Deliver(c.first).Then(c.cut); },
                             [&](ScriptedTransport& t) { t.Deliver(c.answer); }});
        ASSERT_TRUE(run.ok) << run.words;
        EXPECT_EQ(run.body, kBody);
        ASSERT_EQ(run.requests.size(), 2u);
        EXPECT_EQ(run.requests[0].find("Range:"), std::string::npos);
        EXPECT_NE(run.requests[1].find("Range: bytes=" + std::to_string(held) +
                                       "-\r\nIf-Range: \"v1\"\r\n"),
                  std::string::npos)
            << run.requests[1];
        EXPECT_EQ(run.words, "200 OK, after 1 resume");
        // The count never goes back, and the announced length stays the whole body's.
        for (std::size_t i = 1; i < run.progress.size(); ++i) {
            EXPECT_GE(run.progress[i].second, run.progress[i - 1].second);
        }
    }
}

TEST(ClientResume, CutAgainAndAgainUpToTheCountOfFruitlessAttempts)
{
    // Each attempt brings one byte more, then breaks: the count starts afresh each time.
    std::vector<std::function<void(ScriptedTransport&)>> scripts;
    scripts.push_back(
        [](ScriptedTransport& t) { t.Deliver(kHead + kBody.substr(0, 1)).Then(IoStatus::Failed); });
    for (std::size_t from = 1; from < 20; ++from) {
        scripts.push_back([from](ScriptedTransport& t) {
            const std::string answer = Partial(from);
            t.Deliver(answer.substr(0, answer.size() - (20 - from) + 1)).Then(IoStatus::Failed);
        });
    }
    scripts.push_back([](ScriptedTransport& t) { t.Deliver(Partial(19)); });
    Outcome run = Get(scripts, 2);
    ASSERT_TRUE(run.ok) << run.words;
    EXPECT_EQ(run.body, kBody);
    EXPECT_EQ(run.words, "200 OK, after 19 resumes");

    // Attempts that bring nothing end once the count is spent, with the last break's words.
    run = Get({[](ScriptedTransport& t) { t.Deliver(kHead + "012").Then(IoStatus::Failed); },
               [](ScriptedTransport& t) { t.ConnectResult(IoStatus::Failed); },
               [](ScriptedTransport& t) { t.Then(IoStatus::Closed); }},
              2);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.requests.size(), 3u);
    EXPECT_EQ(run.words, "connection closed before the response was whole, after 2 resumes");
}

TEST(ClientResume, AnAnswerThatCannotContinueTheBody)
{
    struct Case {
        const char* name;
        std::string answer;
        bool ok;
        const char* words;
    };
    const Case cases[] = {
        {"a 200: the entity changed, delivered whole from its first byte",
         "HTTP/1.1 200 OK\r\nETag: \"v2\"\r\nContent-Length: 5\r\n\r\nfresh", true,
         "200 OK, after 1 resume"},
        {"416", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n", false,
         "connection broken: receive failed, after 1 resume; not resumed: the server answered "
         "416 Range Not Satisfiable"},
        // The refusal's quote of the reason phrase is shown as the words show a server's text.
        {"416 with escape sequences in its reason",
         "HTTP/1.1 416 \x1b]0;pwned\x07Range\r\nContent-Length: 0\r\n\r\n", false,
         "connection broken: receive failed, after 1 resume; not resumed: the server answered "
         "416 \\x1b]0;pwned\\x07Range"},
        {"another start", Partial(6), false,
         "connection broken: receive failed, after 1 resume; not resumed: a Content-Range that "
         "does not start at the bytes held"},
        {"another length",
         "HTTP/1.1 206 P\r\nContent-Range: bytes 7-20/21\r\nContent-Length: 14\r\n\r\n"
         "789abcdefghij!",
         false,
         "connection broken: receive failed, after 1 resume; not resumed: a Content-Range of "
         "another length"},
        {"no Content-Range", "HTTP/1.1 206 P\r\nContent-Length: 13\r\n\r\n789abcdefghij", false,
         "connection broken: receive failed, after 1 resume; not resumed: a 206 without "
         "Content-Range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run =
            Get({[](ScriptedTransport& t) { t.Deliver(kHead + "0123456").Then(IoStatus::Failed); },
                 [&](ScriptedTransport& t) { t.Deliver(c.answer); }});
        EXPECT_EQ(run.ok, c.ok);
        EXPECT_EQ(run.words, c.words);
        if (c.ok) {
            EXPECT_EQ(run.body, "fresh");
        }
    }
}

TEST(ClientResume, NeverWithoutAValidatorTheSettingOrA200)
{
    struct Case {
        const char* name;
        std::string first;
        std::uint32_t attempts;
    };
    const Case cases[] = {
        {"no validator", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123", 3},
        {"ranges refused",
         "HTTP/1.1 200 OK\r\nETag: \"v\"\r\nAccept-Ranges: none\r\nContent-Length: 20\r\n\r\n0123",
         3},
        {"the setting off", kHead + "0123", 0},
        {"a 404's body", "HTTP/1.1 404 NF\r\nETag: \"v\"\r\nContent-Length: 20\r\n\r\n0123", 3},
        {"cut in the head", "HTTP/1.1 200 OK\r\nETag: \"v\"\r\nContent-Le", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run =
            Get({[&](ScriptedTransport& t) { t.Deliver(c.first).Then(IoStatus::Failed); },
                 [](ScriptedTransport& t) { t.Deliver(Partial(4)); }},
                c.attempts);
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.requests.size(), 1u);
        EXPECT_EQ(run.failure, Failure::ReceiveFailed);
    }
}

// The count of the final response's body is exact in every framing, with the bytes that came with
// the head and those of the last receive, across resumes, and for a body that is not kept.
TEST(ClientBodyCount, ExactlyTheBodyBytesThatCameAndTheAnnouncedLength)
{
    using Script = std::function<void(ScriptedTransport&)>;
    const std::string chunkedHead =
        "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string closeHead = "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\n\r\n";
    const auto cut = [](std::string bytes, IoStatus how = IoStatus::Failed) -> Script {
        return [=](ScriptedTransport& t) { t.Deliver(bytes).Then(how); };
    };
    const Script refused = [](ScriptedTransport& t) { t.ConnectResult(IoStatus::Failed); };
    // A 206 for the rest from `from`, cut after `bytes` of its body.
    const auto partialCut = [](std::size_t from, std::size_t bytes) {
        const std::string answer = Partial(from);
        return answer.substr(0, answer.size() - (20 - from) + bytes);
    };
    struct Case {
        const char* name;
        std::vector<Script> scripts;
        std::uint32_t attempts;
        bool ok;
        std::uint64_t received;
        std::int64_t length;
    };
    const Case cases[] = {
        {"a whole Content-Length body", {cut(kHead + kBody)}, 0, true, 20, 20},
        {"a Content-Length body cut in the receive of its head", {cut(kHead + "0123456")}, 0,
         false, 7, 20},
        {"a Content-Length body cut after receives of its own",
         {[](ScriptedTransport& t) {
             t.Deliver(kHead).Deliver("0123").Deliver("456").Then(IoStatus::Failed);
         }},
         0, false, 7, 20},
        {"a Content-Length body closed early", {cut(kHead + "0123456", IoStatus::Closed)}, 0,
         false, 7, 20},
        {"a chunked body cut: its data, not its framing",
         {cut(chunkedHead + "7\r\n0123456\r\n4\r\n78")}, 0, false, 9, -1},
        {"a whole chunked body", {cut(chunkedHead + "7\r\n0123456\r\n0\r\n\r\n")}, 0, true, 7,
         -1},
        {"a body until the close, reset", {cut(closeHead + "0123456")}, 0, false, 7, -1},
        {"a body ended by the close", {cut(closeHead + "0123456", IoStatus::Closed)}, 0, true, 7,
         -1},
        {"resumed, cut again, then no connection",
         {cut(kHead + "0123456"), cut(partialCut(7, 5)), refused}, 1, false, 12, 20},
        {"resumed and whole", {cut(kHead + "0123456"), cut(Partial(7))}, 1, true, 20, 20},
        {"a chunked body resumed: the Content-Range tells the length",
         {cut(chunkedHead + "7\r\n0123456\r\n"), cut(partialCut(7, 3)), refused}, 1, false, 10,
         20},
        {"a resume refused keeps the body held",
         {cut(kHead + "0123456"),
          cut("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n")},
         1, false, 7, 20},
        {"a resume answered by a 200 counts its body alone",
         {cut(kHead + "0123456"),
          cut("HTTP/1.1 200 OK\r\nETag: \"v2\"\r\nContent-Length: 5\r\n\r\nfr"), refused},
         1, false, 2, 5},
        {"a resume answered by a chunked 200 has no length",
         {cut(kHead + "0123456"),
          cut("HTTP/1.1 200 OK\r\nETag: \"v2\"\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nfre"),
          refused},
         1, false, 3, -1},
        {"a 404's body, read and dropped",
         {cut("HTTP/1.1 404 NF\r\nContent-Length: 10\r\n\r\n0123")}, 0, false, 4, 10},
        {"a redirect's body is not the final one's",
         {[](ScriptedTransport& t) {
             t.Deliver("HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 3\r\n\r\nabc")
                 .Deliver(kHead + "01")
                 .Then(IoStatus::Failed);
         }},
         0, false, 2, 20},
        {"a 204 has no body", {cut("HTTP/1.1 204 No Content\r\n\r\n")}, 0, true, 0, 0},
        {"cut in the head", {cut("HTTP/1.1 200 OK\r\nContent-Le")}, 0, false, 0, -1},
        {"no connection", {refused}, 0, false, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = Get(c.scripts, c.attempts);
        EXPECT_EQ(run.ok, c.ok) << run.words;
        EXPECT_EQ(run.count.received, c.received);
        EXPECT_EQ(run.count.length, c.length);
    }
}

}  // namespace
}  // namespace bgfetch::http

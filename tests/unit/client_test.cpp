// The client's receive loop over a scripted transport: every progress point, every framing, the
// status decision and redirects, byte for byte.
#include "http/client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "scripted_transport.h"

namespace bgfetch::http {
namespace {

using platform::Transport;
using test::IoStatus;
using test::ReconnectingTransport;
using test::ScriptedTransport;
using test::TransportLog;

// One progress call as the client made it.
struct ProgressCall {
    // The three fields are what a test can pin down about one receive: its size, the total before
    // it, and whether the current response's headers were parsed by then.
    std::uint32_t received;  // what the receive being reported delivered
    std::uint32_t count;     // the count received so far that the call was told
    bool hasHeaders;         // whether "Content-Length" could be looked up
    // Lets a test compare whole vectors of calls at once, so a missing, extra or reordered call
    // fails just as a wrong number does.
    bool operator==(const ProgressCall& o) const
    {
        return received == o.received && count == o.count && hasHeaders == o.hasHeaders;
    }
};

// GoogleTest finds this operator by argument-dependent look-up and uses it when a comparison
// fails. A call prints as {10, 0}, or as {2, 41, headers} once the header look-up succeeds.
std::ostream& operator<<(std::ostream& out, const ProgressCall& c)
{
    return out << "{" << c.received << ", " << c.count << (c.hasHeaders ? ", headers}" : "}");
}

// What is left of a request after its client is gone: PerformOver copies everything out before the
// client is destroyed, and the shared log outlives the transport that wrote to it.
struct Outcome {
    bool ok = false;
    Failure failure = Failure::None;
    // PerformOver overwrites this with the client's StatusCode(), so a test that sees -1 there is
    // seeing the client's own value and not this default.
    std::int32_t status = -1;
    // Filled only when the request succeeded. On a failure it stays empty, whatever part of a body
    // had arrived.
    std::string body;
    std::vector<ProgressCall> calls;
    std::vector<std::int32_t> announced;  // the announced length each call was told
    std::size_t held = 0;                 // HeldBytes() at the end: the most, as it never shrinks
    std::shared_ptr<TransportLog> log;
};

// The context behind RecordProgress. Both pointers lead to locals of PerformOver, so it is valid
// only while that function runs its request.
struct Recorder {
    HttpClient* client = nullptr;
    Outcome* outcome = nullptr;
    std::size_t stopAtCall = 0;  // 0: never
};

// The progress callback of LibrarySettings. It notes each call in the Outcome and doubles as the
// stop switch: returning false tells the client to end the request.
bool RecordProgress(std::int32_t announced, std::uint32_t count, std::uint32_t received,
                    void* context)
{
    auto* recorder = static_cast<Recorder*>(context);
    std::string value;
    std::vector<ProgressCall>& calls = recorder->outcome->calls;
    // Looking the header up from inside the callback shows whether the current response's head was
    // parsed before this call. Only the yes or no is kept; the value itself is dropped.
    calls.push_back({received, count, recorder->client->FindHeader("content-length", &value)});
    recorder->outcome->announced.push_back(announced);
    // The numbers a call is told are the client's own at that moment.
    EXPECT_EQ(count, recorder->client->ReceivedCount());
    EXPECT_EQ(announced, recorder->client->AnnouncedLength());
    // The call just recorded is already in the vector. With stopAtCall 2 the first call gives 1 <
    // 2 and goes on, the second gives 2 < 2 and stops; 0 lets every call go on.
    return recorder->stopAtCall == 0 || calls.size() < recorder->stopAtCall;
}

// The base settings of most tests here. They leave keptBodyStatus at its default; KeepingOnly200
// narrows it.
TransferSettings LibrarySettings()
{
    TransferSettings settings;
    settings.flags = kFollowRedirect | kCheckStatus | kSendBodyInBlocks;
    // RecordProgress casts and dereferences its context, which PerformOver sets. A test that
    // drives an HttpClient itself must therefore clear this pointer or supply a Recorder of its
    // own.
    settings.progress = RecordProgress;
    return settings;
}

// The request over `transport`, which writes to `log`.
Outcome PerformOver(std::unique_ptr<ReconnectingTransport> transport,
                    std::shared_ptr<TransportLog> log, const char* url, TransferSettings settings,
                    std::size_t stopAtCall, const Limits& limits)
{
    Outcome outcome;
    outcome.log = std::move(log);
    // Declared after the outcome, so the client and its transport are destroyed first, when
    // everything wanted from them has been copied.
    HttpClient client(std::move(transport), limits);
    Recorder recorder{&client, &outcome, stopAtCall};
    // The settings came by value, so pointing them at this local recorder leaves the caller's copy
    // untouched.
    settings.progressContext = &recorder;
    outcome.ok = client.PerformRequest(url, settings);
    outcome.failure = client.LastFailure();
    outcome.status = client.StatusCode();
    // Read on failure as well as success: the tests of bodies that are not kept compare this
    // number for rejected responses too.
    outcome.held = client.HeldBytes();
    if (outcome.ok) {
        // The size is passed explicitly because a body may contain zero bytes. The copy has to be
        // made here, while the client that owns the buffer still lives.
        outcome.body.assign(client.ResponseBody(), client.ResponseBodySize());
        // Reads one place past the body on purpose: the client promises a zero byte there that is
        // not part of the size, also when the body is empty.
        EXPECT_EQ(client.ResponseBody()[client.ResponseBodySize()], '\0');
    }
    return outcome;
}

// The usual way in: the script queues what the transport will answer, then one request runs to its
// end. The defaults suit a plain request, so a test names only what differs.
Outcome Perform(const std::function<void(ScriptedTransport&)>& script,
                const char* url = "http://host/path", TransferSettings settings = LibrarySettings(),
                std::size_t stopAtCall = 0, const Limits& limits = Limits{})
{
    auto transport = std::make_unique<ScriptedTransport>();
    script(*transport);
    // The log has to be fetched before the transport is moved into the client, since the pointer
    // here is null afterwards.
    std::shared_ptr<TransportLog> log = transport->log();
    return PerformOver(std::move(transport), std::move(log), url, settings, stopAtCall, limits);
}

// The library's settings: only a 200 body is kept.
TransferSettings KeepingOnly200()
{
    TransferSettings settings = LibrarySettings();
    settings.keptBodyStatus = 200;
    return settings;
}

// A transport whose every connection plays a script of its own, so that what one connection
// left unread never shows on the next.
class PerConnectionTransport final : public ReconnectingTransport {
public:
    using Script = std::function<void(ScriptedTransport&)>;
    // The vector behind receivedOn belongs to the test and must outlive the transport, which
    // writes to it on every Open and on every Receive over a connection.
    PerConnectionTransport(std::vector<Script> scripts, std::shared_ptr<TransportLog> log,
                           std::vector<std::size_t>* receivedOn)
        : scripts_(std::move(scripts)), log_(std::move(log)), receivedOn_(receivedOn)
    {
    }
    Fault Open(const Endpoint& peer, std::uint32_t timeoutMs) override
    {
        // Replacing the old transport discards whatever its script had left, while the shared log
        // goes on collecting the connects and sends of all connections in one place.
        current_ = std::make_unique<ScriptedTransport>(log_);
        // The number of entries so far is the number of connections opened before this one, hence
        // the index of its script. The entry must be added afterwards, or the first connection
        // would play the second script. A connection beyond the last script gets an empty one.
        if (receivedOn_->size() < scripts_.size()) scripts_[receivedOn_->size()](*current_);
        // Added before the connection is used, so that Receive always has a last entry to add to.
        receivedOn_->push_back(0);
        return current_->Open(peer, timeoutMs);
    }
    Fault Send(const char* data, std::size_t size, std::uint32_t timeoutMs) override
    {
        // Until the first Open there is no transport to send on, and the client is told the send
        // failed.
        return current_ ? current_->Send(data, size, timeoutMs) : Fault(Failure::SendFailed);
    }
    Fault Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                  std::size_t* received) override
    {
        *received = 0;
        if (!current_) return Failure::ReceiveFailed;
        Fault fault = current_->Receive(buffer, capacity, timeoutMs, received);
        // Added whatever the fault says, so bytes that arrived together with an error would still
        // be counted.
        receivedOn_->back() += *received;
        return fault;
    }
    void Close() override
    {
        if (current_) current_->Close();
    }
    // False before the first Open as well as after the current connection was closed.
    bool IsOpen() const override { return current_ && current_->IsOpen(); }
    void Wake() override
    {
        // A wake that comes before the first connection is dropped; it is not remembered for the
        // next one.
        if (current_) current_->Wake();
    }

private:
    // One script for each connection, in the order in which they are opened.
    std::vector<Script> scripts_;
    std::shared_ptr<TransportLog> log_;
    std::vector<std::size_t>* receivedOn_;  // bytes received on each connection, in turn
    // Null until the first Open.
    std::unique_ptr<ScriptedTransport> current_;
};

// A server that sends a head, then `pattern` over and over, without end.
class EndlessTransport final : public ReconnectingTransport {
public:
    // The pattern must not be empty, since Receive takes a remainder by its length.
    EndlessTransport(std::string head, std::string pattern)
        : head_(std::move(head)), pattern_(std::move(pattern))
    {
    }
    Fault Open(const Endpoint&, std::uint32_t) override
    {
        open_ = true;
        return Failure::None;
    }
    // Accepts any request and records nothing, so the log handed to PerformOver beside this
    // transport stays empty.
    Fault Send(const char*, std::size_t, std::uint32_t) override { return Failure::None; }
    // Fills the whole buffer each time and reports neither an end nor a fault, so a request over
    // it can end only by a decision of the client.
    Fault Receive(char* buffer, std::size_t capacity, std::uint32_t, std::size_t* received) override
    {
        // The counter covers head and pattern together. With a head of 26 bytes and a pattern of
        // 16, byte 26 is pattern[0], and byte 42 is pattern[0] again, since (42 - 26) % 16 is 0. A
        // receive may thus begin anywhere within the pattern.
        for (std::size_t i = 0; i < capacity; ++i, ++sent_) {
            buffer[i] = sent_ < head_.size() ? head_[sent_]
                                             : pattern_[(sent_ - head_.size()) % pattern_.size()];
        }
        *received = capacity;
        return Failure::None;
    }
    void Close() override { open_ = false; }
    bool IsOpen() const override { return open_; }
    // Nothing waits in Receive, so there is nothing to wake.
    void Wake() override {}

private:
    std::string head_;
    std::string pattern_;
    // Open does not reset this: the head goes out once in the life of the object, not once for
    // each connection.
    std::size_t sent_ = 0;
    bool open_ = false;
};

// The response delivered in one piece, or cut into pieces of `piece` bytes.
std::function<void(ScriptedTransport&)> Serve(const std::string& response, std::size_t piece = 0,
                                              IoStatus end = IoStatus::Closed)
{
    // Captures copies, because the returned function is kept in case tables and runs long after
    // the strings passed in have gone.
    return [=](ScriptedTransport& t) {
        if (piece == 0) {
            t.Deliver(response);
        } else {
            // The last piece is simply shorter, as substr stops at the end: 41 bytes in pieces of
            // 10 make four of 10 and one of 1.
            for (std::size_t i = 0; i < response.size(); i += piece) {
                t.Deliver(response.substr(i, piece));
            }
        }
        // The end comes after the data. The default, an orderly close, is what completes a body
        // that has no framing of its own; a framed body is whole before the client gets this far.
        t.Then(end);
    };
}

// Writes a chunk size the way the wire wants it, in hex without a prefix or leading zeros.
std::string ToHex(std::size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    // The test stands at the end so that 0 still gives one digit, "0".
    do {
        // Digits come out lowest first, so each goes in front of the others: 4096 grows as "0",
        // "00", "000", "1000".
        hex.insert(hex.begin(), kDigits[n % 16]);
        n /= 16;
    } while (n != 0);
    return hex;
}

// Adds the version in front and the blank line behind. The first argument is therefore the status
// and the header lines joined by CRLF, without one at its end; headers and body are not checked
// against each other, which lets a test announce more than it sends.
std::string Response(const std::string& statusAndHeaders, const std::string& body = "")
{
    return "HTTP/1.1 " + statusAndHeaders + "\r\n\r\n" + body;
}

TEST(ClientProgress, HeaderBlockInSeveralReceivesThenContentLengthBody)
{
    // Cuts the response inside the status line, between two header lines and inside the body, so
    // that one receive both ends the header block and brings the start of the body.
    Outcome out = Perform([](ScriptedTransport& t) {
        t.Deliver("HTTP/1.1 2")                         // 10
            .Deliver("00 OK\r\nContent-Length: 5\r\n")  // 27
            .Deliver("\r\nhel")                         // 5: the block ends, 3 body bytes
            .Deliver("lo");
    });
    ASSERT_TRUE(out.ok) << FailureName(out.failure);
    EXPECT_EQ(out.body, "hello");
    // Each call reports its receive before the bytes are counted.
    std::vector<ProgressCall> expected = {
        {10, 0, false}, {26, 10, false}, {5, 36, false}, {2, 41, true}};
    // The second field is the sum of the receives before: 10, then 10 + 26 = 36, then 36 + 5 = 41.
    // The third receive completes the headers, but its call comes before they are parsed, so only
    // the fourth can look one up.
    EXPECT_EQ(out.calls, expected);
    // Header receives ask for 2048; the body asks only for what is still missing.
    EXPECT_EQ(out.log->receiveCapacities, (std::vector<std::size_t>{2048, 2048, 2048, 2}));
    EXPECT_EQ(out.log->closes, 0) << "a whole framed response keeps the connection";
}

TEST(ClientProgress, ContentLengthBodyComesInReceiveBlocks)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n";
    const std::string body(10000, 'x');
    Outcome out = Perform(Serve(head + body));
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.body, body);
    // The head is 42 bytes, so 10042 bytes come in all: 2048 with the header receive, 4096 in one
    // full block, and 3898 left for the last.
    const std::size_t last = head.size() + body.size() - 2048 - 4096;
    std::vector<std::size_t> capacities = {2048, 4096, last};
    // The last capacity is the exact remainder and not another 4096, so the client can't read into
    // whatever follows this response on the connection.
    EXPECT_EQ(out.log->receiveCapacities, capacities);
    std::vector<ProgressCall> expected = {
        {2048, 0, false}, {4096, 2048, true}, {std::uint32_t(last), 6144, true}};
    EXPECT_EQ(out.calls, expected);
}

TEST(ClientProgress, BodyAlreadyInTheHeaderReceivesNeedsNoFurtherReceive)
{
    Outcome out = Perform(Serve(Response("200 OK\r\nContent-Length: 3", "abc")));
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.body, "abc");
    // The 41 bytes fit into the first header receive. A second receive here would mean that the
    // client waited on the connection for a body it already had.
    EXPECT_EQ(out.calls.size(), 1u);
    EXPECT_EQ(out.log->receiveCapacities.size(), 1u);
}

TEST(ClientProgress, BodyReceivesTakeTheirSizeFromReceiveBlockSize)
{
    // The header block is received 2048 bytes at a time whatever the setting; 0 stands for 2048.
    struct Case {
        std::uint32_t receiveBlockSize;
        std::vector<std::size_t> capacities;
    };
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n";
    // The head arrives alone, so all 5000 body bytes come by body receives, and the capacities
    // after the first 2048 add up to 5000 in each row: 2048 + 2048 + 904, five times 1000, 4096 +
    // 904.
    const Case cases[] = {
        {0, {2048, 2048, 2048, 904}},
        {1000, {2048, 1000, 1000, 1000, 1000, 1000}},
        {4096, {2048, 4096, 904}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.receiveBlockSize);
        TransferSettings settings = LibrarySettings();
        settings.receiveBlockSize = c.receiveBlockSize;
        Outcome out =
            Perform([&](ScriptedTransport& t) { t.Deliver(head).Deliver(std::string(5000, 'y')); },
                    "http://host/", settings);
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.log->receiveCapacities, c.capacities);
    }
}

TEST(ClientProgress, AReceiveThatFindsTheConnectionClosedIsReportedThenFails)
{
    const std::string inHead = "HTTP/1.1 200 OK\r\n";
    const std::string inBody = Response("200 OK\r\nContent-Length: 9", "abc");
    // One response breaks off inside its header block, the other inside a body of which 3 of 9
    // bytes came. Both must end with the same failure.
    for (const std::string& sent : {inHead, inBody}) {
        SCOPED_TRACE(sent);
        Outcome out =
            Perform([&](ScriptedTransport& t) { t.Deliver(sent).Then(IoStatus::Closed); });
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.failure, Failure::ConnectionClosed);
        const std::uint32_t size = std::uint32_t(sent.size());
        const bool parsed = sent.find("Content-Length") != std::string::npos;
        // The close is a call of its own with 0 bytes received, and its count is everything before
        // it: 17 for the broken head, 41 for the broken body. The header look-up succeeds only in
        // the second case, where the block had been completed.
        EXPECT_EQ(out.calls, (std::vector<ProgressCall>{{size, 0, false}, {0, size, parsed}}));
    }
}

TEST(ClientProgress, TheAnnouncedLengthIsThatOfTheCurrentResponse)
{
    // The second Content-Length has letters behind its number and is still taken as 3. The body is
    // whole after "abc".
    Outcome out = Perform([](ScriptedTransport& t) {
        t.Deliver("HTTP/1.1 302 F\r\nLocation: /b\r\nContent-Length: 2\r\n\r\n")
            .Deliver("n")
            .Deliver("o")
            .Deliver("HTTP/1.1 200 OK\r\nContent-Length: 3abc\r\n\r\n")
            .Deliver("abc");
    });
    ASSERT_TRUE(out.ok) << FailureName(out.failure);
    EXPECT_EQ(out.body, "abc");
    // The length is 0 while a header block is being received: first before the redirect is parsed,
    // then 2 for its two body receives. It returns to 0 for the next response's head, so the 2 of
    // the redirect doesn't linger, and becomes 3 for the last body.
    EXPECT_EQ(out.announced, (std::vector<std::int32_t>{0, 2, 2, 0, 3}));
}

TEST(ClientProgress, UntilCloseBodyEndsOnlyWithAnOrderlyClose)
{
    // The close is reported, then the end once more; a reset or a silence is reported once and
    // fails the request, since the body may have been cut anywhere.
    struct Case {
        IoStatus end;
        Failure failure;
    };
    for (const Case& c :
         {Case{IoStatus::Closed, Failure::None}, Case{IoStatus::Failed, Failure::ReceiveFailed},
          Case{IoStatus::TimedOut, Failure::TimedOut}}) {
        SCOPED_TRACE(static_cast<int>(c.end));
        const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
        // There is no length and no chunking, so the end of the connection is the only thing that
        // can end this body.
        Outcome out =
            Perform([&](ScriptedTransport& t) { t.Deliver(head).Deliver("abc").Then(c.end); });
        EXPECT_EQ(out.ok, c.failure == Failure::None);
        EXPECT_EQ(out.failure, c.failure) << FailureName(out.failure);
        // A cut body is not handed out even though "abc" arrived; the Outcome's body is filled on
        // success alone.
        EXPECT_EQ(out.body, out.ok ? "abc" : "");
        const std::uint32_t size = std::uint32_t(head.size());
        // With a head of 19 bytes the calls are {19, 0}, {3, 19} and {0, 22}, with one more {0,
        // 22} after an orderly close. The header look-up fails throughout because this response
        // has no Content-Length.
        std::vector<ProgressCall> expected = {{size, 0, false}, {3, size, false}};
        expected.push_back({0, size + 3, false});
        if (c.end == IoStatus::Closed) {
            expected.push_back({0, size + 3, false});
        }
        EXPECT_EQ(out.calls, expected);
        EXPECT_GE(out.log->closes, 1) << "a body ended by the connection leaves nothing to reuse";
    }
}

TEST(ClientProgress, ChunkedBodyMakesNoCallsWhileItArrives)
{
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The receives cut the first chunk within its data and separate size lines from one another,
    // and the data holds a zero byte, so its string needs an explicit length of 4.
    Outcome out = Perform([&](ScriptedTransport& t) {
        t.Deliver(head)
            .Deliver("3\r\na")
            .Deliver(std::string("\0c\r\n", 4))
            .Deliver("A\r\n0123456789\r\n")
            .Deliver("0\r\n\r\n");
    });
    ASSERT_TRUE(out.ok) << FailureName(out.failure);
    // The chunks hold 3 and, from the hex size A, 10 bytes, which makes 13. The explicit length
    // keeps the zero byte from ending the expected string early.
    EXPECT_EQ(out.body, std::string("a\0c0123456789", 13));
    // The 47 bytes of the head are the one receive reported, so a callback can't stop a chunked
    // transfer while its body arrives.
    EXPECT_EQ(out.calls, (std::vector<ProgressCall>{{std::uint32_t(head.size()), 0, false}}));
    EXPECT_EQ(out.log->closes, 0);
}

TEST(ClientProgress, RedirectStartsTheCountAgainOverTheSameConnection)
{
    const std::string first =
        Response("302 Found\r\nLocation: /next?q=1\r\nContent-Length: 2", "no");
    const std::string second = Response("200 OK\r\nContent-Length: 2", "ok");
    // The redirect's body comes with its head, so nothing is left on the connection and the next
    // request can go out on it.
    Outcome out = Perform([&](ScriptedTransport& t) { t.Deliver(first).Deliver(second); },
                          "http://Host:8080/dir/start");
    ASSERT_TRUE(out.ok) << FailureName(out.failure);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "ok");
    // Both calls start from a count of 0: the count belongs to one response and is not carried
    // over from the redirect.
    std::vector<ProgressCall> expected = {{std::uint32_t(first.size()), 0, false},
                                          {std::uint32_t(second.size()), 0, false}};
    EXPECT_EQ(out.calls, expected);
    EXPECT_EQ(out.log->connects.size(), 1u);
    // The relative Location keeps the host and port of the first URL. The Host header repeats the
    // host in the letter case of the URL.
    EXPECT_EQ(out.log->Sent(),
              "GET /dir/start HTTP/1.1\r\nHost: Host:8080\r\nUser-Agent: bgfetch/1.0\r\n\r\n"
              "GET /next?q=1 HTTP/1.1\r\nHost: Host:8080\r\nUser-Agent: bgfetch/1.0\r\n\r\n");
}

TEST(ClientRequest, SendsExactlyTheRequestLineHostAndUserAgent)
{
    Outcome out = Perform(Serve(Response("200 OK\r\nContent-Length: 0")),
                          "http://example.test/a%20b/c d?x=1 2&y=\"#frag");
    ASSERT_TRUE(out.ok);
    ASSERT_EQ(out.log->connects.size(), 1u);
    EXPECT_EQ(out.log->connects[0], (std::pair<std::string, std::uint16_t>{"example.test", 80}));
    // Shows what is done to the target: a raw space becomes %20 in the path and in the query, a
    // %20 already there is not coded again, the quote goes out as it is, and the fragment is left
    // off. Port 80 is the default and does not appear in Host.
    EXPECT_EQ(out.log->Sent(),
              "GET /a%20b/c%20d?x=1%202&y=\" HTTP/1.1\r\nHost: example.test\r\n"
              "User-Agent: bgfetch/1.0\r\n\r\n");
}

TEST(ClientRequest, FailuresBeforeTheResponseMakeNoProgressCall)
{
    struct Case {
        const char* name;
        const char* url;
        std::function<void(ScriptedTransport&)> script;
        Failure failure;
        std::size_t connects;
    };
    // In the rows with 0 connects the URL itself is refused, so their scripts are empty. A connect
    // that fails still counts as 1, because the log notes the attempt.
    const Case cases[] = {
        {"empty url", "", [](ScriptedTransport&) {}, Failure::BadUrl, 0},
        {"not http", "ftp://host/", [](ScriptedTransport&) {}, Failure::BadUrl, 0},
        {"no host", "http:///path", [](ScriptedTransport&) {}, Failure::NoHost, 0},
        {"port beyond 65535", "http://host:107251/", [](ScriptedTransport&) {}, Failure::BadPort,
         0},
        {"port not all digits", "http://host:8o80/", [](ScriptedTransport&) {}, Failure::BadPort,
         0},
        {"not resolved", "http://host/",
         [](ScriptedTransport& t) { t.ConnectResult(IoStatus::NotResolved); }, Failure::NotResolved,
         1},
        {"refused", "http://host/", [](ScriptedTransport& t) { t.ConnectResult(IoStatus::Failed); },
         Failure::ConnectFailed, 1},
        {"connect timed out", "http://host/",
         [](ScriptedTransport& t) { t.ConnectResult(IoStatus::TimedOut); }, Failure::TimedOut, 1},
        {"send failed", "http://host/",
         [](ScriptedTransport& t) { t.SendResult(IoStatus::Failed); }, Failure::SendFailed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = Perform(c.script, c.url);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.failure, c.failure) << FailureName(out.failure);
        EXPECT_TRUE(out.calls.empty());
        EXPECT_EQ(out.log->connects.size(), c.connects);
        // No status line was ever parsed, and the client says so with -1 rather than with 0 or the
        // failure.
        EXPECT_EQ(out.status, -1);
    }
}

// The framing, broken-off and malformed responses are the catalogue's (tests/catalogue), which
// catalogue_test.cpp runs through the client whole, byte by byte and split at every offset.

TEST(ClientFraming, HeaderBlockIsBounded)
{
    // Each filler line is 22 bytes, so 60000 of them offer 1320000 bytes of header block without
    // the blank line that would end it.
    Outcome out = Perform([](ScriptedTransport& t) {
        t.Deliver("HTTP/1.1 200 OK\r\n");
        for (int i = 0; i < 60000; ++i) {
            t.Deliver("X-Filler: 0123456789\r\n");
        }
    });
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.failure, Failure::HeaderBlockTooLarge);
    // A call is told the count before its own receive, so even the last one made before the
    // failure must be within the bound.
    EXPECT_LE(out.calls.back().count, kMaxHeaderBlock);
}

// Each interim response starts the wait for the final one afresh: only a few are passed over.
TEST(ClientFraming, InterimResponsesAreBounded)
{
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n";
    const std::string final = Response("200 OK\r\nContent-Length: 2", "ok");
    // The bound itself must pass and one more must fail, both when the interim responses share a
    // receive and when each comes alone, as the two reach the parser differently.
    for (int count : {kMaxInterimResponses, kMaxInterimResponses + 1}) {
        for (bool apart : {false, true}) {
            SCOPED_TRACE(std::to_string(count) + (apart ? ", each in a receive" : ", together"));
            Outcome out = Perform([&](ScriptedTransport& t) {
                std::string all;
                for (int i = 0; i < count; ++i) {
                    // Alternates a bare interim response with one that has a header line, so both
                    // kinds count towards the same bound.
                    const std::string& one = i % 2 == 0 ? interim : hints;
                    if (apart) t.Deliver(one);
                    // When the responses are delivered apart, nothing is collected here and the
                    // last delivery holds just the final response.
                    all += apart ? "" : one;
                }
                t.Deliver(all + final);
            });
            EXPECT_EQ(out.ok, count <= kMaxInterimResponses);
            if (out.ok) {
                EXPECT_EQ(out.body, "ok");
            } else {
                EXPECT_EQ(out.failure, Failure::TooManyInterimResponses)
                    << FailureName(out.failure);
                EXPECT_GE(out.log->closes, 1);
            }
        }
    }
    // The bound is a limit like the others: none at all may be taken.
    Limits none;
    none.maxInterimResponses = 0;
    // A single interim response is already one too many when the limit is 0, so 0 means none and
    // not unlimited.
    Outcome out = Perform(Serve(interim + final), "http://host/", LibrarySettings(), 0, none);
    EXPECT_EQ(out.failure, Failure::TooManyInterimResponses);
    // It bounds each response, not the request: every redirect's answer may have its own.
    std::string interims;
    for (int i = 0; i < kMaxInterimResponses; ++i) interims += interim;
    // The request as a whole passes over twice the bound, half before the redirect and half before
    // the final answer, and must still succeed.
    out = Perform([&](ScriptedTransport& t) {
        t.Deliver(interims + Response("302 F\r\nLocation: /b\r\nContent-Length: 0"))
            .Deliver(interims + final);
    });
    EXPECT_TRUE(out.ok) << FailureName(out.failure);
}

TEST(ClientStatus, Table)
{
    struct Case {
        int status;
        bool ok;
    };
    // The rule goes by single statuses and not by classes: 206 is accepted and 207 is not, 305 is
    // accepted and 306 is not. 101 is judged as a final answer, unlike the 100 and 103 that the
    // client passes over.
    const Case cases[] = {{200, true},  {201, true},  {204, true},  {206, true}, {304, true},
                          {305, true},  {207, false}, {300, false}, {301, true}, {302, true},
                          {303, true},  {306, false}, {307, true},  {308, true}, {401, false},
                          {404, false}, {407, false}, {500, false}, {101, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Redirects here carry no Location: the request succeeds with their status.
        Outcome out =
            Perform(Serve(Response(std::to_string(c.status) + " X\r\nContent-Length: 0")));
        EXPECT_EQ(out.ok, c.ok) << FailureName(out.failure);
        // The status is kept for a rejected response too, so a caller can tell a 404 from a 500
        // although both fail alike.
        EXPECT_EQ(out.status, c.status);
        if (!c.ok) {
            EXPECT_EQ(out.failure, Failure::StatusRejected);
        }
    }
}

// The one status rule that the client ends and follows by and the worker delivers by, under the
// library's settings and others.
TEST(ClientStatus, TheRuleAcceptsRejectsFollowsAndDelivers)
{
    TransferSettings library = LibrarySettings();
    library.keptBodyStatus = 200;
    TransferSettings noFollow = library;
    // Clears the one bit and leaves the status check on. A 302 with a Location is then neither
    // followed nor accepted, but rejected.
    noFollow.flags &= ~std::uint32_t{kFollowRedirect};
    TransferSettings noCheck = library;
    noCheck.flags = 0;
    TransferSettings keepAll = library;
    // 0 stands for keeping the body of any status, not for keeping none.
    keepAll.keptBodyStatus = 0;
    struct Case {
        const TransferSettings* settings;
        int status;
        bool located;
        Verdict verdict;
        bool keepsBody;
    };
    // The verdict and the keeping of the body are decided apart: under keepAll a 404 is rejected
    // and its body is kept all the same, and under noCheck a 404 is accepted and its body dropped.
    const Case cases[] = {
        {&library, 200, false, Verdict::Accept, true},
        {&library, 200, true, Verdict::Accept, true},  // a Location beside a 200 is not followed
        {&library, 204, false, Verdict::Accept, false},
        {&library, 206, false, Verdict::Accept, false},
        {&library, 304, false, Verdict::Accept, false},
        {&library, 305, true, Verdict::Accept, false},
        {&library, 302, true, Verdict::Follow, false},
        {&library, 308, true, Verdict::Follow, false},
        {&library, 301, false, Verdict::Accept, false},  // leads nowhere: the answer itself
        {&library, 300, true, Verdict::Reject, false},
        {&library, 306, true, Verdict::Reject, false},
        {&library, 404, false, Verdict::Reject, false},
        {&library, 101, false, Verdict::Reject, false},
        {&noFollow, 302, true, Verdict::Reject, false},
        {&noFollow, 200, false, Verdict::Accept, true},
        {&noCheck, 404, false, Verdict::Accept, false},
        {&noCheck, 302, true, Verdict::Accept, false},
        {&keepAll, 404, false, Verdict::Reject, true},
        {&keepAll, 204, false, Verdict::Accept, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.status << (c.located ? " with" : " without") << " Location, flags "
                     << c.settings->flags << ", kept " << c.settings->keptBodyStatus);
        // Asks the rule directly, without a client or a transport, so a row that fails points at
        // the rule and not at the receive loop.
        const StatusJudgement judged = JudgeStatus(*c.settings, c.status, c.located);
        EXPECT_EQ(judged.verdict, c.verdict);
        EXPECT_EQ(judged.keepsBody, c.keepsBody);
    }
    // Under the library's settings a body is handed on for a status of 200 and no other.
    for (int status = 100; status < 600; ++status) {
        for (bool located : {false, true}) {
            EXPECT_EQ(JudgeStatus(library, status, located).Delivers(), status == 200) << status;
        }
    }
}

TEST(ClientStatus, WithoutStatusCheckAnyWholeResponseSucceeds)
{
    TransferSettings settings = LibrarySettings();
    // With no flags at all the client neither checks the status nor follows redirects. The body is
    // kept since keptBodyStatus has its default here.
    settings.flags = 0;
    Outcome out = Perform(Serve(Response("404 Not Found\r\nContent-Length: 4", "gone")),
                          "http://host/", settings);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.status, 404);
    EXPECT_EQ(out.body, "gone");
}

TEST(ClientRedirect, ReusesTheConnectionOnlyWhenTheResponseLeftItClean)
{
    struct Case {
        const char* name;
        std::string redirect;
        std::size_t connects;
        const char* secondHost;
    };
    // A connection is kept if the response was whole, nothing came after it and the server means
    // to keep it open. The "y" behind a body of 1 byte would otherwise be read as the start of the
    // next response. HTTP/1.0 closes unless it says keep-alive; and the new URL must name the same
    // host, in any letter case, and the same port.
    const Case cases[] = {
        {"framed, whole", Response("301 M\r\nLocation: /b\r\nContent-Length: 0"), 1, "host"},
        {"chunked, whole",
         Response("302 F\r\nLocation: /b\r\nTransfer-Encoding: chunked", "0\r\n\r\n"), 1, "host"},
        {"connection close",
         Response("302 F\r\nLocation: /b\r\nConnection: Close\r\nContent-Length: 0"), 2, "host"},
        {"bytes past the body", Response("302 F\r\nLocation: /b\r\nContent-Length: 1", "xy"), 2,
         "host"},
        {"HTTP/1.0", "HTTP/1.0 302 F\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n", 2, "host"},
        {"HTTP/1.0 keep-alive",
         "HTTP/1.0 302 F\r\nLocation: /b\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", 1,
         "host"},
        {"other host", Response("303 S\r\nLocation: http://other/b\r\nContent-Length: 0"), 2,
         "other"},
        {"other port", Response("303 S\r\nLocation: http://host:81/b\r\nContent-Length: 0"), 2,
         "host"},
        {"same host in other case",
         Response("303 S\r\nLocation: http://HOST/b\r\nContent-Length: 0"), 1, "host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = Perform([&](ScriptedTransport& t) {
            // One script serves both connections in turn: after a reconnect the transport goes on
            // with the next delivery, so the number of connects is what tells the cases apart.
            t.Deliver(c.redirect).Deliver(Response("200 OK\r\nContent-Length: 2", "ok"));
        });
        ASSERT_TRUE(out.ok) << FailureName(out.failure);
        EXPECT_EQ(out.body, "ok");
        ASSERT_EQ(out.log->connects.size(), c.connects);
        EXPECT_EQ(out.log->connects.back().first, c.secondHost);
    }
}

// Each redirect status is followed the same way: a GET of the resolved Location, no body.
TEST(ClientRedirect, EveryRedirectStatusIsFollowedWithAGet)
{
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        Outcome out = Perform([&](ScriptedTransport& t) {
            t.Deliver(
                 Response(std::to_string(status) + " X\r\nLocation: /b?q\r\nContent-Length: 0"))
                .Deliver(Response("200 OK\r\nContent-Length: 2", "ok"));
        });
        ASSERT_TRUE(out.ok) << FailureName(out.failure);
        EXPECT_EQ(out.body, "ok");
        ASSERT_EQ(out.log->sends.size(), 2u);
        // With position 0, rfind can match only at the very start, so a result of 0 means that the
        // text begins with this line. The same idiom is used for prefixes further down.
        EXPECT_EQ(out.log->sends[1].rfind("GET /b?q HTTP/1.1\r\n", 0), 0u) << out.log->sends[1];
    }
}

TEST(ClientRedirect, ChainIsBounded)
{
    const std::string redirect = Response("302 F\r\nLocation: /again\r\nContent-Length: 0");
    // Exactly the limit must still reach the final 200; one redirect more must fail, although a
    // 200 is waiting behind it.
    for (int redirects : {kMaxRedirects, kMaxRedirects + 1}) {
        SCOPED_TRACE(redirects);
        Outcome out = Perform([&](ScriptedTransport& t) {
            for (int i = 0; i < redirects; ++i) t.Deliver(redirect);
            t.Deliver(Response("200 OK\r\nContent-Length: 0"));
        });
        EXPECT_EQ(out.ok, redirects == kMaxRedirects) << FailureName(out.failure);
        if (!out.ok) {
            EXPECT_EQ(out.failure, Failure::TooManyRedirects);
        }
    }
}

// A redirect's body is read only so that its connection can carry the next request, and only up
// to a bound; otherwise it is left unread on a connection that is closed, and the redirect is
// followed on a new one.
TEST(ClientRedirect, ABodyIsDrainedForTheNextRequestOnlyUpToABound)
{
    const std::size_t bound = Limits{}.maxRedirectDrain;
    const std::string final = Response("200 OK\r\nContent-Length: 2", "ok");
    std::string longChunked;
    // Each turn adds one chunk of 1007 bytes on the wire: the size 3e8, which is 1000, its data
    // and two line ends. There is no last chunk, so the body doesn't end even when twice the bound
    // has been sent.
    while (longChunked.size() < 2 * bound) {
        longChunked += "3e8\r\n" + std::string(1000, 'c') + "\r\n";
    }
    // The size 64 is hex for 100, which makes 111 bytes with the framing and the last chunk.
    const std::string smallChunked = "64\r\n" + std::string(100, 'c') + "\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string headers;
        std::string body;  // sent after the head, in receives of 4096 at most
        // Counted on the wire, so a chunked body includes its framing here.
        std::size_t read;  // of the body, on the first connection
        std::size_t connects;
    };
    // A length is known beforehand, so one byte past the bound means that nothing is read at all.
    // A chunked body gives no total: the client reads up to the bound, finds no end and gives up
    // there. Without framing, or with a close announced, the connection can't be used again and
    // reading would gain nothing.
    const Case cases[] = {
        {"small length body", "Content-Length: 100", std::string(100, 'n'), 100, 1},
        {"length body at the bound", "Content-Length: " + std::to_string(bound),
         std::string(bound, 'n'), bound, 1},
        {"length body past the bound", "Content-Length: " + std::to_string(bound + 1),
         std::string(bound + 1, 'n'), 0, 2},
        {"a gigabyte announced", "Content-Length: 1000000000", std::string(10000, 'n'), 0, 2},
        {"small chunked body", "Transfer-Encoding: chunked", smallChunked, smallChunked.size(), 1},
        {"chunked body past the bound", "Transfer-Encoding: chunked", longChunked, bound, 2},
        {"body until the close", "X-Framing: none", std::string(100, 'n'), 0, 2},
        {"connection close", "Connection: close\r\nContent-Length: 100", std::string(100, 'n'), 0,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = Response("302 Found\r\nLocation: /b\r\n" + c.headers);
        const bool reused = c.connects == 1;
        std::vector<PerConnectionTransport::Script> scripts = {
            [&](ScriptedTransport& t) {
                // The head is delivered on its own, so no body byte can come in with the header
                // receive. Otherwise a case that expects 0 bytes read could not hold.
                t.Deliver(head);
                for (std::size_t at = 0; at < c.body.size(); at += 4096) {
                    t.Deliver(c.body.substr(at, 4096));
                }
                // Queued on the first connection only where that one is to be reused. In the other
                // cases the answer waits on the second connection.
                if (reused) t.Deliver(final);
                // A client that went on reading the unwanted body would run into this silence and
                // fail with a timeout, instead of reaching the final answer on a new connection.
                t.Then(IoStatus::TimedOut);  // the server keeps the connection and sends no more
            },
            [&](ScriptedTransport& t) { t.Deliver(final); },
        };
        auto log = std::make_shared<TransportLog>();
        std::vector<std::size_t> receivedOn;
        // Draining must not depend on whether bodies are kept: with 0 a body of any status would
        // be held, with 200 the redirect's would not.
        for (std::int32_t keptBodyStatus : {0, 200}) {
            // The transport picks its script by the size of this vector, so it must be empty
            // before each run. With entries left over, the second run would start at the wrong
            // script.
            receivedOn.clear();
            TransferSettings settings = LibrarySettings();
            settings.keptBodyStatus = keptBodyStatus;
            Outcome out =
                PerformOver(std::make_unique<PerConnectionTransport>(scripts, log, &receivedOn),
                            log, "http://host/a", settings, 0, Limits{});
            ASSERT_TRUE(out.ok) << FailureName(out.failure);
            EXPECT_EQ(out.body, "ok");
            ASSERT_EQ(receivedOn.size(), c.connects);
            // For the small length body this is the head, its 100 bytes and the final response,
            // all on one connection. For a body left unread it is the head alone.
            EXPECT_EQ(receivedOn[0], head.size() + c.read + (reused ? final.size() : 0));
            // At most 16384 bytes, also with keptBodyStatus 0: a drained body is thrown away as it
            // comes and not collected.
            EXPECT_LE(out.held, 4 * 4096u);
        }
    }
}

TEST(ClientRedirect, FailuresOfTheNextHop)
{
    struct Case {
        const char* name;
        std::string location;
        std::string second;
        Failure failure;
    };
    // A bad target in a Location gives BadLocation in all three forms, while the same faults in
    // the caller's own URL have failures of their own. This tells who supplied the bad address.
    const Case cases[] = {
        {"not http", "ftp://host/b", "", Failure::BadLocation},
        {"no host", "http:///b", "", Failure::BadLocation},
        {"port beyond 65535", "http://host:65536/b", "", Failure::BadLocation},
        {"second response broken off", "/b", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab",
         Failure::ConnectionClosed},
        {"second response rejected", "/b", Response("404 N\r\nContent-Length: 0"),
         Failure::StatusRejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = Perform([&](ScriptedTransport& t) {
            t.Deliver(Response("302 F\r\nLocation: " + c.location + "\r\nContent-Length: 0"));
            // The rows with a bad Location never get as far as a second request, so they have no
            // second answer to queue.
            if (!c.second.empty()) t.Deliver(c.second);
        });
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.failure, c.failure) << FailureName(out.failure);
    }
}

TEST(ClientRedirect, AKeptConnectionThatTheServerClosedIsReplacedOnce)
{
    const std::string redirect = Response("302 F\r\nLocation: /b\r\nContent-Length: 0");
    const std::string final = Response("200 OK\r\nContent-Length: 2", "ok");
    struct Case {
        const char* name;
        std::function<void(ScriptedTransport&)> script;
        Failure failure;
        std::size_t connects;
    };
    // A kept connection may have been closed by the server while it was idle, so a request that
    // fails on it before any byte of the answer is sent again on a new connection. That is done
    // once, and for a close, a reset or a failed send; a timeout is taken as it is.
    const Case cases[] = {
        {"closed before the response",
         [&](ScriptedTransport& t) { t.Deliver(redirect).Then(IoStatus::Closed).Deliver(final); },
         Failure::None, 2},
        {"reset before the response",
         [&](ScriptedTransport& t) { t.Deliver(redirect).Then(IoStatus::Failed).Deliver(final); },
         Failure::None, 2},
        {"send failed",
         [&](ScriptedTransport& t) {
             // The results are used up in the order of the sends: the first request goes out, the
             // one after the redirect fails.
             t.SendResult(IoStatus::Ok).SendResult(IoStatus::Failed);
             t.Deliver(redirect).Deliver(final);
         },
         Failure::None, 2},
        {"closed again on the new connection",
         [&](ScriptedTransport& t) {
             // The first close uses up the single retry. The second one meets a new connection,
             // where it is an ordinary failure.
             t.Deliver(redirect).Then(IoStatus::Closed).Then(IoStatus::Closed);
         },
         Failure::ConnectionClosed, 2},
        {"a silence is not a closed connection",
         [&](ScriptedTransport& t) { t.Deliver(redirect).Then(IoStatus::TimedOut); },
         Failure::TimedOut, 1},
        {"part of the response came",
         [&](ScriptedTransport& t) {
             // Ten bytes of the answer show that the server had taken up the request, so it is not
             // sent a second time.
             t.Deliver(redirect).Deliver("HTTP/1.1 2").Then(IoStatus::Closed);
         },
         Failure::ConnectionClosed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = Perform(c.script);
        EXPECT_EQ(out.ok, c.failure == Failure::None);
        EXPECT_EQ(out.failure, c.failure) << FailureName(out.failure);
        // 2 means that the request was repeated on a new connection, 1 that the failure on the
        // kept one was final.
        EXPECT_EQ(out.log->connects.size(), c.connects);
        if (out.ok) {
            EXPECT_EQ(out.body, "ok");
            // The same request, once more, on the new connection.
            ASSERT_GE(out.log->sends.size(), 2u);
            EXPECT_EQ(out.log->sends.back(),
                      "GET /b HTTP/1.1\r\nHost: host\r\nUser-Agent: bgfetch/1.0\r\n\r\n");
        }
    }
}

TEST(ClientLimits, SmallLimitsReachEveryPathThatHitsThem)
{
    // Limits this small are reached with a few bytes, so each failure can be checked at its exact
    // edge.
    Limits limits;
    limits.maxResponseSize = 64;
    limits.maxHeaderBlock = 56;
    limits.maxRedirects = 2;
    // The head is 39 bytes and the body 25, which is 64 in all: the response limit covers head and
    // body together.
    const std::string fits = Response("200 OK\r\nContent-Length: 25", std::string(25, 'a'));
    // The cases below rest on this sum. If the text of Response ever changes, this stops the test
    // before it gives misleading results.
    ASSERT_EQ(fits.size(), 64u);
    const std::string redirect = Response("302 F\r\nLocation: /b\r\nContent-Length: 0");
    struct Case {
        const char* name;
        std::vector<std::string> responses;  // one after the other, each in its own receives
        Failure failure;
    };
    // Until close, the head is 19 bytes: 45 more make 64 and pass, 46 make 65 and fail. The chunk
    // size 30 is hex for 48, too much beside a head of 47, and fails before any of its data has
    // come. The long header block has 69 bytes, beyond both limits, and must be reported as a
    // header block. Each redirect is 51 bytes, so two of them and a full 64 pass only because the
    // limit counts each response afresh.
    const Case cases[] = {
        {"exactly the response limit", {fits}, Failure::None},
        {"until close at the limit", {Response("200 OK", std::string(45, 'a'))}, Failure::None},
        {"content-length beyond",
         {Response("200 OK\r\nContent-Length: 26", std::string(26, 'a'))},
         Failure::ResponseTooLarge},
        {"chunked beyond",
         {Response("200 OK\r\nTransfer-Encoding: chunked", "30\r\n")},
         Failure::ResponseTooLarge},
        {"until close beyond",
         {Response("200 OK", std::string(46, 'a'))},
         Failure::ResponseTooLarge},
        {"header block beyond",
         {Response("200 OK\r\nX-Long: " + std::string(40, 'x'))},
         Failure::HeaderBlockTooLarge},
        {"redirects within", {redirect, redirect, fits}, Failure::None},
        {"redirects beyond", {redirect, redirect, redirect, fits}, Failure::TooManyRedirects},
    };
    for (const Case& c : cases) {
        // 0 stands for whole. Byte by byte, a limit is met in the middle of the input and not with
        // everything in hand, and the result must be the same.
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + (piece ? ", byte by byte" : ", whole"));
            // No end is queued: the cases that read until the close rely on a script that has run
            // out acting as an orderly close.
            Outcome out = Perform(
                [&](ScriptedTransport& t) {
                    for (const std::string& response : c.responses) {
                        // The step is the piece size, or the whole length when the piece is 0,
                        // which gives a single turn.
                        for (std::size_t i = 0; i < response.size();
                             i += piece ? piece : response.size()) {
                            t.Deliver(response.substr(i, piece ? piece : response.size()));
                        }
                    }
                },
                "http://host/path", LibrarySettings(), 0, limits);
            EXPECT_EQ(out.failure, c.failure) << FailureName(out.failure);
            EXPECT_EQ(out.ok, c.failure == Failure::None);
            for (const ProgressCall& call : out.calls) {
                // Holds for failed requests as well: no call may be told of more bytes than the
                // limit allows.
                EXPECT_LE(call.count, limits.maxResponseSize);
            }
        }
    }
}

// The request body paths: whole, in blocks, from a supplier, and each way of refusing it.
TEST(ClientRequest, RequestBodyWholeInBlocksOrFromASupplier)
{
    struct Supply {
        std::string data;
        // How much of the data has been handed out, and so where the next call goes on.
        std::size_t taken = 0;
        bool refuse = false;
        // Makes the supplier report success with 0 bytes, which is a different answer from
        // refusing.
        bool empty = false;
    };
    struct Sent {
        // The first entry is for the header block, the entries after it for the body.
        std::vector<std::uint32_t> progress;
        bool stopAtBody = false;
    };
    struct Case {
        const char* name;
        std::uint32_t flags;
        const char* body;
        bool refuse;
        bool empty;
        bool stopAtBody;
        Failure failure;
        std::vector<std::string> sends;  // after the header block
        std::vector<std::uint32_t> progress;
    };
    // A refusal by the supplier or by the send progress is a stop asked for by the caller; a body
    // that is missing or runs dry before its 10 bytes is a bad request body. Ten bytes in blocks
    // of 4 go out as 4, 4 and 2.
    const Case cases[] = {
        {"whole", 0, "0123456789", false, false, false, Failure::None, {"0123456789"}, {10}},
        {"in blocks",
         kSendBodyInBlocks,
         "0123456789",
         false,
         false,
         false,
         Failure::None,
         {"0123", "4567", "89"},
         {4, 8, 10}},
        {"from a supplier",
         kBodyFromSupplier,
         nullptr,
         false,
         false,
         false,
         Failure::None,
         {"abcd", "efgh", "ij"},
         {4, 8, 10}},
        {"supplier refuses",
         kBodyFromSupplier,
         nullptr,
         true,
         false,
         false,
         Failure::Stopped,
         {},
         {}},
        {"supplier gives nothing",
         kBodyFromSupplier,
         nullptr,
         false,
         true,
         false,
         Failure::BadRequestBody,
         {},
         {}},
        {"no body to send", 0, nullptr, false, false, false, Failure::BadRequestBody, {}, {}},
        {"send progress stops",
         kSendBodyInBlocks,
         "0123456789",
         false,
         false,
         true,
         Failure::Stopped,
         {"0123"},
         {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Supply supply{"abcdefghij", 0, c.refuse, c.empty};
        Sent sent{{}, c.stopAtBody};
        TransferSettings settings = LibrarySettings();
        settings.method = "POST";
        // Replaces the flags of LibrarySettings, which include sending in blocks. The row "whole"
        // needs that flag off.
        settings.flags = kCheckStatus | c.flags;
        // The same for every row, so the head announces 10 bytes even where no body follows.
        settings.bodyLength = 10;
        settings.sendBlockSize = 4;
        settings.body = c.body;
        settings.bodySupplierContext = &supply;
        // A lambda without captures becomes a plain function pointer, so what it needs has to come
        // through the context.
        settings.bodySupplier = [](char* buffer, std::uint32_t capacity, std::uint32_t* written,
                                   void* context) {
            auto* s = static_cast<Supply*>(context);
            // False means stop, before anything is written to the buffer or the count.
            if (s->refuse) return false;
            // Hands out as much as the client asks for, or what is left: with blocks of 4 the
            // third call finds 10 - 8 = 2 bytes.
            const std::size_t n =
                s->empty ? 0 : std::min<std::size_t>(capacity, s->data.size() - s->taken);
            std::memcpy(buffer, s->data.data() + s->taken, n);
            s->taken += n;
            *written = static_cast<std::uint32_t>(n);
            return true;
        };
        settings.sendProgressContext = &sent;
        settings.sendProgress = [](std::uint32_t count, void* context) {
            auto* s = static_cast<Sent*>(context);
            s->progress.push_back(count);
            // The header block was the first call, so a size of 2 is the first report about the
            // body. The row that stops has then sent "0123" and nothing more.
            return !(s->stopAtBody && s->progress.size() == 2);
        };
        Outcome out =
            Perform(Serve(Response("200 OK\r\nContent-Length: 0")), "http://host/p", settings);
        EXPECT_EQ(out.failure, c.failure) << FailureName(out.failure);
        ASSERT_GE(out.log->sends.size(), 1u);
        const std::string& head = out.log->sends[0];
        // The request line and the length must be right in the failing rows too, since a fault in
        // the body shows only after the head has gone out.
        EXPECT_EQ(head.rfind("POST /p HTTP/1.1\r\nContent-Length: 10\r\n", 0), 0u) << head;
        // Leaves out the header block, to match the table's sends.
        EXPECT_EQ(std::vector<std::string>(out.log->sends.begin() + 1, out.log->sends.end()),
                  c.sends);
        ASSERT_GE(sent.progress.size(), 1u);
        // The header block is counted on its own. The body's count starts again from 0, which is
        // why the table lists 4, 8, 10 without the head's size added.
        EXPECT_EQ(sent.progress[0], head.size());
        EXPECT_EQ(std::vector<std::uint32_t>(sent.progress.begin() + 1, sent.progress.end()),
                  c.progress);
    }
}

TEST(ClientStop, ProgressFalseAndWakeBothStopTheRequest)
{
    const std::string response = Response("200 OK\r\nContent-Length: 9000", std::string(9000, 'z'));
    // The stop comes with the second call, which reports the first body block; most of the 9000
    // bytes are still to come.
    Outcome stopped = Perform(Serve(response), "http://host/", LibrarySettings(), 2);
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.failure, Failure::Stopped);
    EXPECT_EQ(stopped.calls.size(), 2u) << "no receive after the call that said stop";
    EXPECT_EQ(stopped.log->receiveCapacities.size(), 2u);
    EXPECT_EQ(stopped.log->closes, 1);

    // A stop has to work in each of the three ways of receiving a body: by length, by chunks and
    // until the close.
    for (const char* framing : {"Content-Length: 9", "Transfer-Encoding: chunked", "X: y"}) {
        SCOPED_TRACE(framing);
        Outcome woken = Perform([&](ScriptedTransport& t) {
            // The single "1" is an unfinished body in each framing: 1 byte of 9, a chunk size
            // without its line end, or data with no end yet. The client must therefore receive
            // again, and that receive is woken.
            t.Deliver(Response(std::string("200 OK\r\n") + framing, "1")).Then(IoStatus::Woken);
        });
        EXPECT_FALSE(woken.ok);
        EXPECT_EQ(woken.failure, Failure::Stopped);
    }
}

TEST(ClientBody, EveryFramingHoldsTheExactBodyFollowedByAZeroByte)
{
    // Small bodies, and one beyond the size from which the C library maps every block on its
    // own, not a whole number of pages, whose last byte ends the mapping's used part.
    std::string large((std::size_t{33} << 20) + 4099, '\0');
    // The values run from 1 to 251, so no byte of the data is 0 and the zero byte behind it can't
    // be mistaken for data. A period of 251 doesn't line up with blocks of 2048 or 4096, so a
    // block that is lost or repeated shows.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 251 + 1);
    for (const std::string& body :
         {std::string(), std::string("x"), std::string(4096, 'y'), large}) {
        // An empty body needs a form of its own: a chunk of size 0 is already the last one and
        // can't be followed by data and another.
        const std::string chunked =
            body.empty() ? "0\r\n\r\n" : ToHex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n";
        for (const std::string& response :
             {Response("200 OK\r\nContent-Length: " + std::to_string(body.size()), body),
              Response("200 OK\r\nTransfer-Encoding: chunked", chunked),
              Response("200 OK", body)}) {
            SCOPED_TRACE(response.substr(0, 60));
            auto transport = std::make_unique<ScriptedTransport>();
            // The close ends the response that has neither a length nor chunks; the other two are
            // whole before it.
            transport->Deliver(response).Then(IoStatus::Closed);
            HttpClient client(std::move(transport));
            TransferSettings settings = LibrarySettings();
            // There is no Recorder behind the context in this test, so the callback has to go.
            settings.progress = nullptr;
            ASSERT_TRUE(client.PerformRequest("http://host/", settings))
                << FailureName(client.LastFailure());
            ASSERT_EQ(client.ResponseBodySize(), body.size());
            // Compared as a plain truth value, so a mismatch doesn't print 33 MiB of data.
            EXPECT_TRUE(std::memcmp(client.ResponseBody(), body.data(), body.size()) == 0);
            EXPECT_EQ(client.ResponseBody()[body.size()], '\0');
        }
    }
}

TEST(ClientBody, AnAnnouncedLengthReservesNoMoreThanTheUpFrontLimit)
{
    Limits limits;
    // 65536 bytes, less than either length announced below.
    limits.upFrontReservation = 64 * 1024;
    for (const char* length : {"1000000000", "100000"}) {
        SCOPED_TRACE(length);
        auto transport = std::make_unique<ScriptedTransport>();
        // Three bytes arrive and then nothing, so what the client holds at the end comes from the
        // announcement and not from data.
        transport->Deliver(Response(std::string("200 OK\r\nContent-Length: ") + length, "abc"))
            .Then(IoStatus::TimedOut);
        HttpClient client(std::move(transport), limits);
        TransferSettings settings = LibrarySettings();
        settings.progress = nullptr;
        EXPECT_FALSE(client.PerformRequest("http://host/", settings));
        // The large length is not refused in itself: the request goes on waiting for the body and
        // fails by the silence.
        EXPECT_EQ(client.LastFailure(), Failure::TimedOut);
        // At most 65536 + 4096 = 69632 bytes, though a gigabyte was promised. A server can't make
        // the client take memory for data it doesn't send.
        EXPECT_LE(client.HeldBytes(), limits.upFrontReservation + 4096);
    }
}

// Kept or not, a body comes by the same receives and progress calls, ends the same way and leaves
// the connection as clean; only what is held differs.
TEST(ClientBody, ABodyNotKeptIsReceivedAsBeforeButNotHeld)
{
    const std::string body(300000, 'b');
    std::string chunked;
    // 300000 is a multiple of 1000, so each of the 300 chunks is full and the fixed size 3e8 is
    // right for every one.
    for (std::size_t at = 0; at < body.size(); at += 1000) {
        chunked += "3e8\r\n" + body.substr(at, 1000) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    for (const char* status : {"404 Not Found", "206 Partial Content", "200 OK"}) {
        const std::string line = status;
        for (const std::string& response :
             {Response(line + "\r\nContent-Length: " + std::to_string(body.size()), body),
              Response(line + "\r\nTransfer-Encoding: chunked", chunked), Response(line, body)}) {
            // Whole, or in deliveries of 1000 bytes, which are smaller than the blocks the client
            // asks for and so leave its receives part filled.
            for (std::size_t piece : {std::size_t{0}, std::size_t{1000}}) {
                SCOPED_TRACE(response.substr(0, 50) + (piece ? ", in pieces" : ", whole"));
                // The same response runs twice with settings that differ in keptBodyStatus alone,
                // so any difference between the two outcomes comes from that.
                Outcome kept = Perform(Serve(response, piece));
                Outcome dropped =
                    Perform(Serve(response, piece), "http://host/path", KeepingOnly200());
                EXPECT_EQ(dropped.ok, kept.ok);
                EXPECT_EQ(dropped.failure, kept.failure) << FailureName(dropped.failure);
                EXPECT_EQ(dropped.calls, kept.calls);
                EXPECT_EQ(dropped.announced, kept.announced);
                EXPECT_EQ(dropped.log->receiveCapacities, kept.log->receiveCapacities);
                EXPECT_EQ(dropped.log->closes, kept.log->closes);
                if (line == "200 OK") {
                    EXPECT_EQ(dropped.body, body);
                } else {
                    // The 206 is the telling case, as it succeeds and its body would otherwise be
                    // handed out. The 404 fails, and a failed Outcome has no body in either run.
                    EXPECT_EQ(dropped.body, "");
                    // Shows that the body really was held when kept; without this the bound on the
                    // other run would prove little.
                    EXPECT_GE(kept.held, body.size());
                    EXPECT_LE(dropped.held, 4 * 4096u) << "a few receive blocks at most";
                }
            }
        }
    }
}

// A body without end that is not kept holds no more at the response limit than at its start,
// while its progress calls go on as for any body.
TEST(ClientBody, AnEndlessBodyNotKeptHoldsAFewBlocksUpToTheResponseLimit)
{
    Limits limits;
    // 16 MiB, which is 4096 blocks of 4096 bytes: far above the few blocks that a dropped body may
    // hold.
    limits.maxResponseSize = 16u << 20;
    struct Case {
        const char* name;
        const char* head;
        std::string pattern;
        bool reported;
    };
    // The chunk size 400 is hex for 1024, the length of its data, so the repeated pattern stays
    // valid framing for as long as it is read.
    const Case cases[] = {
        {"until the close", "HTTP/1.1 404 Not Found\r\n\r\n", "0123456789abcdef", true},
        {"chunked", "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n",
         "400\r\n" + std::string(1024, 'c') + "\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new transport for each run, because its position in the stream is not reset.
        auto run = [&](const TransferSettings& settings) {
            return PerformOver(std::make_unique<EndlessTransport>(c.head, c.pattern),
                               std::make_shared<TransportLog>(), "http://host/", settings, 0,
                               limits);
        };
        const Outcome kept = run(LibrarySettings());
        const Outcome dropped = run(KeepingOnly200());
        for (const Outcome* out : {&kept, &dropped}) {
            // Not keeping the body doesn't lift the limit: bytes count towards it as they arrive,
            // held or not.
            EXPECT_EQ(out->failure, Failure::ResponseTooLarge) << FailureName(out->failure);
        }
        EXPECT_GE(kept.held, limits.maxResponseSize - 4096);
        EXPECT_LE(dropped.held, 4 * 4096u);
        EXPECT_EQ(dropped.calls, kept.calls);
        if (c.reported) {
            // A call for every receive of 4096 up to the limit, the last below it.
            EXPECT_GE(dropped.calls.size(), limits.maxResponseSize / 4096);
            EXPECT_LE(dropped.calls.back().count, limits.maxResponseSize);
        } else {
            // The one call is the header receive; the chunked body itself is received without
            // calls.
            EXPECT_EQ(dropped.calls.size(), 1u);
        }
    }
}

// What a user is told of a transfer: the failure's words, or the final status.
TEST(ClientOutcome, WordsForEachWayARequestEnds)
{
    const std::string redirect = Response("302 F\r\nLocation: /again\r\nContent-Length: 0");
    struct Case {
        const char* name;
        const char* url;
        std::function<void(ScriptedTransport&)> script;
        const char* words;
    };
    // The same fault reads differently by its stage: a timeout while connecting names the host,
    // while one in a send or a receive tells of the silence. A response that was received is
    // described by its status, whether accepted or rejected.
    const Case cases[] = {
        {"delivered", "http://host/", Serve(Response("200 OK\r\nContent-Length: 0")), "200 OK"},
        {"another status accepted", "http://host/", Serve(Response("204 No Content")),
         "204 No Content"},
        {"a status without words", "http://host/", Serve("HTTP/1.1 404\r\n\r\n"), "404"},
        {"rejected", "http://host/", Serve(Response("404 Not Found\r\nContent-Length: 0")),
         "404 Not Found"},
        {"bad URL", "ftp://host/", [](ScriptedTransport&) {},
         "not an http or https URL this client can take"},
        {"bad port", "http://host:65536/", [](ScriptedTransport&) {},
         "bad URL: the port is not a number from 0 to 65535"},
        {"not resolved", "http://nowhere.test/",
         [](ScriptedTransport& t) { t.ConnectResult(IoStatus::NotResolved); },
         "name not resolved (nowhere.test)"},
        {"connect failed", "http://host:81/",
         [](ScriptedTransport& t) { t.ConnectResult(IoStatus::Failed); }, "connect failed (host)"},
        {"connect timed out", "http://host/",
         [](ScriptedTransport& t) { t.ConnectResult(IoStatus::TimedOut); },
         "no connection within 10 s (host)"},
        {"a send timed out once connected", "http://host/",
         [](ScriptedTransport& t) { t.SendResult(IoStatus::TimedOut); }, "no data for 10 s"},
        {"silence", "http://host/", [](ScriptedTransport& t) { t.Then(IoStatus::TimedOut); },
         "no data for 10 s"},
        {"reset", "http://host/", [](ScriptedTransport& t) { t.Then(IoStatus::Failed); },
         "connection broken: receive failed"},
        {"short body", "http://host/", Serve(Response("200 OK\r\nContent-Length: 9", "abc")),
         "connection closed before the response was whole"},
        {"other scheme", "http://host/",
         Serve(Response("301 M\r\nLocation: ftp://host/\r\nContent-Length: 0")),
         "redirect to another scheme (ftp://host/)"},
        {"too many redirects", "http://host/",
         [&](ScriptedTransport& t) {
             // The condition includes the limit itself, so this queues one redirect more than is
             // allowed, and that one is the 21st.
             for (int i = 0; i <= kMaxRedirects; ++i) t.Deliver(redirect);
         },
         "21 redirects"},
        {"coded body", "http://host/", Serve(Response("200 OK\r\nTransfer-Encoding: gzip", "x")),
         "transfer coding other than chunked"},
        {"interim responses without end", "http://host/",
         [](ScriptedTransport& t) {
             // Many more than the bound, so the client has to stop by its own count and not
             // because the script ran out.
             for (int i = 0; i < 100; ++i) t.Deliver("HTTP/1.1 100 Continue\r\n\r\n");
         },
         "more than 8 interim responses"},
        // The server's control bytes are shown escaped.
        {"escape sequences in the reason", "http://host/",
         Serve(Response("404 \x1b[2J\x1b]0;pwned\x07Not Found\r\nContent-Length: 0")),
         "404 \\x1b[2J\\x1b]0;pwned\\x07Not Found"},
        {"a control byte in a Location's host", "http://host/",
         Serve(Response("302 F\r\nLocation: http://ho\x01st/\r\nContent-Length: 0")),
         "bad redirect location (http://ho\\x01st/)"},
        // User information that a lenient parser reads, hidden whole however long it is.
        {"user information behind backslashes", "http://host/",
         Serve(Response("302 F\r\nLocation: http:\\\\user:" + std::string(200, 'S') +
                        "@host/\r\nContent-Length: 0")),
         "bad redirect location (http:\\\\[hidden]@host/)"},
        {"another scheme behind backslashes", "http://host/",
         Serve(Response("302 F\r\nLocation: ftp:\\\\user:pw@host/\r\nContent-Length: 0")),
         "redirect to another scheme (ftp:\\\\[hidden]@host/)"},
        {"a password with a slash", "http://host/",
         Serve(Response("302 F\r\nLocation: http://user:p/w@host/\r\nContent-Length: 0")),
         "bad redirect location (http://[hidden]@host/)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_unique<ScriptedTransport>();
        c.script(*transport);
        HttpClient client(std::move(transport));
        TransferSettings settings = LibrarySettings();
        settings.progress = nullptr;
        // The result is ignored, since the table holds successes and failures alike and the words
        // must be right for both.
        client.PerformRequest(c.url, settings);
        // The Location with 200 letters in its user information is longer than this buffer. Its
        // host can appear in the words only if the hidden part is replaced before the text is cut
        // to size.
        char words[200];
        client.DescribeOutcome(words, sizeof words);
        EXPECT_STREQ(words, c.words);
    }
}

struct TraceRecorder final : platform::Trace {
    // Copies the text, as the view need not stay valid after the call.
    void Line(std::string_view text) override { lines.emplace_back(text); }
    // The whole trace as one text, for the failure messages and for searches that don't depend on
    // the line.
    std::string All() const
    {
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        return all;
    }
    std::vector<std::string> lines;
};

TEST(ClientTrace, TheRequestHeadTheResponseHeadTheFramingAndEachRedirect)
{
    auto transport = std::make_unique<ScriptedTransport>();
    transport->Deliver(Response("302 Found\r\nLocation: /next\r\nContent-Length: 0"))
        .Deliver(Response("200 OK\r\nContent-Length: 5", "hello"));
    HttpClient client(std::move(transport));
    TraceRecorder trace;
    client.SetTrace(&trace);
    TransferSettings settings = LibrarySettings();
    settings.progress = nullptr;
    ASSERT_TRUE(client.PerformRequest("http://host:8080/start", settings));
    // The order is the order of events: request head, response head, the framing chosen, then the
    // redirect and the connection used for it. The Location is shown as sent, while the redirect
    // line gives the full URL it was resolved to.
    const std::vector<std::string> expected = {
        "> GET /start HTTP/1.1",
        "> Host: host:8080",
        "> User-Agent: bgfetch/1.0",
        "< HTTP/1.1 302 Found",
        "< Location: /next",
        "< Content-Length: 0",
        "framing: Content-Length",
        "redirect 302 to http://host:8080/next",
        "on the kept connection to host:8080",
        "> GET /next HTTP/1.1",
        "> Host: host:8080",
        "> User-Agent: bgfetch/1.0",
        "< HTTP/1.1 200 OK",
        "< Content-Length: 5",
        "framing: Content-Length",
    };
    // Every line above, in order, and a summary of each body; the times vary.
    std::size_t at = 0;
    for (const std::string& line : trace.lines) {
        // These lines hold a duration that differs from run to run, so they are left out here and
        // checked by their beginning below.
        if (line.rfind("body: ", 0) == 0) continue;
        // Stops the test at an unexpected extra line, before the index runs past the end of the
        // expected ones.
        ASSERT_LT(at, expected.size()) << trace.All();
        EXPECT_EQ(line, expected[at++]) << trace.All();
    }
    // The loop alone would pass with lines missing at the end; this makes sure that each expected
    // line was reached.
    EXPECT_EQ(at, expected.size()) << trace.All();
    EXPECT_NE(trace.All().find("body: 5 bytes in "), std::string::npos) << trace.All();

    // A header block is shown up to 8 KiB, the line cut there marked.
    auto big = std::make_unique<ScriptedTransport>();
    big->Deliver(Response("200 OK\r\nX-Big: " + std::string(10000, 'x') + "\r\nContent-Length: 0"));
    HttpClient bigClient(std::move(big));
    TraceRecorder bigTrace;
    bigClient.SetTrace(&bigTrace);
    ASSERT_TRUE(bigClient.PerformRequest("http://host/", settings));
    std::size_t shown = 0;
    bool cut = false;
    for (const std::string& line : bigTrace.lines) {
        // Only the lines of the response head count towards what is shown; the request and the
        // framing have other beginnings.
        if (line.rfind("< ", 0) != 0) continue;
        shown += line.size();
        cut = cut || line.find("...") != std::string::npos;
    }
    EXPECT_TRUE(cut);
    // The 100 bytes allow for the "< " in front of each line and the mark at the cut, which are
    // counted in the sizes but are not part of the block.
    EXPECT_LE(shown, 8192u + 100u);
}

// The summary of a body that is not kept tells the bytes that came of it.
TEST(ClientTrace, TheSummaryOfABodyNotKept)
{
    const std::string final = Response("200 OK\r\nContent-Length: 2", "ok");
    struct Case {
        const char* name;
        std::function<void(ScriptedTransport&)> script;
        // Beginnings only, because the duration at the end of a line varies.
        std::vector<std::string> summaries;  // the start of each "body:" line, in order
    };
    // The numbers are body data and not wire bytes: the chunks of 3 and 2 give 5, without their
    // framing. The final 200 after a redirect is kept, so its line lacks the word "discarded".
    const Case cases[] = {
        {"rejected",
         Serve(Response("404 Not Found\r\nContent-Length: 5", "gone!")),
         {"body: 5 bytes discarded in "}},
        {"rejected, chunked",
         Serve(Response("404 Not Found\r\nTransfer-Encoding: chunked",
                        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")),
         {"body: 5 bytes discarded in "}},
        {"accepted, until the close",
         Serve(Response("206 Partial Content", "part")),
         {"body: 4 bytes discarded in "}},
        {"a redirect drained",
         [&](ScriptedTransport& t) {
             t.Deliver(Response("302 F\r\nLocation: /b\r\nContent-Length: 3", "abc"))
                 .Deliver(final);
         },
         {"body: 3 bytes discarded in ", "body: 2 bytes in "}},
        {"a redirect left unread",
         [&](ScriptedTransport& t) {
             // A gigabyte is past the drain bound, so the client reads none of it and takes a new
             // connection, where the script goes on with the final response.
             t.Deliver(Response("302 F\r\nLocation: /b\r\nContent-Length: 1000000000"))
                 .Deliver(final);
         },
         {"body: 0 bytes discarded; the connection is not kept for the redirect",
          "body: 2 bytes in "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_unique<ScriptedTransport>();
        c.script(*transport);
        HttpClient client(std::move(transport));
        TraceRecorder trace;
        client.SetTrace(&trace);
        TransferSettings settings = KeepingOnly200();
        settings.progress = nullptr;
        client.PerformRequest("http://host/", settings);
        std::vector<std::string> summaries;
        for (const std::string& line : trace.lines) {
            // Keeps the summaries and drops the rest of the trace, so other lines may change
            // without touching this test.
            if (line.rfind("body: ", 0) == 0) summaries.push_back(line);
        }
        // The count has to match before the loop may index both lists together, and it also
        // catches a summary that is missing or written twice.
        ASSERT_EQ(summaries.size(), c.summaries.size()) << trace.All();
        for (std::size_t i = 0; i < summaries.size(); ++i) {
            EXPECT_EQ(summaries[i].rfind(c.summaries[i], 0), 0u) << trace.All();
        }
    }
}

}  // namespace
}  // namespace bgfetch::http

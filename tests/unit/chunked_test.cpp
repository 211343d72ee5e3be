// The chunked decoder: each body fed whole, byte by byte and split at every offset, into a
// separate output and in place, with the same data and the same end every time.
#include "http/chunked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace bgfetch::http {

// Found by argument-dependent look-up, so failures print the status by name.
static void PrintTo(ChunkedDecoder::Status status, std::ostream* out)
{
    using S = ChunkedDecoder::Status;
    *out << (status == S::NeedMore ? "NeedMore" : status == S::Done ? "Done" : "Failed");
}

namespace {

using namespace std::string_literals;
using Status = ChunkedDecoder::Status;

// What follows a body on the connection: it must be left alone.
const std::string kLeftover = "HTTP/1.1 200 OK\r\n";

enum class Output {
    Separate,  // each piece in a heap block of its own size, decoded into another such block
    InPlace,   // one buffer; the data is written over the framing, at or before the input
};

const char* Name(Output output)
{
    return output == Output::Separate ? "separate" : "in place";
}

struct Run {
    Status status = Status::NeedMore;
    std::string data;
    std::size_t consumed = 0;  // input bytes used in all
    std::size_t endedAt = 0;   // input offset of the piece whose call ended it (Done or Failed)
    std::uint64_t announcedTotal = 0;
};

// Feeds `input` cut at the offsets in `cuts` (ascending), checking on the way that an unfinished
// decoder takes every byte it is given and that a finished one stays finished.
Run Feed(const std::string& input, const std::vector<std::size_t>& cuts, Output output)
{
    std::vector<std::size_t> starts = {0};
    starts.insert(starts.end(), cuts.begin(), cuts.end());
    const std::size_t n = input.size();

    ChunkedDecoder decoder;
    Run run;
    std::unique_ptr<char[]> whole(new char[n]);
    input.copy(whole.get(), n);
    std::size_t written = 0;  // in place: the data so far, at the front of `whole`
    bool ended = false;
    for (std::size_t p = 0; p < starts.size(); ++p) {
        const std::size_t start = starts[p];
        const std::size_t end = p + 1 < starts.size() ? starts[p + 1] : n;
        const std::size_t size = end - start;
        std::size_t consumed = 99;
        std::size_t produced = 99;
        Status status;
        if (output == Output::Separate) {
            std::unique_ptr<char[]> in(new char[size]);
            std::unique_ptr<char[]> out(new char[size]);
            input.copy(in.get(), size, start);
            status = decoder.Decode(in.get(), size, out.get(), &consumed, &produced);
            EXPECT_LE(produced, size);
            run.data.append(out.get(), std::min(produced, size));
        } else {
            // Once ended, the rest is offered where it stands; nothing more may be written.
            const std::size_t from = ended ? start : run.consumed;
            status = decoder.Decode(whole.get() + from, size, whole.get() + written, &consumed,
                                    &produced);
            written += produced;
        }
        EXPECT_EQ(decoder.status(), status);
        if (ended) {
            EXPECT_EQ(status, run.status) << "a finished decoder stays so";
            EXPECT_EQ(consumed, 0u);
            EXPECT_EQ(produced, 0u);
            continue;
        }
        run.consumed += consumed;
        run.status = status;
        if (status == Status::NeedMore) {
            EXPECT_EQ(consumed, size) << "piece at " << start;
        } else {
            ended = true;
            run.endedAt = start;
        }
    }
    if (output == Output::InPlace) {
        run.data.assign(whole.get(), written);
    }
    run.announcedTotal = decoder.announcedTotal();
    return run;
}

// Every way of feeding `input` that the tests use, each with a label for the trace.
struct Feeding {
    std::string label;
    std::vector<std::size_t> cuts;
    Output output;
};

std::vector<Feeding> Feedings(std::size_t n, bool everySplit)
{
    std::vector<Feeding> feedings;
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < n; ++i) everyByte.push_back(i);
    for (Output output : {Output::Separate, Output::InPlace}) {
        feedings.push_back({"whole", {}, output});
        feedings.push_back({"byte by byte", everyByte, output});
        for (std::size_t k = 0; everySplit && k <= n; ++k) {
            feedings.push_back({"split at " + std::to_string(k), {k}, output});
        }
    }
    return feedings;
}

struct Body {
    const char* name;
    std::string wire;
    std::string data;
};

void ExpectDecodes(const Body& body, bool everySplit)
{
    SCOPED_TRACE(body.name);
    const std::string input = body.wire + kLeftover;
    for (const Feeding& feeding : Feedings(input.size(), everySplit)) {
        SCOPED_TRACE(feeding.label + ", " + Name(feeding.output));
        Run run = Feed(input, feeding.cuts, feeding.output);
        ASSERT_EQ(run.status, Status::Done);
        EXPECT_EQ(run.data, body.data);
        EXPECT_EQ(run.consumed, body.wire.size()) << "the leftover is not consumed";
        EXPECT_EQ(run.announcedTotal, body.data.size());
    }
}

TEST(ChunkedDecoder, DecodesTheSameWhicheverWayTheBytesArrive)
{
    const Body bodies[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"several chunks", "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n", "abcd"},
        {"bytes of value 0", "4\r\n\0\0\0\0\r\n2\r\n\0a\r\n0\r\n\r\n"s, "\0\0\0\0\0a"s},
        {"no data", "0\r\n\r\n", ""},
        {"extensions", "5;name=value;x\r\nhello\r\n0;last=\"q;\\\"\"\r\n\r\n", "hello"},
        {"blanks before an extension", "5 \t;x\r\nhello\r\n0 \r\n\r\n", "hello"},
        {"trailer", "5\r\nhello\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\n", "hello"},
        {"bare LF", "5\nhello\n0\nX: 1\n\n", "hello"},
        {"mixed line ends", "5\r\nhello\n0\nX: 1\r\n\n", "hello"},
        {"lower and upper hex",
         "a\r\n0123456789\r\nB\r\n0123456789a\r\n1f\r\n" + std::string(31, 'z') + "\r\n0\r\n\r\n",
         "01234567890123456789a" + std::string(31, 'z')},
        {"sixteen digits", "000000000000000A\r\n0123456789\r\n0000000000000000\r\n\r\n",
         "0123456789"},
        {"data that looks like framing", "7\r\n0\r\n\r\nab\r\n0\r\n\r\n", "0\r\n\r\nab"},
        {"high bytes", "3\r\n\xff\x80\r\r\n0\r\n\r\n", "\xff\x80\r"},
    };
    for (const Body& body : bodies) {
        ExpectDecodes(body, true);
    }
}

TEST(ChunkedDecoder, BoundsHoldExactlyAtTheirLimit)
{
    // The extension bound counts what follows the size on its line, ";" included, line by line.
    const std::string ext = ";" + std::string(kMaxChunkLineExtra - 1, 'x');
    ExpectDecodes({"longest extensions", "5" + ext + "\r\nhello\r\n0" + ext + "\r\n\r\n", "hello"},
                  false);
    // The trailer bound counts the trailer lines and the blank line after them, line ends included.
    const std::string fill(kMaxTrailer - 7, 'a');
    ExpectDecodes({"longest trailer", "0\r\nX: " + fill + "\r\n\r\n", ""}, false);
    ExpectDecodes({"longest trailer, bare LF", "0\nX: " + fill + "aa\n\n", ""}, false);
}

struct Broken {
    const char* name;
    std::string wire;
    std::size_t failAt;  // offset of the byte that fails it
};

void ExpectFails(const Broken& broken, bool everySplit)
{
    SCOPED_TRACE(broken.name);
    for (const Feeding& feeding : Feedings(broken.wire.size(), everySplit)) {
        SCOPED_TRACE(feeding.label + ", " + Name(feeding.output));
        Run run = Feed(broken.wire, feeding.cuts, feeding.output);
        ASSERT_EQ(run.status, Status::Failed);
        if (feeding.label == "byte by byte") {
            EXPECT_EQ(run.endedAt, broken.failAt);
        }
    }
    // Failed for good: a valid body after it changes nothing.
    ChunkedDecoder decoder;
    std::string bytes = broken.wire;
    std::size_t consumed = 0;
    std::size_t produced = 0;
    ASSERT_EQ(decoder.Decode(bytes.data(), bytes.size(), bytes.data(), &consumed, &produced),
              Status::Failed);
    std::string valid = "0\r\n\r\n";
    EXPECT_EQ(decoder.Decode(valid.data(), valid.size(), valid.data(), &consumed, &produced),
              Status::Failed);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(produced, 0u);
}

TEST(ChunkedDecoder, FailsAtTheByteThatBreaksTheFraming)
{
    const Broken cases[] = {
        {"no digits", "\r\nhello", 0},
        {"extension without a size", ";ext\r\n", 0},
        {"sign", "-1\r\n", 0},
        {"non-hex digit", "g\r\n", 0},
        {"non-hex after the size", "5x\r\nhello\r\n0\r\n\r\n", 1},
        {"0x prefix", "0x5\r\n", 1},
        {"text after blanks", "5 x\r\n", 2},
        {"CR without LF on the size line", "5\rX", 2},
        {"seventeen digits", "00000000000000005\r\n", 16},
        {"beyond 64 bits", "10000000000000000\r\n", 16},
        {"total beyond 64 bits", "1\r\na\r\nFFFFFFFFFFFFFFFF\r\n", 22},
        {"no CRLF after the data", "5\r\nhelloX\r\n0\r\n\r\n", 8},
        {"CR without LF after the data", "5\r\nhello\rX", 9},
        {"empty size line", "5\r\nhello\r\n\r\n", 10},
        {"bare CR in the trailer", "0\r\nX: 1\rY\r\n\r\n", 8},
        {"CR without LF at the end", "0\r\n\rX", 4},
    };
    for (const Broken& broken : cases) {
        ExpectFails(broken, true);
    }
}

TEST(ChunkedDecoder, FailsOneByteBeyondEachBound)
{
    const std::string ext = ";" + std::string(kMaxChunkLineExtra, 'x');
    ExpectFails({"extension too long", "5" + ext + "\r\n", 1 + kMaxChunkLineExtra}, false);
    ExpectFails({"last extension too long", "1\r\na\r\n0" + ext + "\r\n", 7 + kMaxChunkLineExtra},
                false);
    const std::string fill(kMaxTrailer - 6, 'a');
    const std::string trailer = "0\r\nX: " + fill + "\r\n\r\n";
    ExpectFails({"trailer too long", trailer, trailer.size() - 1}, false);
    const std::string bare = "0\nX: " + fill + "aa\n\n";
    ExpectFails({"trailer too long, bare LF", bare, bare.size() - 1}, false);
}

TEST(ChunkedDecoder, CountsAnnouncedSizesBeforeTheirData)
{
    ChunkedDecoder decoder;
    std::string bytes = "3\r\nabc\r\nFFFFFFFFFFFFFFFC\r\nde";
    std::size_t consumed = 0;
    std::size_t produced = 0;
    EXPECT_EQ(decoder.Decode(bytes.data(), bytes.size(), bytes.data(), &consumed, &produced),
              Status::NeedMore);
    EXPECT_EQ(consumed, bytes.size());
    EXPECT_EQ(produced, 5u);
    EXPECT_EQ(bytes.substr(0, produced), "abcde");
    EXPECT_EQ(decoder.announcedTotal(), UINT64_MAX);
}

}  // namespace
}  // namespace bgfetch::http

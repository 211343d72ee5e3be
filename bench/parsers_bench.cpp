// Throughput of the client's pure parsers, in bytes per second of input: finding and parsing a
// header block, looking a header up (once per progress call), decoding chunked bodies of several
// chunk sizes fed as the client feeds them, and escaping and splitting URLs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "http/chunked.h"
#include "http/content_length.h"
#include "http/header_block.h"
#include "http/url.h"

namespace {

using namespace bgfetch::http;
using bgfetch::BoundedString;

// A fixed response head of fourteen fields, closed by the empty line that ends a header block.
// Content-Length comes last, so a search from the front passes thirteen other fields before it
// matches.
std::string TypicalHead()
{
    return "HTTP/1.1 200 OK\r\n"
           "Date: Tue, 22 Dec 2026 15:00:00 GMT\r\n"
           "Server: Apache/2.4.57 (Debian)\r\n"
           "Last-Modified: Mon, 21 Dec 2026 09:12:44 GMT\r\n"
           "ETag: \"4000000-5f1c2a3b4c5d6\"\r\n"
           "Accept-Ranges: bytes\r\n"
           "Cache-Control: max-age=3600, public\r\n"
           "Expires: Tue, 22 Dec 2026 16:00:00 GMT\r\n"
           "Vary: Accept-Encoding\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "Set-Cookie: session=8f14e45fceea167a5a36dedd4bea2543; Path=/; HttpOnly\r\n"
           "Keep-Alive: timeout=5, max=100\r\n"
           "Connection: Keep-Alive\r\n"
           "Content-Type: application/octet-stream\r\n"
           "Content-Length: 268435456\r\n"
           "\r\n";
}

void BM_FindHeaderBlockEnd(benchmark::State& state)
{
    // Built once ahead of the loop, so the string's allocation stays out of the measured time.
    const std::string head = TypicalHead();
    for (auto _ : state) {
        // The result goes nowhere else; without DoNotOptimize the compiler could drop the call and
        // the loop would time nothing.
        benchmark::DoNotOptimize(FindHeaderBlockEnd(head.data(), head.size(), 0));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_FindHeaderBlockEnd);

void BM_ParseHeaderBlock(benchmark::State& state)
{
    const std::string head = TypicalHead();
    for (auto _ : state) {
        // A new ResponseHead for each pass keeps fields of the previous parse out, and puts its
        // construction and destruction into the measured time.
        ResponseHead parsed;
        benchmark::DoNotOptimize(ParseHeaderBlock(head, &parsed));
        benchmark::DoNotOptimize(parsed.headers.begin());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_ParseHeaderBlock);

// What each progress call of the library does: find Content-Length and read it as atoi would.
void BM_ProgressLookup(benchmark::State& state)
{
    // Parsed once outside the loop, so only the lookup and the number's conversion are timed.
    ResponseHead parsed;
    ParseHeaderBlock(TypicalHead(), &parsed);
    for (auto _ : state) {
        std::string value;
        std::int32_t announced =
            FindHeaderValue(parsed.headers, "Content-Length", &value) ? AnnouncedLength(value) : 0;
        benchmark::DoNotOptimize(announced);
    }
    // Counts lookups, not bytes: the result reads as progress calls per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ProgressLookup);

// A chunked body of 1 MiB in chunks of state.range(0) bytes, fed in receives of 4096 bytes and
// decoded in place, as the client does.
void BM_ChunkedDecode(benchmark::State& state)
{
    const auto chunk = static_cast<std::size_t>(state.range(0));
    const std::size_t body = std::size_t{1} << 20;
    std::string encoded;
    for (std::size_t offset = 0; offset < body; offset += chunk) {
        // The last chunk takes what remains. The registered sizes all divide 1 MiB, so the shorter
        // piece matters only for a size such as 1000, whose last chunk holds 576 bytes.
        std::size_t piece = std::min(chunk, body - offset);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", piece);
        encoded += line;
        encoded.append(piece, 'x');
        encoded += "\r\n";
    }
    // The zero-size chunk and the empty line after it end the body. With 16-byte chunks the whole
    // is 65536 * (4 + 16 + 2) + 5 = 1441797 bytes.
    encoded += "0\r\n\r\n";
    std::vector<char> work(encoded.size());
    for (auto _ : state) {
        // Decoding in place overwrites the input, so each pass needs the encoded bytes restored;
        // the pause keeps that copy out of the result.
        state.PauseTiming();
        std::copy(encoded.begin(), encoded.end(), work.begin());
        state.ResumeTiming();
        ChunkedDecoder decoder;
        std::size_t decoded = 0;
        std::size_t fed = 0;
        while (fed < work.size() && decoder.status() == ChunkedDecoder::Status::NeedMore) {
            std::size_t size = std::min<std::size_t>(4096, work.size() - fed);
            // The undecoded bytes left over from the last receive lie right after `decoded`.
            std::size_t consumed = 0;
            std::size_t produced = 0;
            // Output may share the buffer because it trails the input by the framing removed. With
            // 1024-byte chunks, 4096 consumed bytes hold three whole chunks (3 * 1031) and a
            // 5-byte size line with 998 data bytes: 4070 decoded, 26 behind.
            decoder.Decode(work.data() + fed, size, work.data() + decoded, &consumed, &produced);
            decoded += produced;
            fed += consumed;
        }
        // Catches a decoder that stopped early or failed; only the length is compared, not the
        // bytes. SkipWithError does not leave the loop itself, hence the break.
        if (decoded != body) {
            state.SkipWithError("chunked body decoded to the wrong length");
            break;
        }
    }
    // Encoded bytes, framing included, so small chunks are credited for their size lines too.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
// From many chunks within one receive (16) to one chunk spread over more than sixteen receives
// (65536).
BENCHMARK(BM_ChunkedDecode)->Arg(16)->Arg(1024)->Arg(4096)->Arg(65536);

std::string LongUrl()
{
    std::string url = "http://downloads.example.org:8080/releases/2026/12/";
    for (int i = 0; i < 12; ++i) {
        url += "file name with spaces & (brackets) #" + std::to_string(i) + "/";
    }
    url += "archive.tar.gz?mirror=eu&token=8f14e45fceea167a5a36dedd4bea2543#top";
    return url;
}

void BM_EscapeUrl(benchmark::State& state)
{
    const std::string url = LongUrl();
    for (auto _ : state) {
        BoundedString<kMaxEscapedUrl> escaped;
        benchmark::DoNotOptimize(EscapeUrl(url, &escaped));
        benchmark::DoNotOptimize(escaped.data());
    }
    // Counts the URL's bytes before escaping, whatever length the escaped text has.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * url.size()));
}
BENCHMARK(BM_EscapeUrl);

void BM_SplitUrl(benchmark::State& state)
{
    const std::string url = LongUrl();
    for (auto _ : state) {
        Url split;
        // Takes the raw URL, not EscapeUrl's result, so the two costs stay apart.
        benchmark::DoNotOptimize(SplitUrl(url, 80, &split));
        benchmark::DoNotOptimize(split.path.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * url.size()));
}
BENCHMARK(BM_SplitUrl);

// At 47 bytes the fixed cost per call weighs more, so its bytes per second are not directly
// comparable with the long URL's.
void BM_SplitShortUrl(benchmark::State& state)
{
    const std::string url = "http://127.0.0.1:8080/bytes/1024?framing=length";
    for (auto _ : state) {
        Url split;
        benchmark::DoNotOptimize(SplitUrl(url, 80, &split));
        benchmark::DoNotOptimize(split.path.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * url.size()));
}
BENCHMARK(BM_SplitShortUrl);

}  // namespace

BENCHMARK_MAIN();

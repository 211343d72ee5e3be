// The chunked decoder: any input decodes the same whole, in pieces and in place; a body encoded
// here with any chunk sizes, extensions and trailer decodes back to itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "http/chunked.h"

using bgfetch::http::ChunkedDecoder;
using Status = ChunkedDecoder::Status;

namespace {

struct Outcome {
    Status status = Status::NeedMore;
    std::size_t consumed = 0;  // input bytes used in all
    std::string data;
    std::uint64_t announced = 0;
};

// Feeds the whole input at once, decoding in place as the client does.
Outcome DecodeWhole(const std::string& input)
{
    Outcome outcome;
    std::string buffer = input;
    ChunkedDecoder decoder;
    std::size_t produced = 0;
    outcome.status = decoder.Decode(buffer.data(), buffer.size(), buffer.data(), &outcome.consumed,
                                    &produced);
    FUZZ_CHECK(outcome.consumed <= input.size() && produced <= outcome.consumed);
    FUZZ_CHECK(outcome.status == Status::Done || outcome.consumed == input.size() ||
               outcome.status == Status::Failed);
    outcome.data = buffer.substr(0, produced);
    outcome.announced = decoder.announcedTotal();
    FUZZ_CHECK(decoder.status() == outcome.status);
    return outcome;
}

// Feeds the input in pieces of the given sizes into a separate output buffer.
Outcome DecodeInPieces(const std::string& input, const std::vector<std::size_t>& pieces)
{
    Outcome outcome;
    ChunkedDecoder decoder;
    std::size_t at = 0;
    std::size_t piece = 0;
    while (outcome.status == Status::NeedMore && at < input.size()) {
        std::size_t size = pieces.empty() ? 1 : pieces[piece++ % pieces.size()];
        size = std::min(size, input.size() - at);
        std::string out(size, '\0');
        std::size_t consumed = 0;
        std::size_t produced = 0;
        outcome.status = decoder.Decode(input.data() + at, size, out.data(), &consumed, &produced);
        FUZZ_CHECK(consumed <= size && produced <= consumed);
        if (outcome.status == Status::NeedMore) FUZZ_CHECK(consumed == size);
        outcome.data.append(out, 0, produced);
        outcome.consumed += consumed;
        at += size;
    }
    outcome.announced = decoder.announcedTotal();
    // Done or failed, it stays so and takes nothing more.
    if (outcome.status != Status::NeedMore) {
        char byte = '0';
        char out = 0;
        std::size_t consumed = 7;
        std::size_t produced = 7;
        FUZZ_CHECK(decoder.Decode(&byte, 1, &out, &consumed, &produced) == outcome.status);
        FUZZ_CHECK(consumed == 0 && produced == 0);
    }
    return outcome;
}

std::string Hex(std::uint64_t value, bool upper, std::size_t leadingZeros)
{
    char text[32];
    std::snprintf(text, sizeof text, upper ? "%llX" : "%llx", static_cast<unsigned long long>(value));
    return std::string(leadingZeros, '0') + text;
}

// Encodes `body` in chunks whose sizes, extensions, line ends and trailer the provider picks.
std::string Encode(FuzzedDataProvider& provider, const std::string& body)
{
    std::string out;
    const bool bareLf = provider.ConsumeBool();
    const char* eol = bareLf ? "\n" : "\r\n";
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t size = provider.ConsumeIntegralInRange<std::size_t>(1, body.size() - at);
        out += Hex(size, provider.ConsumeBool(), provider.ConsumeIntegralInRange<std::size_t>(0, 3));
        if (provider.ConsumeBool()) out += " ;name=\"va;lue\"";
        out += eol;
        out.append(body, at, size);
        out += eol;
        at += size;
    }
    out += Hex(0, false, provider.ConsumeIntegralInRange<std::size_t>(0, 2));
    if (provider.ConsumeBool()) out += ";last";
    out += eol;
    for (int n = provider.ConsumeIntegralInRange<int>(0, 2); n > 0; --n) out += "Trailer: x" + std::string(eol);
    out += eol;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const bool encodeBody = provider.ConsumeBool();
    std::vector<std::size_t> pieces(provider.ConsumeIntegralInRange<std::size_t>(0, 8));
    for (std::size_t& piece : pieces) piece = provider.ConsumeIntegralInRange<std::size_t>(1, 300);

    std::string input;
    std::string body;
    std::string after;
    if (encodeBody) {
        body = provider.ConsumeRandomLengthString(4096);
        after = provider.ConsumeRandomLengthString(64);
        input = Encode(provider, body) + after;
    } else {
        input = provider.ConsumeRemainingBytesAsString();
    }

    const Outcome whole = DecodeWhole(input);
    const Outcome split = DecodeInPieces(input, pieces);
    const Outcome single = DecodeInPieces(input, {1});
    for (const Outcome* other : {&split, &single}) {
        FUZZ_CHECK(other->status == whole.status);
        // A failure reports nothing of the call that failed, so only what was whole compares.
        if (whole.status != Status::Failed) {
            FUZZ_CHECK(other->data == whole.data);
            FUZZ_CHECK(other->consumed == whole.consumed && other->announced == whole.announced);
        }
    }
    // No data comes out beyond what the chunk sizes announced; once done, exactly that much.
    FUZZ_CHECK(whole.data.size() <= whole.announced);
    if (whole.status == Status::Done) {
        FUZZ_CHECK(whole.data.size() == whole.announced);
    }
    if (encodeBody) {
        FUZZ_CHECK(whole.status == Status::Done);
        FUZZ_CHECK(whole.data == body);
        FUZZ_CHECK(whole.consumed == input.size() - after.size());
    }
    return 0;
}

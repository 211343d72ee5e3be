// A resume's decisions on what a server sent: the validator a 200 names, which goes back to the
// server in an If-Range line, and whether a 206's Content-Range continues a body. Each is checked
// against what it promises: a validator is one header line's worth of visible bytes, and a range
// that continues a body starts where asked and ends at the whole length.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "http/header_block.h"
#include "http/resume.h"

using namespace bgfetch::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const std::uint64_t held = provider.ConsumeIntegralInRange<std::uint64_t>(0, 1 << 20);
    const std::uint64_t complete =
        provider.ConsumeBool() ? UINT64_MAX : provider.ConsumeIntegral<std::uint64_t>();
    const std::string range = provider.ConsumeRandomLengthString(64);
    const std::string headers = provider.ConsumeRemainingBytesAsString();

    ContentRange parsed;
    if (ParseContentRange(range, &parsed)) {
        FUZZ_CHECK(parsed.first <= parsed.last);
        FUZZ_CHECK(parsed.complete == UINT64_MAX || parsed.last < parsed.complete);
    }
    std::int64_t seconds = 0;
    (void)ParseHttpDate(range, &seconds);

    ResponseHead head;
    if (ParseHeaderBlock("HTTP/1.1 206 Partial Content\r\n" + headers + "\r\n\r\n", &head) !=
        bgfetch::Failure::None) {
        return 0;
    }
    Validator validator;
    if (ResumeValidatorOf(head, &validator)) {
        FUZZ_CHECK(!validator.empty());
        for (char c : validator.view()) {
            const auto byte = static_cast<unsigned char>(c);
            FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);  // nothing that could end or bend the line
        }
    }
    ContentRange continued;
    if (RefuseContinuation(head, held, complete, &continued) == nullptr) {
        FUZZ_CHECK(continued.first == held);
        FUZZ_CHECK(continued.last + 1 == continued.complete);
        FUZZ_CHECK(complete == UINT64_MAX || continued.complete == complete);
    }
    return 0;
}

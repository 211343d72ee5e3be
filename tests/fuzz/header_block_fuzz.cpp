// The header block: finding its end, fed whole or in pieces, and parsing it; the Content-Length
// readings of every header found.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "base/ascii.h"
#include "http/content_length.h"
#include "http/header_block.h"

using namespace bgfetch;
using namespace bgfetch::http;

namespace {

bool IsTokenChar(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    for (const char* p = "!#$%&'*+-.^_`|~"; *p != '\0'; ++p) {
        if (c == static_cast<unsigned char>(*p)) return true;
    }
    return false;
}

// atoi held to the 32-bit range, written independently of the library.
std::int32_t ReferenceAnnounced(const std::string& value)
{
    std::size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || (value[i] >= '\t' && value[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    long long magnitude = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (value[i] - '0');
        if (magnitude > 1LL << 31) magnitude = 1LL << 31;
    }
    long long result = negative ? -magnitude : magnitude;
    if (result > INT32_MAX) result = INT32_MAX;
    return static_cast<std::int32_t>(result);
}

void CheckContentLength(const std::string& value)
{
    FUZZ_CHECK(AnnouncedLength(value) == ReferenceAnnounced(value));
    std::uint64_t length = 12345;
    if (ParseContentLength(value, 1000000, &length)) {
        FUZZ_CHECK(length <= 1000000);
        // A length that is accepted reads the same as what atoi announces, for small values.
        FUZZ_CHECK(static_cast<std::int64_t>(length) ==
                   ReferenceAnnounced(value.substr(0, value.find(','))));
    } else {
        FUZZ_CHECK(length == 12345);  // a failed parse leaves the result alone
    }
    // Without a limit of its own, a value is taken only when it fits 64 bits: digits beyond
    // that must not wrap around to a small length.
    std::uint64_t wide = 0;
    if (ParseContentLength(value, UINT64_MAX, &wide)) {
        std::size_t i = value.find_first_of("0123456789");
        FUZZ_CHECK(i != std::string::npos);
        while (i + 1 < value.size() && value[i] == '0') ++i;
        std::size_t digits = 0;
        unsigned __int128 exact = 0;
        for (; i < value.size() && value[i] >= '0' && value[i] <= '9' && digits <= 20;
             ++i, ++digits) {
            exact = exact * 10 + static_cast<unsigned>(value[i] - '0');
        }
        FUZZ_CHECK(digits <= 20 && exact <= UINT64_MAX && exact == wide);
    }
}

// The status code as the status line carries it: after the first run of blanks, 1 to 9 digits;
// -1 otherwise.
std::int32_t ReferenceStatus(std::string line)
{
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::replace(line.begin(), line.end(), '\r', ' ');  // a bare CR counts as a space
    std::size_t i = line.find_first_of(" \t");
    if (i == std::string::npos) return -1;
    // Only an HTTP/1.x version makes a status line.
    const std::string version = line.substr(0, i);
    if (version.size() != 8 || version.compare(0, 7, "HTTP/1.") != 0 || version[7] < '0' ||
        version[7] > '9') {
        return -1;
    }
    i = line.find_first_not_of(" \t", i);
    std::int64_t code = 0;
    std::size_t digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
        if (digits < 10) code = code * 10 + (line[i] - '0');
    }
    return digits == 0 || digits > 9 ? -1 : static_cast<std::int32_t>(code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const std::size_t step = provider.ConsumeIntegralInRange<std::size_t>(1, 64);
    const std::string bytes = provider.ConsumeRemainingBytesAsString();

    // The end found in one scan, and found again when the bytes come in pieces.
    const std::size_t end = FindHeaderBlockEnd(bytes.data(), bytes.size(), 0);
    FUZZ_CHECK(end <= bytes.size());
    std::size_t scanned = 0;
    std::size_t endInPieces = 0;
    for (std::size_t held = 0; held < bytes.size() && endInPieces == 0;) {
        held = std::min(bytes.size(), held + step);
        endInPieces = FindHeaderBlockEnd(bytes.data(), held, scanned);
        scanned = held;
    }
    FUZZ_CHECK(endInPieces == end);
    if (end == 0) {
        // Nothing in the bytes looks like the blank line.
        FUZZ_CHECK(bytes.find("\n\n") == std::string::npos &&
                   bytes.find("\n\r\n") == std::string::npos);
        return 0;
    }
    FUZZ_CHECK(bytes[end - 1] == '\n');
    FUZZ_CHECK(FindHeaderBlockEnd(bytes.data(), end - 1, 0) == 0);  // the first blank line

    const std::string block = bytes.substr(0, end);
    ResponseHead head;
    const bool parsed = ParseHeaderBlock(block, &head) == Failure::None;
    ResponseHead again;
    FUZZ_CHECK((ParseHeaderBlock(block, &again) == Failure::None) == parsed);
    const std::int32_t status = ReferenceStatus(block.substr(0, block.find('\n')));
    FUZZ_CHECK(parsed == (status >= 0));
    if (!parsed) {
        return 0;
    }
    FUZZ_CHECK(head.statusCode == status);
    FUZZ_CHECK(again.statusCode == head.statusCode && again.headers.size() == head.headers.size());
    for (std::size_t i = 0; i < head.headers.size(); ++i) {
        FUZZ_CHECK(again.headers[i].name == head.headers[i].name &&
                   again.headers[i].value == head.headers[i].value);
    }
    for (const HeaderField& field : head.headers) {
        const std::string name(field.name);
        const std::string value(field.value);
        FUZZ_CHECK(!name.empty());
        for (char c : name) FUZZ_CHECK(IsTokenChar(static_cast<unsigned char>(c)));
        for (char c : value) FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
        if (!value.empty()) {
            FUZZ_CHECK(value.front() != ' ' && value.front() != '\t');
            FUZZ_CHECK(value.back() != ' ' && value.back() != '\t');
        }
        // Repeated names, in any letter case, come back joined in order.
        std::string joined;
        bool first = true;
        for (const HeaderField& other : head.headers) {
            if (!ascii::EqualsIgnoreCase(other.name, name)) continue;
            if (!first) joined.push_back(',');
            joined += other.value;
            first = false;
        }
        std::string found;
        FUZZ_CHECK(FindHeaderValue(head.headers, name, &found) && found == joined);
        CheckContentLength(found);
        FUZZ_CHECK(HasToken(value + ", x", value.substr(0, value.find(','))) ||
                   value.find_first_of(" \t") != std::string::npos);
    }
    std::string none;
    FUZZ_CHECK(!FindHeaderValue(head.headers, "No-Such-Header:", &none));
    return 0;
}

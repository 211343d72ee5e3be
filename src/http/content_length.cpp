/*
 * Reads a Content-Length value in two independent ways: one cannot fail and pins large numbers to
 * the 32-bit bounds, the other can refuse the value and writes its result only once the whole list
 * has passed. Both stop at the first byte after the digits, so "12abc" gives 12.
 */
#include "http/content_length.h"

#include "base/ascii.h"

namespace bgfetch::http {
using ascii::IsDigit;
using ascii::IsSpace;

std::int32_t AnnouncedLength(std::string_view value)
{
    std::size_t i = 0;
    while (i < value.size() && IsSpace(value[i])) ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
        negative = value[i] == '-';
        ++i;
    }
    // Held as the distance from 0, up to one past the largest positive value.
    constexpr std::int64_t kCeiling = std::int64_t{INT32_MAX} + 1;
    std::int64_t magnitude = 0;
    for (; i < value.size() && IsDigit(value[i]); ++i) {
        magnitude = magnitude * 10 + (value[i] - '0');
        // Clamping after each digit keeps the next multiplication far inside 64 bits, however many
        // digits follow.
        if (magnitude > kCeiling) magnitude = kCeiling;
    }
    if (negative) {
        return static_cast<std::int32_t>(-magnitude);
    }
    // The ceiling is INT32_MIN's magnitude, so "-2147483648" is exact above, while "2147483648"
    // becomes 2147483647 here.
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(magnitude);
}

bool ParseContentLength(std::string_view value, std::uint64_t limit, std::uint64_t* length)
{
    bool first = true;
    std::uint64_t result = 0;
    while (true) {
        std::size_t comma = value.find(',');
        std::string_view element = value.substr(0, comma);
        std::size_t i = 0;
        while (i < element.size() && IsSpace(element[i])) ++i;
        if (i < element.size() && element[i] == '+') ++i;
        // A '-' was not skipped, so it fails here, as does the empty element after the comma in
        // "5,".
        if (i >= element.size() || !IsDigit(element[i])) {
            return false;
        }
        std::uint64_t number = 0;
        for (; i < element.size() && IsDigit(element[i]); ++i) {
            // Checked before it is taken, so a long run of digits cannot wrap past the limit.
            const std::uint64_t digit = static_cast<std::uint64_t>(element[i] - '0');
            // With limit 25, "26" reaches number 2 and digit 6: 2 > 2 is false, but 6 > 25 - 20
            // refuses it. The first test also keeps the subtraction from wrapping below 0.
            if (number > limit / 10 || digit > limit - number * 10) {
                return false;
            }
            number = number * 10 + digit;
        }
        // Numbers are compared, not text: "5, 05" passes as 5.
        if (!first && number != result) {
            return false;
        }
        result = number;
        first = false;
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    *length = result;
    return true;
}

}  // namespace bgfetch::http

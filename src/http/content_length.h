// Content-Length as announced to the host and as used for framing.
#pragma once

#include <cstdint>
#include <string_view>

namespace bgfetch::http {

// The value as the C run-time's atoi reads it (leading white space, an optional sign, then the
// decimal digits up to the first other byte; 0 without digits), held to the 32-bit signed range.
std::int32_t AnnouncedLength(std::string_view value);

// The body length for framing. Reads each comma-separated element the same way, but fails on an
// element without a leading digit, a negative one, one above `limit`, or elements that differ
// (RFC 9110 8.6: repeated identical values may be merged into one list).
bool ParseContentLength(std::string_view value, std::uint64_t limit, std::uint64_t* length);

}  // namespace bgfetch::http

// What a resumed download rests on, as pure decisions on parsed heads (RFC 9110 13.1.4, 14.2,
// 14.4, 15.3.7), no I/O: whether a 200 response names a validator that proves the same entity in
// an If-Range, and whether a 206 continues the body from the byte asked for.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bounded_string.h"
#include "http/header_block.h"

namespace bgfetch::http {

// An If-Range value: a strong entity-tag with its quotes, or an HTTP date.
using Validator = BoundedString<256>;

// The validator of a 200 response that a resume may send in If-Range: a strong ETag (RFC 9110
// 8.8.3: not W/, quoted, its bytes %x21 / %x23-7E / obs-text), else a Last-Modified that is
// strong by RFC 9110 13.1.4's rule: in IMF-fixdate, with a Date of the response at least one
// second after it. False when there is none, or when "Accept-Ranges: none" refuses ranges.
bool ResumeValidatorOf(const ResponseHead& head, Validator* validator);

// RFC 9110 14.4: "bytes FIRST-LAST/COMPLETE"; COMPLETE may be "*" (unknown: `complete` is
// UINT64_MAX). False for anything else, a LAST before FIRST, or a COMPLETE not past LAST.
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t complete = UINT64_MAX;
};
bool ParseContentRange(std::string_view value, ContentRange* range);

// RFC 9110 5.6.7: an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since 1970; false
// for any other form (the obsolete ones are not taken as validators).
bool ParseHttpDate(std::string_view text, std::int64_t* seconds);

// Why a 206 does not continue a body of which `held` bytes are in hand, out of `complete` (the
// first response's length; UINT64_MAX when it had none): null when it does, with its range in
// `*range`. Its Content-Range must start at `held`, run to the end and name the same length.
const char* RefuseContinuation(const ResponseHead& partial, std::uint64_t held,
                               std::uint64_t complete, ContentRange* range);

// The pause before a resume attempt, after `failed` attempts in a row that brought nothing (0
// for the first): `firstMs`, doubled for each, at most `maxMs`.
std::uint32_t ResumePauseMs(std::uint32_t failed, std::uint32_t firstMs, std::uint32_t maxMs);

}  // namespace bgfetch::http

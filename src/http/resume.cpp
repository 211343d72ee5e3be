/*
 * Decides whether a broken download can be continued, and whether the answer to a range request
 * fits the bytes in hand. ResumeValidatorOf picks from the first response what proves the entity
 * unchanged, with ParseHttpDate judging the date fallback. RefuseContinuation then checks a 206
 * through ParseContentRange, and ResumePauseMs spaces out the attempts. No state is kept between
 * calls; UINT64_MAX stands for an unknown total length throughout.
 */
#include "http/resume.h"

#include "base/ascii.h"
#include "base/numbers.h"

namespace bgfetch::http {
namespace {

// The first value of header `name`, or empty.
std::string_view FirstValue(const ResponseHead& head, std::string_view name)
{
    std::string_view found;
    VisitHeader(head.headers, name, [&](std::string_view value) {
        found = value;
        return false;
    });
    return found;
}

// How many lines of header `name` the head has, up to 2: one value, or more than one.
int LinesOf(const ResponseHead& head, std::string_view name)
{
    int lines = 0;
    // Stops at the second line, as callers need only tell none, one and several apart.
    VisitHeader(head.headers, name, [&](std::string_view) { return ++lines < 2; });
    return lines;
}

// RFC 9110 8.8.3: entity-tag = [ weak ] opaque-tag; opaque-tag = DQUOTE *etagc DQUOTE.
bool IsStrongEntityTag(std::string_view tag)
{
    // A weak tag fails here because it begins with W, not a quote. The size test keeps a single
    // quote from serving as both ends; an empty tag of two quotes passes.
    if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return false;
    for (char c : tag.substr(1, tag.size() - 2)) {
        // Plain char may be signed, and then bytes from 0x80 up would compare as negative and be
        // refused.
        const auto byte = static_cast<unsigned char>(c);
        if (!(byte == 0x21 || (byte >= 0x23 && byte <= 0x7E) || byte >= 0x80)) return false;
    }
    return true;
}

// `text` of exactly `digits` digits.
bool Digits(std::string_view text, std::size_t digits, std::uint64_t* value)
{
    return text.size() == digits && ParseDecimal(text, UINT64_MAX, value);
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end, where it shifts no other month.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era is 400 years, or 146097 days. For 1970-01-01 the year becomes 1969: era 4, year of
    // era 369, day of year 306, day of era 135080. Then 584388 + 135080 - 719468 is 0.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

}  // namespace

bool ParseHttpDate(std::string_view text, std::int64_t* seconds)
{
    // "Sun, 06 Nov 1994 08:49:37 GMT": 29 bytes, every field at its place.
    static constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The length is tested first, since the fixed offsets here and below are valid only in a text
    // of 29 bytes.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
        return false;
    }
    bool dayName = false;
    for (const char* name : kDays) dayName = dayName || text.substr(0, 3) == name;
    unsigned month = 0;
    for (unsigned i = 0; i < 12; ++i) {
        if (text.substr(8, 3) == kMonths[i]) month = i + 1;
    }
    std::uint64_t day = 0, year = 0, hour = 0, minute = 0, second = 0;
    // A second of 60 is let through for leap seconds and counts as the start of the next minute:
    // 08:49:60 gives the same result as 08:50:00.
    if (!dayName || month == 0 || !Digits(text.substr(5, 2), 2, &day) ||
        !Digits(text.substr(12, 4), 4, &year) || !Digits(text.substr(17, 2), 2, &hour) ||
        !Digits(text.substr(20, 2), 2, &minute) || !Digits(text.substr(23, 2), 2, &second) ||
        day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    const std::int64_t days = DaysFromCivil(static_cast<std::int64_t>(year), month,
                                            static_cast<unsigned>(day));
    *seconds = days * 86400 + static_cast<std::int64_t>(hour * 3600 + minute * 60 + second);
    return true;
}

bool ResumeValidatorOf(const ResponseHead& head, Validator* validator)
{
    validator->Clear();
    bool refused = false;
    // Returning true visits every Accept-Ranges line, so a "none" in a later one refuses too.
    VisitHeader(head.headers, "Accept-Ranges", [&](std::string_view value) {
        refused = refused || HasToken(value, "none");
        return true;
    });
    if (refused) return false;
    // One ETag only: two would leave it open which entity this is.
    const std::string_view tag = ascii::TrimBlanks(FirstValue(head, "ETag"));
    if (LinesOf(head, "ETag") == 1 && IsStrongEntityTag(tag)) {
        return validator->Assign(tag);
    }
    // RFC 9110 13.1.4: a date is strong when the origin's Date is at least a second after it.
    std::int64_t modified = 0, date = 0;
    const std::string_view lastModified = ascii::TrimBlanks(FirstValue(head, "Last-Modified"));
    // A missing header yields an empty text, which ParseHttpDate refuses, so both dates must be
    // present. Equal dates fail: the entity could have changed again within that second.
    if (ParseHttpDate(lastModified, &modified) &&
        ParseHttpDate(ascii::TrimBlanks(FirstValue(head, "Date")), &date) &&
        date - modified >= 1) {
        return validator->Assign(lastModified);
    }
    return false;
}

bool ParseContentRange(std::string_view value, ContentRange* range)
{
    value = ascii::TrimBlanks(value);
    if (value.size() < 6 || !ascii::EqualsIgnoreCase(value.substr(0, 6), "bytes ")) return false;
    value.remove_prefix(6);
    const std::size_t dash = value.find('-');
    const std::size_t slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return false;
    }
    ContentRange parsed;
    // The limit of UINT64_MAX - 1 keeps the largest value free to mean "unknown", and lets a
    // caller add 1 to the last position without overflow.
    if (!ParseDecimal(value.substr(0, dash), UINT64_MAX - 1, &parsed.first) ||
        !ParseDecimal(value.substr(dash + 1, slash - dash - 1), UINT64_MAX - 1, &parsed.last) ||
        parsed.last < parsed.first) {
        return false;
    }
    const std::string_view complete = value.substr(slash + 1);
    if (complete != "*" && (!ParseDecimal(complete, UINT64_MAX - 1, &parsed.complete) ||
                            parsed.complete <= parsed.last)) {
        return false;
    }
    *range = parsed;
    return true;
}

const char* RefuseContinuation(const ResponseHead& partial, std::uint64_t held,
                               std::uint64_t complete, ContentRange* range)
{
    const int ranges = LinesOf(partial, "Content-Range");
    if (ranges == 0) {
        return "a 206 without Content-Range";
    }
    if (ranges != 1 || !ParseContentRange(FirstValue(partial, "Content-Range"), range)) {
        return "a Content-Range that cannot be read";
    }
    // With 1000 bytes held of 5000, only "bytes 1000-4999/5000" passes this and the two checks
    // below. Another start would leave a gap or repeat bytes.
    if (range->first != held) {
        return "a Content-Range that does not start at the bytes held";
    }
    if (range->complete == UINT64_MAX || range->last + 1 != range->complete) {
        return "a Content-Range that does not run to the end of the body";
    }
    // A first response without a length gives nothing to compare with, so the total named by the
    // 206 is then accepted.
    if (complete != UINT64_MAX && range->complete != complete) {
        return "a Content-Range of another length";
    }
    return nullptr;
}

std::uint32_t ResumePauseMs(std::uint32_t failed, std::uint32_t firstMs, std::uint32_t maxMs)
{
    std::uint64_t pause = firstMs;
    // Doubling stops once the limit is reached, so the 64-bit value cannot overflow however large
    // the count is. From 1000 with a limit of 30000, 3 failures give 8000, and 5 reach 32000,
    // which is cut to 30000.
    for (std::uint32_t i = 0; i < failed && pause < maxMs; ++i) pause *= 2;
    return static_cast<std::uint32_t>(pause < maxMs ? pause : maxMs);
}

}  // namespace bgfetch::http

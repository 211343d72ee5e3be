// Text from outside the library (a server's words and head, a URL from a host or a server) as a
// terminal or a line-based log may show it: each control byte, below 0x20 or 0x7F, becomes "\x"
// and two lower-case hex digits ("\x1b", "\x0a"), so nothing shown can move the cursor, begin an
// escape sequence or start a line of its own. Every other byte stays, so UTF-8 text shows as it
// is; a backslash stays too, so the shown form of shown text is the same text.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/ascii.h"

namespace bgfetch {

// The longest form of one byte: "\x1b".
constexpr std::size_t kMaxShownByte = 4;

constexpr bool IsShownEscaped(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// Appends `text` as shown at out[*used], within `capacity` bytes, and answers how many bytes of
// `text` went in: all of them, or those before the first whose form does not fit whole. No
// terminator is written.
inline std::size_t AppendShown(std::string_view text, char* out, std::size_t capacity,
                               std::size_t* used)
{
    constexpr char kHexDigits[] = "0123456789abcdef";
    std::size_t at = *used;
    std::size_t taken = 0;
    for (; taken < text.size(); ++taken) {
        const char c = text[taken];
        if (!IsShownEscaped(c)) {
            if (at == capacity) break;
            out[at++] = c;
            continue;
        }
        if (capacity - at < kMaxShownByte) break;
        const auto byte = static_cast<unsigned char>(c);
        out[at++] = '\\';
        out[at++] = 'x';
        out[at++] = kHexDigits[byte >> 4];
        out[at++] = kHexDigits[byte & 0xF];
    }
    *used = at;
    return taken;
}

// Where shown text `shown` may be cut at `size` or before it without splitting an escape:
// `size`, or the backslash that begins an escape running past it.
constexpr std::size_t ShownCutPoint(std::string_view shown, std::size_t size)
{
    for (std::size_t back = 1; back < kMaxShownByte && back <= size; ++back) {
        const std::size_t at = size - back;
        if (at + kMaxShownByte <= shown.size() && shown[at] == '\\' && shown[at + 1] == 'x' &&
            ascii::HexValue(shown[at + 2]) >= 0 && ascii::HexValue(shown[at + 3]) >= 0) {
            return at;
        }
    }
    return size;
}

}  // namespace bgfetch

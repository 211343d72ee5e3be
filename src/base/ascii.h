// The few byte classes and comparisons of protocol text (HTTP, URLs, host names). ASCII only and
// locale-free: a byte of 0x80 or above is never a letter, a digit or a blank.
#pragma once

#include <string_view>

namespace bgfetch::ascii {

// RFC 9110 5.6.3: optional white space is spaces and horizontal tabs.
constexpr bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// What the C run-time's isspace takes in the "C" locale.
constexpr bool IsSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

constexpr bool IsUpper(char c)
{
    return c >= 'A' && c <= 'Z';
}

constexpr bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool IsLetterOrDigit(char c)
{
    return IsLetter(c) || IsDigit(c);
}

// The value of a hex digit, or -1.
constexpr int HexValue(char c)
{
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// RFC 9110 5.6.2: tchar, the bytes of a token (a field name, a transfer coding).
constexpr bool IsTokenChar(char c)
{
    if (IsLetterOrDigit(c)) return true;
    for (char t : std::string_view("!#$%&'*+-.^_`|~")) {
        if (c == t) return true;
    }
    return false;
}

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

// The offset of the first byte of `text` that is one of `set`, or npos. One pass over `text`:
// string_view's own find_first_of searches `set` anew for every byte.
constexpr std::size_t FindFirstOf(std::string_view text, std::string_view set)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        for (char c : set) {
            if (text[i] == c) return i;
        }
    }
    return std::string_view::npos;
}

// `text` without the blanks at either end.
constexpr std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace bgfetch::ascii

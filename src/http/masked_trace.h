// The client's trace lines that may carry secrets: a head's lines and URLs, with the values of
// cookie and credential fields (folded continuation lines included) and the user information of
// URLs ("http://user:password@host/", "http:\\user:password@host/") hidden. Each is found on the
// whole value before a line is cut, so a cut never shows what the whole would hide. Lines
// without secrets go through platform::TraceLine. Every line is written as base/shown_text.h
// shows text: no control byte of a server or a URL reaches a terminal or a log.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/trace_line.h"

namespace bgfetch::http {

// Whether a header field's value is never traced: Cookie, Set-Cookie, their RFC 2965 forms
// Cookie2 and Set-Cookie2, Authorization and Proxy-Authorization, letter case ignored.
bool IsSecretField(std::string_view name);

// A line put together in a buffer of the caller's, its control bytes escaped as AppendShown
// writes them: what does not fit is cut, never within an escape, and a cut line ends in "...".
// Nothing is allocated.
class TraceText {
public:
    TraceText(char* data, std::size_t capacity) : data_(data), capacity_(capacity) {}

    void Append(std::string_view text);
    // Appends `text` with the user information of every URL in it hidden, as leniently as any
    // parser reads it. A URL's authority begins after each run of two or more "/" or "\" (a
    // browser takes "\" for "/"), after the ":" of a scheme that browsers read so ("http:",
    // "https:", "ws:", "wss:", "ftp:", "file:") and any run of slashes after it, and, with
    // `urlAtStart` (a URL as a host gave it, which gets "http://" in front when it has no "//"),
    // at offset 0. From there (from the first "//" of the run on, which RFC 3986 reads as the
    // authority's start) up to the last "@" before the next "/" becomes "[hidden]"; when no
    // "@" comes before that "/" but a ":" with text after it does, up to the last "@" before the
    // "/" after the URL's next "@" ("http://user:p/w@h/" hides "user:p/w"). That covers what the
    // client takes for user information (an "@" before the first "/", "?" or "#") and a password
    // with "?", "#", "/" or blanks in it as well; a path with an "@" after a port
    // ("http://h:81/@x") is hidden with it.
    void AppendMasked(std::string_view text, bool urlAtStart);
    // Keeps the first `size` bytes, or fewer where an escape would be cut, and ends the line in
    // "..." (within the capacity).
    void Cut(std::size_t size);

    std::size_t size() const { return size_; }
    std::string_view view() const { return std::string_view(data_, size_); }

private:
    char* data_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    bool cut_ = false;
};

// The lines of a head `text` (CR LF or LF ends), each behind `prefix`, up to `limit` bytes of
// text in all; a line cut by the limit, or by the 1 KiB of a line, ends in "...". Secret field
// values, and the continuation lines that fold them (RFC 9112 5.2: a line beginning with a blank
// continues the field before it), become "[hidden]"; URLs lose their user information.
void TraceLines(platform::Trace* trace, const char* prefix, std::string_view text,
                std::size_t limit);

}  // namespace bgfetch::http

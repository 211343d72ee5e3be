// The response's header block: finding its end and parsing the status line and header fields.
// No I/O: the client feeds it the bytes it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bgfetch::http {

// The most a header block (status line, header lines and blank line) may take.
constexpr std::size_t kMaxHeaderBlock = std::size_t{1} << 20;

using Header = std::pair<std::string, std::string>;

struct ResponseHead {
    std::int32_t statusCode = -1;
    bool http10 = false;  // the status line names HTTP/1.0 (or earlier)
    std::vector<Header> headers;
};

// RFC 9112 2.2: a client should ignore at least one empty line before the status line; some
// servers send one after an interim response. More than this many fail the response.
constexpr std::size_t kMaxEmptyLinesBeforeStatus = 4;

// The bytes of the empty lines (CR LF or LF) at the start of `data`, adding their number to
// `*lines`. A CR at the very end is not counted: its LF may still come.
std::size_t SkipEmptyLines(const char* data, std::size_t size, std::size_t* lines);

// The offset just past the blank line that ends the header block in `data`, or 0 while it has not
// arrived. Lines end in CR LF or a bare LF. Scanning begins at `from`, so a caller that adds bytes
// passes the size it scanned before and nothing is scanned twice.
std::size_t FindHeaderBlockEnd(const char* data, std::size_t size, std::size_t from);

// Parses a whole header block. False when the status line carries no decimal status code after
// its first run of white space. A bare CR counts as a space (RFC 9112 2.2); header lines that
// cannot be parsed (no colon, a name that is not a token, a NUL) are skipped.
bool ParseHeaderBlock(std::string_view block, ResponseHead* head);

// Finds a header by name, letter case ignored; repeated headers give their values joined by ",".
bool FindHeaderValue(const std::vector<Header>& headers, std::string_view name, std::string* value);

// Whether a comma-separated header value holds `token`, letter case ignored.
bool HasToken(std::string_view value, std::string_view token);

}  // namespace bgfetch::http

// The response's header block: finding its end and parsing the status line and header fields.
// No I/O: the client feeds it the bytes it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "http/failure.h"

namespace bgfetch::http {

// The most a header block (status line, header lines and blank line) may take.
constexpr std::size_t kMaxHeaderBlock = std::size_t{1} << 20;

struct HeaderField {
    std::string_view name;
    std::string_view value;  // without the blanks at either end; continuation lines joined
};

// The header fields of one response. It owns a normalised copy of the header block, into which
// the fields point, so it stays valid whatever becomes of the bytes it was parsed from. Moved,
// never copied; filled only by ParseHeaderBlock.
class HeaderList {
public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    HeaderList(HeaderList&& other) noexcept { *this = static_cast<HeaderList&&>(other); }
    HeaderList& operator=(HeaderList&& other) noexcept;
    ~HeaderList();

    const HeaderField* begin() const { return fields_; }
    const HeaderField* end() const { return fields_ + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const HeaderField& operator[](std::size_t i) const { return fields_[i]; }

private:
    friend Failure ParseHeaderBlock(std::string_view block, struct ResponseHead* head);

    void* storage_ = nullptr;  // the block's copy, then the fields
    HeaderField* fields_ = nullptr;
    std::size_t size_ = 0;
};

struct ResponseHead {
    std::int32_t statusCode = -1;
    bool http10 = false;      // the status line names HTTP/1.0 (or earlier)
    std::string_view reason;  // the status line's words after the code, kept with the headers
    HeaderList headers;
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

// Parses a whole header block: None, BadStatusLine when the status line carries no decimal
// status code after its first run of white space, or OutOfMemory. A bare CR counts as a space
// (RFC 9112 2.2); header lines that cannot be parsed (no colon, a name that is not a token, a
// NUL) are skipped. One allocation, of about the block's size; nothing throws.
Failure ParseHeaderBlock(std::string_view block, ResponseHead* head);

// Hands the value of each field named `name` (letter case ignored) to `visit`, in order, until
// it returns false. Whether there was one.
template <class Visit>
bool VisitHeader(const HeaderList& headers, std::string_view name, Visit visit)
{
    bool found = false;
    for (const HeaderField& field : headers) {
        if (!ascii::EqualsIgnoreCase(field.name, name)) continue;
        found = true;
        if (!visit(field.value)) break;
    }
    return found;
}

// Whether `headers` hold one of that name at least, letter case ignored.
inline bool HasHeader(const HeaderList& headers, std::string_view name)
{
    return VisitHeader(headers, name, [](std::string_view) { return false; });
}

// Finds a header by name, letter case ignored; repeated headers give their values joined by ",".
// It allocates: for tests and diagnosis, never on a transfer's path.
bool FindHeaderValue(const HeaderList& headers, std::string_view name, std::string* value);

// Whether a comma-separated header value holds `token`, letter case ignored.
bool HasToken(std::string_view value, std::string_view token);

}  // namespace bgfetch::http

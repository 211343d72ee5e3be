#include "http/header_block.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"

namespace bgfetch::http {
namespace {

using ascii::IsBlank;
using ascii::TrimBlanks;

// The most digits a status code may have; real ones have three.
constexpr std::size_t kMaxStatusDigits = 9;

// The version token of an HTTP/1.x status line (RFC 9112 2.3: case-sensitive). Anything else,
// such as "SSH-2.0" or "ICY", is another protocol answering.
bool IsHttp1Version(std::string_view version)
{
    return version.size() == 8 && version.substr(0, 7) == "HTTP/1." && ascii::IsDigit(version[7]);
}

bool ParseStatusLine(std::string_view line, ResponseHead* head)
{
    std::size_t blank = 0;
    while (blank < line.size() && !IsBlank(line[blank])) ++blank;
    std::size_t digits = blank;
    while (digits < line.size() && IsBlank(line[digits])) ++digits;
    if (blank == line.size() || !IsHttp1Version(line.substr(0, blank))) {
        return false;
    }
    std::int32_t code = 0;
    std::size_t count = 0;
    for (; digits + count < line.size(); ++count) {
        char c = line[digits + count];
        if (!ascii::IsDigit(c)) break;
        if (count == kMaxStatusDigits) return false;
        code = code * 10 + (c - '0');
    }
    if (count == 0) {
        return false;
    }
    head->statusCode = code;
    head->reason = TrimBlanks(line.substr(digits + count));
    head->http10 = line.substr(0, blank) == "HTTP/1.0";
    return true;
}

}  // namespace

std::size_t SkipEmptyLines(const char* data, std::size_t size, std::size_t* lines)
{
    std::size_t at = 0;
    while (at < size) {
        if (data[at] == '\n') {
            at += 1;
        } else if (data[at] == '\r' && at + 1 < size && data[at + 1] == '\n') {
            at += 2;
        } else {
            break;
        }
        ++*lines;
    }
    return at;
}

std::size_t FindHeaderBlockEnd(const char* data, std::size_t size, std::size_t from)
{
    // The blank line is LF, or CR LF, right after the LF of the line before it (or at the start).
    std::size_t i = from > 2 ? from - 2 : 0;
    while (i < size) {
        const void* found = std::memchr(data + i, '\n', size - i);
        if (found == nullptr) {
            return 0;
        }
        std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        if (lf + 1 < size && data[lf + 1] == '\n') {
            return lf + 2;
        }
        if (lf + 2 < size && data[lf + 1] == '\r' && data[lf + 2] == '\n') {
            return lf + 3;
        }
        i = lf + 1;
    }
    return 0;
}

HeaderList& HeaderList::operator=(HeaderList&& other) noexcept
{
    if (this != &other) {
        std::free(storage_);
        storage_ = other.storage_;
        fields_ = other.fields_;
        size_ = other.size_;
        other.storage_ = nullptr;
        other.fields_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

HeaderList::~HeaderList()
{
    std::free(storage_);
}

Failure ParseHeaderBlock(std::string_view block, ResponseHead* head)
{
    head->statusCode = -1;
    head->http10 = false;
    head->reason = std::string_view();
    head->headers = HeaderList();

    // One block: the text, copied to be normalised in place, then room for a field per line.
    const std::size_t lines =
        static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n')) + 1;
    const std::size_t textSize =
        (block.size() + alignof(HeaderField) - 1) / alignof(HeaderField) * alignof(HeaderField);
    if (lines > (SIZE_MAX - textSize) / sizeof(HeaderField)) {
        return Failure::OutOfMemory;
    }
    void* storage = std::malloc(textSize + lines * sizeof(HeaderField));
    if (storage == nullptr) {
        return Failure::OutOfMemory;
    }
    HeaderList& list = head->headers;
    list.storage_ = storage;
    list.fields_ = reinterpret_cast<HeaderField*>(static_cast<char*>(storage) + textSize);
    char* text = static_cast<char*>(storage);
    if (!block.empty()) std::memcpy(text, block.data(), block.size());

    // Fields are written down over the copy as its lines are read: `written` never passes the
    // start of the line being read, so each line is read before anything lands on it.
    char* written = text;
    auto keep = [&written](std::string_view part) {
        if (!part.empty()) std::memmove(written, part.data(), part.size());
        std::string_view kept(written, part.size());
        written += part.size();
        return kept;
    };
    std::size_t at = 0;
    bool first = true;
    bool lastWasHeader = false;
    while (at < block.size()) {
        const std::size_t lf = std::min(block.find('\n', at), block.size());
        char* lineStart = text + at;
        std::size_t lineSize = lf - at;
        at = lf + 1;
        if (lineSize > 0 && lineStart[lineSize - 1] == '\r') --lineSize;
        // RFC 9112 2.2: a bare CR is taken as a space, so it can neither end a line nor hide one.
        std::replace(lineStart, lineStart + lineSize, '\r', ' ');
        const std::string_view line(lineStart, lineSize);

        if (first) {
            first = false;
            if (!ParseStatusLine(line, head)) {
                return Failure::BadStatusLine;
            }
            written = lineStart + lineSize;  // the status line stays where it is, for `reason`
            continue;
        }
        if (line.empty()) {
            break;
        }
        // RFC 9112 5.5: a NUL is never valid in a field; such a line is dropped.
        if (line.find('\0') != std::string_view::npos) {
            lastWasHeader = false;
            continue;
        }
        // RFC 9112 5.2: a continuation line (obs-fold) is replaced by a space. The value it
        // continues is the last thing written, so it grows in place.
        if (IsBlank(line.front())) {
            const std::string_view more = TrimBlanks(line);
            if (lastWasHeader && !more.empty()) {
                HeaderField& last = list.fields_[list.size_ - 1];
                const char* start = last.value.data();
                if (!last.value.empty()) keep(" ");
                keep(more);
                last.value = std::string_view(start, static_cast<std::size_t>(written - start));
            }
            continue;
        }
        std::size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        bool validName = colon != std::string_view::npos && !name.empty();
        for (std::size_t i = 0; validName && i < name.size(); ++i) {
            validName = ascii::IsTokenChar(name[i]);
        }
        if (!validName) {
            lastWasHeader = false;
            continue;
        }
        const std::string_view value = TrimBlanks(line.substr(colon + 1));
        HeaderField field;
        field.name = keep(name);
        field.value = keep(value);
        list.fields_[list.size_++] = field;
        lastWasHeader = true;
    }
    return head->statusCode >= 0 ? Failure::None : Failure::BadStatusLine;
}

bool FindHeaderValue(const HeaderList& headers, std::string_view name, std::string* value)
{
    bool first = true;
    return VisitHeader(headers, name, [&](std::string_view found) {
        if (first) {
            value->assign(found);
            first = false;
        } else {
            value->push_back(',');
            value->append(found);
        }
        return true;
    });
}

bool HasToken(std::string_view value, std::string_view token)
{
    while (true) {
        std::size_t comma = value.find(',');
        if (ascii::EqualsIgnoreCase(TrimBlanks(value.substr(0, comma)), token)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        value.remove_prefix(comma + 1);
    }
}

}  // namespace bgfetch::http

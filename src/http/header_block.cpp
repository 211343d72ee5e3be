#include "http/header_block.h"

#include <algorithm>
#include <cstring>

#include "http/ascii.h"

namespace bgfetch::http {
namespace {

using ascii::IsBlank;
using ascii::TrimBlanks;

// The most digits a status code may have; real ones have three.
constexpr std::size_t kMaxStatusDigits = 9;

bool ParseStatusLine(std::string_view line, ResponseHead* head)
{
    std::size_t blank = 0;
    while (blank < line.size() && !IsBlank(line[blank])) ++blank;
    std::size_t digits = blank;
    while (digits < line.size() && IsBlank(line[digits])) ++digits;
    if (blank == line.size()) {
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
    std::string_view version = line.substr(0, blank);
    head->http10 = version == "HTTP/1.0" || version == "HTTP/0.9";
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

bool ParseHeaderBlock(std::string_view block, ResponseHead* head)
{
    head->statusCode = -1;
    head->http10 = false;
    head->headers.clear();
    bool first = true;
    bool lastWasHeader = false;
    while (!block.empty()) {
        std::size_t lf = block.find('\n');
        std::string_view line = block.substr(0, lf);
        block.remove_prefix(lf == std::string_view::npos ? block.size() : lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // RFC 9112 2.2: a bare CR is taken as a space, so it can neither end a line nor hide one.
        std::string spaced;
        if (line.find('\r') != std::string_view::npos) {
            spaced.assign(line);
            std::replace(spaced.begin(), spaced.end(), '\r', ' ');
            line = spaced;
        }

        if (first) {
            first = false;
            if (!ParseStatusLine(line, head)) {
                return false;
            }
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
        // RFC 9112 5.2: a continuation line (obs-fold) is replaced by a space.
        if (IsBlank(line.front())) {
            if (lastWasHeader) {
                std::string_view more = TrimBlanks(line);
                std::string& value = head->headers.back().second;
                if (!more.empty()) {
                    if (!value.empty()) value.push_back(' ');
                    value.append(more);
                }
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
        head->headers.emplace_back(std::string(name),
                                   std::string(TrimBlanks(line.substr(colon + 1))));
        lastWasHeader = true;
    }
    return head->statusCode >= 0;
}

bool FindHeaderValue(const std::vector<Header>& headers, std::string_view name, std::string* value)
{
    bool found = false;
    for (const Header& header : headers) {
        if (!ascii::EqualsIgnoreCase(header.first, name)) {
            continue;
        }
        if (!found) {
            value->assign(header.second);
            found = true;
        } else {
            value->push_back(',');
            value->append(header.second);
        }
    }
    return found;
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

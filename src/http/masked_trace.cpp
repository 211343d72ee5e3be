#include "http/masked_trace.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"

namespace bgfetch::http {
namespace {

constexpr std::string_view kHidden = "[hidden]";

}  // namespace

bool IsSecretField(std::string_view name)
{
    for (std::string_view secret :
         {"Set-Cookie", "Cookie", "Authorization", "Proxy-Authorization"}) {
        if (ascii::EqualsIgnoreCase(name, secret)) return true;
    }
    return false;
}

void TraceText::Append(std::string_view text)
{
    if (cut_) {
        return;
    }
    const std::size_t room = capacity_ - size_;
    const std::size_t taken = std::min(text.size(), room);
    if (taken != 0) std::memcpy(data_ + size_, text.data(), taken);
    size_ += taken;
    if (taken < text.size()) {
        Cut(size_);
    }
}

void TraceText::AppendMasked(std::string_view text, bool urlAtStart)
{
    std::size_t shown = 0;  // bytes of `text` appended so far
    std::size_t authority = urlAtStart ? 0 : text.find("//");
    if (!urlAtStart && authority != std::string_view::npos) authority += 2;
    while (authority != std::string_view::npos && !cut_) {
        // Decided on the whole text: the "@" may lie beyond what the line can hold.
        const std::size_t slash = std::min(text.find('/', authority), text.size());
        const std::size_t at = text.substr(authority, slash - authority).rfind('@');
        if (at != std::string_view::npos) {
            Append(text.substr(shown, authority - shown));
            Append(kHidden);
            shown = authority + at;
        }
        // The hidden bytes hold no "/", so no later "//" begins among them.
        const std::size_t next = text.find("//", authority);
        authority = next == std::string_view::npos ? next : next + 2;
    }
    Append(text.substr(shown));
}

void TraceText::Cut(std::size_t size)
{
    constexpr std::string_view kMore = "...";
    cut_ = true;
    size_ = std::min({size, size_, capacity_ - std::min(capacity_, kMore.size())});
    const std::size_t more = std::min(kMore.size(), capacity_ - size_);
    std::memcpy(data_ + size_, kMore.data(), more);
    size_ += more;
}

void TraceLines(platform::Trace* trace, const char* prefix, std::string_view text,
                std::size_t limit)
{
    if (trace == nullptr) {
        return;
    }
    const std::string_view lead = prefix;
    bool secret = false;    // the field that a continuation line would fold into is secret
    std::size_t taken = 0;  // bytes of `text` within the limit so far
    while (!text.empty() && taken < limit) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        const std::size_t consumed = lf == std::string_view::npos ? text.size() : lf + 1;
        text.remove_prefix(consumed);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() && text.empty()) break;  // the blank line that ends a head

        char buffer[platform::kMaxTraceLine];
        TraceText out(buffer, sizeof buffer);
        out.Append(lead);
        const bool continuation = !line.empty() && ascii::IsBlank(line.front());
        const std::size_t colon = line.find(':');
        if (!continuation) {
            secret = colon != std::string_view::npos &&
                     IsSecretField(ascii::TrimBlanks(line.substr(0, colon)));
        }
        if (secret && continuation) {
            out.Append(" ");
            out.Append(kHidden);
        } else if (secret) {
            out.Append(line.substr(0, colon + 1));
            out.Append(" ");
            out.Append(kHidden);
        } else {
            out.AppendMasked(line, false);
        }
        // The limit counts the head's own bytes; the line was masked whole before any cut.
        const std::size_t room = limit - taken;
        taken += consumed;
        if (line.size() > room) {
            out.Cut(lead.size() + room);
        } else if (taken >= limit && !text.empty()) {
            out.Cut(out.size());
        }
        trace->Line(out.view());
    }
}

}  // namespace bgfetch::http

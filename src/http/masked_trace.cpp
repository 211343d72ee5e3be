#include "http/masked_trace.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/shown_text.h"

namespace bgfetch::http {
namespace {

constexpr std::string_view kHidden = "[hidden]";
constexpr std::size_t kNone = std::string_view::npos;

bool IsSlash(char c)
{
    return c == '/' || c == '\\';
}

bool IsSchemeChar(char c)
{
    return ascii::IsLetterOrDigit(c) || c == '+' || c == '-' || c == '.';
}

// The WHATWG URL standard's special schemes, whose URLs browsers read with "\" as "/" and with
// any run of slashes before the authority, none included ("http:\\h/", "http:h/").
bool IsSpecialScheme(std::string_view name)
{
    for (std::string_view special : {"http", "https", "ws", "wss", "ftp", "file"}) {
        if (ascii::EqualsIgnoreCase(name, special)) return true;
    }
    return false;
}

// An authority as a lenient parser finds one: where its host (or user information) begins, past
// every slash before it, and where a mask of it begins: past the first "//" of the run, as
// RFC 3986 reads it (a "\" or "/" more is user information to it), or past the run.
struct Authority {
    std::size_t hideFrom = kNone;
    std::size_t begin = kNone;
};

// The next authority in `text` from `from` on: after a run of two or more "/" or "\" in any mix,
// or after a special scheme's ":" and the run of slashes after it, if any. Its `begin` is kNone
// when there is none.
Authority NextAuthority(std::string_view text, std::size_t from)
{
    const auto after = [text](std::size_t run) {
        std::size_t end = run;
        while (end < text.size() && IsSlash(text[end])) ++end;
        const std::size_t twoSlashes = text.substr(run, end - run).find("//");
        return Authority{twoSlashes == kNone ? end : run + twoSlashes + 2, end};
    };
    for (std::size_t i = from; i < text.size(); ++i) {
        if (IsSlash(text[i]) && i + 1 < text.size() && IsSlash(text[i + 1])) {
            return after(i);
        }
        if (text[i] == ':') {
            std::size_t scheme = i;
            while (scheme > 0 && IsSchemeChar(text[scheme - 1])) --scheme;
            if (IsSpecialScheme(text.substr(scheme, i - scheme))) return after(i + 1);
        }
    }
    return Authority{};
}

// Bytes that no URL in a line holds as they stand: a URL in a head ends before one.
bool EndsUrl(char c)
{
    return static_cast<unsigned char>(c) <= 0x20 || c == '<' || c == '>' || c == '"';
}

// The user information of each authority of one text, read as leniently as any parser may read
// it. Authorities are asked for in the order of the text, so what was learnt of the bytes up to a
// "/" and past it serves the next one too, and a text is read in one pass however many
// authorities it holds.
class UserInfoFinder {
public:
    explicit UserInfoFinder(std::string_view text) : text_(text) {}

    // Where the user information of the authority at `authority` ends, at its "@"; kNone when it
    // has none. Up to the last "@" before the next "/", so a "?", "#" or blank in a password is
    // hidden too; and when no "@" comes before that "/" but a ":" with something after it does
    // ("user:p/w@h/"), a password may hold the "/": then up to the last "@" before the "/" that
    // follows the next "@" of the URL.
    std::size_t End(std::size_t authority)
    {
        if (!learnt_ || authority > slash_) Learn(authority);
        if (lastAt_ != kNone && lastAt_ >= authority) {
            return lastAt_;
        }
        if (colon_ == kNone || colon_ < authority) {
            return kNone;
        }
        if (stop_ == kNone || slash_ > stop_) {
            stop_ = slash_;
            while (stop_ < text_.size() && text_[stop_] != '@' && !EndsUrl(text_[stop_])) ++stop_;
        }
        if (stop_ == text_.size() || text_[stop_] != '@') {
            return kNone;
        }
        const std::size_t after = std::min(text_.find('/', stop_), text_.size());
        return text_.substr(0, after).rfind('@');
    }

private:
    // The bytes from `from` up to the next "/" (or the end): where that is, their last "@", and
    // their last ":" with a byte after it.
    void Learn(std::size_t from)
    {
        learnt_ = true;
        slash_ = std::min(text_.find('/', from), text_.size());
        const std::string_view part = text_.substr(from, slash_ - from);
        const std::size_t at = part.rfind('@');
        const std::size_t colon = part.empty() ? kNone : part.substr(0, part.size() - 1).rfind(':');
        lastAt_ = at == kNone ? kNone : from + at;
        colon_ = colon == kNone ? kNone : from + colon;
    }

    std::string_view text_;
    bool learnt_ = false;
    std::size_t slash_ = 0;  // the "/" that ends the bytes learnt, or the end of the text
    std::size_t lastAt_ = kNone;
    std::size_t colon_ = kNone;
    std::size_t stop_ = kNone;  // where the last search for an "@" past a "/" stopped
};

}  // namespace

bool IsSecretField(std::string_view name)
{
    for (std::string_view secret : {"Set-Cookie", "Cookie", "Set-Cookie2", "Cookie2",
                                    "Authorization", "Proxy-Authorization"}) {
        if (ascii::EqualsIgnoreCase(name, secret)) return true;
    }
    return false;
}

void TraceText::Append(std::string_view text)
{
    if (cut_) {
        return;
    }
    if (AppendShown(text, data_, capacity_, &size_) < text.size()) {
        Cut(size_);
    }
}

void TraceText::AppendMasked(std::string_view text, bool urlAtStart)
{
    std::size_t shown = 0;  // bytes of `text` appended so far
    UserInfoFinder userInfo(text);
    Authority authority = urlAtStart ? Authority{0, 0} : NextAuthority(text, 0);
    while (authority.begin != kNone && !cut_) {
        // Decided on the whole text: the "@" may lie beyond what the line can hold.
        const std::size_t at = userInfo.End(authority.begin);
        if (at != kNone) {
            Append(text.substr(shown, authority.hideFrom - shown));
            Append(kHidden);
            shown = at;
        }
        // No authority begins among the hidden bytes.
        authority = NextAuthority(text, at != kNone ? at : authority.begin);
    }
    Append(text.substr(shown));
}

void TraceText::Cut(std::size_t size)
{
    constexpr std::string_view kMore = "...";
    cut_ = true;
    size = std::min({size, size_, capacity_ - std::min(capacity_, kMore.size())});
    size_ = ShownCutPoint(view(), size);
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

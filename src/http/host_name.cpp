/*
 * Turns the host text of a URL into the ASCII name to look up, or into a failure with words that
 * explain it. PrepareHost sends plain ASCII straight to the check of its "xn--" labels; other text
 * is brought to UTF-8, has its percent escapes decoded, is searched for characters no host may
 * hold, has its labels checked and, if still beyond ASCII, goes through the platform's
 * ToAsciiName. The label check decodes Punycode and encodes the result again, so a label passes
 * only if it survives the round trip. Buffers are bounded, and the result and its reason are
 * written to the caller's PreparedHost.
 */
#include "http/host_name.h"

#include <initializer_list>

#include "base/ascii.h"

namespace bgfetch::http {
namespace {

constexpr std::string_view kAcePrefix = "xn--";
// A label's most code points once decoded; a longer one cannot be a DNS label anyway.
constexpr std::size_t kMaxLabelPoints = 63;

using Text = BoundedString<platform::kMaxHostText>;

bool IsAscii(std::string_view text)
{
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// WHATWG URL: a forbidden domain code point of ASCII. The parser's delimiters (/ ? # @ : [)
// reach a host only through percent escapes.
bool NoHostHolds(std::uint32_t c)
{
    if (c <= 0x20 || c == 0x7F) return true;
    for (char f : std::string_view("#%/:<>?@[\\]^|")) {
        if (c == static_cast<unsigned char>(f)) return true;
    }
    // Code points from 0x80 up are not refused here; they are left to ToAsciiName.
    return false;
}

// Each part in turn, as much as fits.
void SetReason(PreparedHost* out, std::initializer_list<std::string_view> parts)
{
    out->reason.Clear();
    for (std::string_view part : parts) {
        // Each part is cut to the room left, so a long label shortens the words and never
        // overfills `reason`.
        const std::size_t room = out->reason.kCapacity - out->reason.size();
        out->reason.Append(part.substr(0, room));
    }
}

// RFC 3629: each code point of `text` to `put`; false for bytes that are not UTF-8 (overlong
// forms, surrogates and values beyond U+10FFFF included).
template <class Put>
bool DecodeUtf8(std::string_view text, Put put)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
        const unsigned char lead = byte(i);
        std::size_t length = 1;
        std::uint32_t point = lead;
        // The smallest value that needs this many bytes; anything below it is an overlong form.
        std::uint32_t least = 0;
        if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = lead & 0x07u;
            least = 0x10000;
        } else if (lead >= 0xE0) {
            length = 3;
            point = lead & 0x0Fu;
            least = 0x800;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            point = lead & 0x1Fu;
            least = 0x80;
        } else if (lead >= 0x80) {
            return false;
        }
        // Must precede the loop: a sequence cut off by the end of the text would make byte() read
        // past it. Leads of 0xF5 and up took the three-byte branch above and are refused here.
        if (lead > 0xF4 || length > text.size() - i) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return false;
            point = (point << 6) | (byte(i + k) & 0x3Fu);
        }
        // E0 80 AF, for example, decodes to 0x2F, below 0x800; accepting it would give "/" a
        // second spelling.
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        put(point);
        i += length;
    }
    return true;
}

// Writes `point` in its shortest form. It does no checking, so the caller passes only valid code
// points and an `out` with room for four bytes each.
template <std::size_t N>
void PutUtf8(std::uint32_t point, BoundedString<N>* out)
{
    const auto put = [&](std::uint32_t byte) { out->Append(static_cast<char>(byte)); };
    if (point < 0x80) {
        put(point);
    } else if (point < 0x800) {
        put(0xC0 | (point >> 6));
        put(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        put(0xE0 | (point >> 12));
        put(0x80 | ((point >> 6) & 0x3F));
        put(0x80 | (point & 0x3F));
    } else {
        put(0xF0 | (point >> 18));
        put(0x80 | ((point >> 12) & 0x3F));
        put(0x80 | ((point >> 6) & 0x3F));
        put(0x80 | (point & 0x3F));
    }
}

// RFC 3492 5: the parameters of Punycode for IDNA.
constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 0x80;
constexpr std::uint32_t kMaxInt = 0x7FFFFFFF;

// RFC 3492 6.1.
std::uint32_t Adapt(std::uint32_t delta, std::uint32_t points, bool first)
{
    // With delta 745, 6 points and `first` set: 745 / 700 is 1, 1 / 6 adds 0, the loop does not
    // run, and 36 * 1 / 39 gives a bias of 0.
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

std::uint32_t DigitValue(char c)
{
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0') + 26;
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
    // One more than the highest digit, which the decoder takes as "not a digit".
    return kBase;
}

// RFC 3492 6.2, the decoding procedure, with its overflow checks. False for input that is not
// Punycode, or that decodes to a surrogate, to a value beyond U+10FFFF or to more than the room.
bool DecodePunycode(std::string_view in, std::uint32_t* out, std::size_t room, std::size_t* count)
{
    std::size_t size = 0;
    // The last hyphen ends the literal ASCII characters; earlier ones belong to them. "bcher-kva"
    // gives "bcher", then the digits "kva".
    const std::size_t delimiter = in.rfind('-');
    std::size_t at = 0;
    if (delimiter != std::string_view::npos) {
        if (delimiter > room) return false;
        for (; at < delimiter; ++at) {
            if (static_cast<unsigned char>(in[at]) >= 0x80) return false;
            out[size++] = static_cast<unsigned char>(in[at]);
        }
        ++at;
    }
    std::uint32_t n = kInitialN;
    std::uint32_t i = 0;
    std::uint32_t bias = kInitialBias;
    while (at < in.size()) {
        // Each round reads one variable-length number into `i`, which holds position and code
        // point step together. For "kva" the digits are 10, 21 and 0 with weights 1, 35 and 1225,
        // so `i` becomes 10 + 735 + 0 = 745.
        const std::uint32_t oldI = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (at >= in.size()) return false;
            const std::uint32_t digit = DigitValue(in[at++]);
            // Tested by division before the arithmetic, so that `i` never passes kMaxInt; the test
            // on `w` below does the same for the weight.
            if (digit >= kBase || digit > (kMaxInt - i) / w) return false;
            i += digit * w;
            // A digit below the threshold `t` is the last of its number; input that runs out
            // before one fails.
            const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
            if (digit < t) break;
            if (w > kMaxInt / (kBase - t)) return false;
            w *= kBase - t;
        }
        const auto points = static_cast<std::uint32_t>(size + 1);
        bias = Adapt(i - oldI, points, oldI == 0);
        if (i / points > kMaxInt - n) return false;
        // Continuing the example, 745 / 6 is 124, so `n` is 128 + 124 = 0xFC, and the remainder 1
        // is the place: "bücher".
        n += i / points;
        i %= points;
        if (n < 0x80 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF) || size == room) {
            return false;
        }
        // Moves the tail up from its end, so nothing is overwritten before it is copied. `i` then
        // steps past the new character, where the next number counts from.
        for (std::size_t m = size; m > i; --m) out[m] = out[m - 1];
        out[i++] = n;
        ++size;
    }
    *count = size;
    return true;
}

// Each label of `name` (UTF-8) that begins with "xn--" must be the A-label of a label beyond
// ASCII: Punycode that decodes, and whose ToASCII gives the label back (letter case aside).
Failure CheckAceLabels(std::string_view name, PreparedHost* out)
{
    while (!name.empty()) {
        const std::size_t dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
        if (!ascii::EqualsIgnoreCase(label.substr(0, kAcePrefix.size()), kAcePrefix)) continue;
        // Only for the reason text; the checks use the whole label.
        const std::string_view shown = label.substr(0, kMaxLabelPoints);
        std::uint32_t points[kMaxLabelPoints];
        std::size_t count = 0;
        if (!IsAscii(label) ||
            !DecodePunycode(label.substr(kAcePrefix.size()), points, kMaxLabelPoints, &count)) {
            SetReason(out, {shown, " is not Punycode"});
            return Failure::BadHostName;
        }
        BoundedString<kMaxLabelPoints * 4> unicode;
        bool beyondAscii = false;
        for (std::size_t k = 0; k < count; ++k) {
            beyondAscii = beyondAscii || points[k] >= 0x80;
            PutUtf8(points[k], &unicode);
        }
        // Catches labels such as "xn--abc-", which is plain "abc" in disguise, and a bare "xn--".
        if (!beyondAscii) {
            SetReason(out, {shown, " encodes nothing beyond ASCII"});
            return Failure::BadHostName;
        }
        BoundedString<kMaxHost> again;
        BoundedString<platform::kMaxIdnaReason> why;
        if (!platform::ToAsciiName(unicode, &again, &why)) {
            SetReason(out, {shown, ": ", why.view()});
            return Failure::BadHostName;
        }
        // Different Punycode can stand for text that ToASCII maps elsewhere, such as capital
        // letters; only the form it would itself produce is accepted.
        if (!ascii::EqualsIgnoreCase(again.view(), label)) {
            SetReason(out, {shown, " is not the A-label of what it encodes"});
            return Failure::BadHostName;
        }
    }
    return Failure::None;
}

}  // namespace

// `from` matters only for text that is not plain ASCII. HostTooLong leaves `reason` empty, and
// `name` may already be filled when a label check fails, so callers go by the returned failure.
Failure PrepareHost(std::string_view host, HostText from, PreparedHost* out)
{
    out->name.Clear();
    out->changed = false;
    out->reason.Clear();
    // A "%" rules out this short way even in ASCII, since its escapes may stand for other
    // characters.
    if (IsAscii(host) && host.find('%') == std::string_view::npos) {
        if (!out->name.Assign(host)) return Failure::HostTooLong;
        return CheckAceLabels(host, out);
    }
    if (host.size() > platform::kMaxHostText) return Failure::HostTooLong;
    Text text;
    if (from == HostText::Utf8) {
        text.Assign(host);
    } else if (!platform::HostTextToUtf8(host, &text)) {
        SetReason(out, {"not text of the process's code page"});
        return Failure::BadHostName;
    }
    // WHATWG URL: a host's percent escapes are bytes of UTF-8.
    Text decoded;
    // One pass, never repeated: "%2541" becomes "%41", whose "%" is then refused. A "%" without
    // two hex digits stays and is refused likewise. Decoding only shortens, so `decoded` has room
    // for all of it.
    const std::string_view view = text;
    for (std::size_t i = 0; i < view.size(); ++i) {
        if (view[i] == '%' && i + 2 < view.size() && ascii::HexValue(view[i + 1]) >= 0 &&
            ascii::HexValue(view[i + 2]) >= 0) {
            decoded.Append(static_cast<char>(ascii::HexValue(view[i + 1]) * 16 +
                                             ascii::HexValue(view[i + 2])));
            i += 2;
        } else {
            decoded.Append(view[i]);
        }
    }
    bool beyondAscii = false;
    // One past the last code point, meaning none was refused; the first offender is kept for the
    // message.
    std::uint32_t refused = 0x110000;
    if (!DecodeUtf8(decoded, [&](std::uint32_t point) {
            beyondAscii = beyondAscii || point >= 0x80;
            if (refused == 0x110000 && NoHostHolds(point)) refused = point;
        })) {
        SetReason(out, {"not UTF-8"});
        return Failure::BadHostName;
    }
    if (refused != 0x110000) {
        const char hex[] = "0123456789ABCDEF";
        // Two hex digits are enough, because NoHostHolds refuses only values below 0x80: "%2F" is
        // reported as U+002F.
        const char code[] = {'U', '+', '0', '0', hex[refused >> 4], hex[refused & 0xF]};
        SetReason(out, {"a character that no host name holds (", std::string_view(code, 6), ")"});
        return Failure::BadHostName;
    }
    // Runs on the decoded text, so an "xn--" label written with escapes is checked as well.
    if (const Failure failure = CheckAceLabels(decoded, out); failure != Failure::None) {
        return failure;
    }
    // True for whatever gets this far: the host had a character beyond ASCII or an escape that was
    // decoded.
    out->changed = true;
    if (!beyondAscii) {
        return out->name.Assign(decoded) ? Failure::None : Failure::HostTooLong;
    }
    return platform::ToAsciiName(decoded, &out->name, &out->reason) ? Failure::None
                                                                    : Failure::BadHostName;
}

}  // namespace bgfetch::http

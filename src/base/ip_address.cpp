#include "base/ip_address.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"

namespace bgfetch {

bool ParseIpv4Address(std::string_view text, std::uint8_t (&out)[4])
{
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text[0] != '.') return false;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        while (digits < text.size() && digits < 4 && ascii::IsDigit(text[digits])) {
            value = value * 10 + static_cast<unsigned>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[0] == '0')) {
            return false;
        }
        out[part] = static_cast<std::uint8_t>(value);
        text.remove_prefix(digits);
    }
    return text.empty();
}

bool ParseIpv6Address(std::string_view text, std::uint8_t (&out)[16])
{
    // The groups before the "::" and those after it; without one, all eight are in `head`.
    std::uint16_t head[8] = {};
    std::uint16_t tail[8] = {};
    int heads = 0;
    int tails = 0;
    bool elided = false;
    std::size_t at = 0;
    if (text.substr(0, 2) == "::") {
        elided = true;
        at = 2;
    } else if (text.empty() || text[0] == ':') {
        return false;
    }
    while (at < text.size()) {
        const std::size_t end = std::min(text.find(':', at), text.size());
        const std::string_view piece = text.substr(at, end - at);
        std::uint16_t* groups = elided ? tail : head;
        int& count = elided ? tails : heads;
        if (end == text.size() && piece.find('.') != std::string_view::npos) {
            std::uint8_t v4[4];
            if (heads + tails > 6 || !ParseIpv4Address(piece, v4)) return false;
            groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
            groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
            break;
        }
        if (piece.empty() || piece.size() > 4 || heads + tails >= 8) return false;
        unsigned value = 0;
        for (char c : piece) {
            const int digit = ascii::HexValue(c);
            if (digit < 0) return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        groups[count++] = static_cast<std::uint16_t>(value);
        if (end == text.size()) break;
        at = end + 1;
        if (at < text.size() && text[at] == ':') {
            if (elided) return false;
            elided = true;
            ++at;
        } else if (at == text.size()) {
            return false;  // a single ":" at the end
        }
    }
    if (elided ? heads + tails > 7 : heads != 8) return false;
    std::uint16_t all[8] = {};
    for (int i = 0; i < heads; ++i) all[i] = head[i];
    for (int i = 0; i < tails; ++i) all[8 - tails + i] = tail[i];
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xff);
    }
    return true;
}

bool IsIpv6Address(std::string_view text)
{
    std::uint8_t unused[16];
    return ParseIpv6Address(text, unused);
}

IpAddress ParseIpAddress(std::string_view text)
{
    IpAddress address;
    std::uint8_t v4[4];
    if (ParseIpv4Address(text, v4)) {
        address.size = 4;
        std::memcpy(address.bytes, v4, sizeof v4);
    } else if (ParseIpv6Address(text, address.bytes)) {
        address.size = 16;
    }
    return address;
}

}  // namespace bgfetch

#include "base/numbers.h"

#include "base/ascii.h"

namespace bgfetch {

bool ParseDecimal(std::string_view text, std::uint64_t max, std::uint64_t* value)
{
    if (text.empty()) return false;
    std::uint64_t n = 0;
    for (char c : text) {
        if (!ascii::IsDigit(c)) return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (digit > max || n > (max - digit) / 10) return false;
        n = n * 10 + digit;
    }
    *value = n;
    return true;
}

}  // namespace bgfetch

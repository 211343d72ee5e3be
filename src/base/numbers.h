// Decimal numbers in protocol text: read without a sign, blanks or the C library's locale, and
// written without its formatting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bgfetch {

// `text` as a decimal number: digits only (leading zeros allowed), none beyond `max`. False,
// leaving `*value` as it was, for an empty text, any other byte or a larger value.
bool ParseDecimal(std::string_view text, std::uint64_t max, std::uint64_t* value);

// The decimal digits of a number, held in place.
class Decimal {
public:
    explicit Decimal(std::uint64_t value)
    {
        char* at = digits_ + sizeof digits_ - 1;
        *at = '\0';
        do {
            *--at = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        begin_ = static_cast<std::uint8_t>(at - digits_);
    }
    std::string_view view() const
    {
        return std::string_view(digits_ + begin_, sizeof digits_ - 1 - begin_);
    }
    operator std::string_view() const { return view(); }  // NOLINT: implicit, as a string is
    const char* c_str() const { return digits_ + begin_; }

private:
    char digits_[21];  // 2^64 has 20 digits
    std::uint8_t begin_;
};

}  // namespace bgfetch

// Multibyte string helpers under the process's code page, for URL normalisation.
#pragma once

#include <cstddef>

namespace bgfetch::platform {

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// Offset of the first occurrence of `needle` in `text`, never starting inside a double-byte
// character; kNotFound when there is none.
std::size_t FindMultibyte(const char* text, const char* needle);
// Whether the two strings are equal, letter case ignored, as multibyte strings.
bool EqualsIgnoreCaseMultibyte(const char* a, const char* b);

}  // namespace bgfetch::platform

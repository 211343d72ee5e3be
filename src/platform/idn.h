// International host names: the host's text taken as Unicode, and a name in Unicode turned into
// the A-labels that the resolver, the Host line and TLS are given (libidn2 on Linux, IdnToAscii
// on Windows). The rules around it, which are the same everywhere, are http/host_name.h's.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/bounded_string.h"
#include "base/endpoint.h"

namespace bgfetch::platform {

// The most bytes of a host's text taken for conversion, and of it as UTF-8.
constexpr std::size_t kMaxHostText = 1024;
constexpr std::size_t kMaxIdnaReason = 120;

// A host as a URL of the host program writes it (Windows: the process's ANSI code page, as the
// rest of the URL; elsewhere UTF-8, taken as it is), as UTF-8. False when it is not text of that
// code page or does not fit.
bool HostTextToUtf8(std::string_view text, BoundedString<kMaxHostText>* out);

// UTS #46 ToASCII, non-transitional (IDNA 2008), of a whole name in UTF-8: each label mapped
// (letter case, compatibility forms), checked and, when not ASCII, Punycode-encoded with "xn--".
// False, with the reason in a few English words, when IDNA refuses the name or the result would
// not fit.
bool ToAsciiName(std::string_view utf8, BoundedString<kMaxHost>* out,
                 BoundedString<kMaxIdnaReason>* reason);

}  // namespace bgfetch::platform

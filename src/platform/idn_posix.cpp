#include <idn2.h>

#include <cstdlib>

#include "platform/idn.h"

namespace bgfetch::platform {

// Without code pages, a URL's bytes are UTF-8; http/host_name.cpp checks that they are.
bool HostTextToUtf8(std::string_view text, BoundedString<kMaxHostText>* out)
{
    return out->Assign(text);
}

bool ToAsciiName(std::string_view utf8, BoundedString<kMaxHost>* out,
                 BoundedString<kMaxIdnaReason>* reason)
{
    BoundedString<kMaxHostText> name;  // libidn2 takes a NUL-terminated string
    if (!name.Assign(utf8)) {
        reason->Assign("too long");
        return false;
    }
    char* ascii = nullptr;
    // As curl and the browsers look names up: UTS #46 non-transitional ("faß" stays "faß"), the
    // input brought to NFC first. libidn2 also checks each A-label given by decoding it.
    const int status = ::idn2_lookup_u8(reinterpret_cast<const uint8_t*>(name.c_str()),
                                        reinterpret_cast<uint8_t**>(&ascii),
                                        IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (status != IDN2_OK) {
        reason->Assign(std::string_view(::idn2_strerror(status)).substr(0, kMaxIdnaReason));
        return false;
    }
    const bool fits = out->Assign(ascii);
    ::idn2_free(ascii);
    if (!fits) reason->Assign("longer than 256 bytes in A-labels");
    return fits;
}

}  // namespace bgfetch::platform

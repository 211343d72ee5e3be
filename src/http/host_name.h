// A URL's host name made fit for the resolver, the Host line and TLS: a host written in any
// script becomes its A-labels (UTS #46 non-transitional, IDNA 2008, as curl with libidn2 and the
// browsers look names up); an ASCII host stays exactly as written.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bounded_string.h"
#include "base/endpoint.h"
#include "base/failure.h"
#include "platform/idn.h"

namespace bgfetch::http {

// Where a host's text came from, which says how its bytes beyond ASCII are read.
enum class HostText : std::uint8_t {
    Host,  // a URL of the host program's: its code page (platform::HostTextToUtf8)
    Utf8,  // a server's Location value: UTF-8
};

struct PreparedHost {
    BoundedString<kMaxHost> name;  // what the resolver, the Host line and TLS are given
    bool changed = false;          // `name` differs from the host as written
    BoundedString<platform::kMaxIdnaReason> reason;  // why the host was refused
};

// A host as written (not an IP literal in brackets) made into `out->name`:
//  - An ASCII host without "%" stays as it is, byte for byte, letter case and all; only each
//    label that begins with "xn--" (in any letter case) is checked: it must be Punycode (RFC
//    3492) of a label beyond ASCII whose A-label is itself, letter case aside.
//  - Any other host is taken as Unicode (`from`), its percent escapes decoded as UTF-8 (as
//    WHATWG's URL parser does), and must then hold no character that no host may hold (controls,
//    space, and # % / : < > ? @ [ \ ] ^ |); a result beyond ASCII goes through IDNA's ToASCII,
//    an ASCII one is taken as decoded.
// Failure::None; Failure::BadHostName, with IDNA's or the check's words in `out->reason`; or
// Failure::HostTooLong when the result is longer than kMaxHost.
Failure PrepareHost(std::string_view host, HostText from, PreparedHost* out);

}  // namespace bgfetch::http

// Which proxy, if any, a request goes through, chosen as the tools a user already has choose it:
// from the environment (http_proxy, https_proxy, all_proxy, no_proxy) and, where the environment
// names none, from the system's own settings (on Windows the user's Internet Settings). Pure: the
// settings come through ProxySettings, so a table of cases tests the whole choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bounded_string.h"
#include "http/failure.h"
#include "http/url.h"

namespace bgfetch::http {

// The longest proxy setting taken (a variable's value, ProxyServer, ProxyOverride). A longer one
// is a setting the client cannot read, and the request fails rather than go another way.
constexpr std::size_t kMaxProxySetting = 4096;
using ProxySettingText = BoundedString<kMaxProxySetting>;

// The port of a proxy URL that names none, as curl takes it.
constexpr std::uint16_t kDefaultProxyPort = 1080;

enum class SettingState { Unset, Set, TooLong };

// The system's own proxy settings, as Windows keeps them for the current user in
// HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings.
struct SystemProxySettings {
    bool enabled = false;     // ProxyEnable is a DWORD other than 0
    ProxySettingText server;  // ProxyServer: "host:port", or "http=host:port;https=host:port"
    ProxySettingText bypass;  // ProxyOverride: ";"-separated patterns with "*", and "<local>"
    bool tooLong = false;     // ProxyServer or ProxyOverride was beyond kMaxProxySetting
};

// Where the choice reads its settings. Called on the request's worker thread, once per URL.
class ProxySettings {
public:
    virtual ~ProxySettings() = default;
    // The value of the environment variable `name` (exact letter case). An empty value is Unset.
    virtual SettingState Variable(const char* name, ProxySettingText* value) const = 0;
    // Whether variable names ignore letter case (Windows): then http_proxy is HTTP_PROXY too.
    virtual bool NamesIgnoreCase() const { return false; }
    // The system's settings; false where there are none (no such settings on this platform, or
    // no key for the user).
    virtual bool System(SystemProxySettings* out) const
    {
        (void)out;
        return false;
    }
};

struct ProxyChoice {
    enum class Why {
        NoneSet,       // no proxy setting names a proxy for this scheme
        FromVariable,  // the proxy of `source`, an environment variable
        FromSystem,    // the proxy of the system's settings
        Bypassed,      // a proxy is set, but `matched` of no_proxy or ProxyOverride names the host
        SystemDisabled,  // the system's settings have a proxy that ProxyEnable turns off
        Loopback,  // the system's settings have a proxy, but the host is loopback and
                   // ProxyOverride holds no "<-loopback>"
    };
    Why why = Why::NoneSet;
    // A setting that names no usable proxy: BadProxy, ProxySchemeUnsupported, UserInfoInProxy.
    // The request fails with it rather than go around the proxy the user meant.
    Failure failure = Failure::None;
    const char* source =
        "";  // "https_proxy", "Internet Settings"...; set with every Why but NoneSet
    BoundedString<kMaxHost> host;  // the proxy: a name, an IPv4 address, or an IPv6 one in brackets
    std::uint16_t port = 0;
    BoundedString<16> scheme;             // of a refused proxy URL (ProxySchemeUnsupported)
    BoundedString<kMaxHost + 8> matched;  // the entry of no_proxy or ProxyOverride that matched

    bool UsesProxy() const { return failure == Failure::None && !host.empty(); }
};

// Takes a proxy URL apart: "http://host:port", "host:port" or "host" (port kDefaultProxyPort), a
// host a name, an IPv4 address or an IPv6 address in brackets, with anything from a "/" on
// ignored. None, or BadProxy; ProxySchemeUnsupported for another scheme (https://, socks5://...,
// written to `*scheme`); UserInfoInProxy for any "@", which would set a user and password: proxy
// authentication is not spoken, so nothing of such a URL is used, shown or traced.
Failure ParseProxyUrl(std::string_view text, BoundedString<kMaxHost>* host, std::uint16_t* port,
                      BoundedString<16>* scheme);

// The entry of a no_proxy list that `host` (as a URL holds it, an IPv6 address in brackets) and
// `port` match, or empty. Entries are separated by commas and blanks; letter case is ignored:
//   *                    every host
//   example.com          example.com and every name below it; so does .example.com (and
//                        *.example.com); a trailing dot is ignored on both sides
//   192.0.2.1, ::1, [::1]  that address, written in any form
//   10.0.0.0/8, fe80::/10  the addresses in that range (an address host only: nothing is resolved)
//   host:8080, [::1]:8080  the same, on that port only
std::string_view MatchNoProxy(std::string_view list, std::string_view host, std::uint16_t port);

// The entry of a ProxyOverride list (";"-separated) that `host` matches, or empty: "<local>"
// matches a name without a dot, any other entry is a pattern in which "*" stands for any run of
// bytes, matched against the whole host with letter case ignored.
std::string_view MatchProxyOverride(std::string_view list, std::string_view host);

// The proxy of a ProxyServer value for `scheme`: the one "host:port" for every scheme, or the
// "scheme=host:port" entry among ";"-separated ones (none when no entry names the scheme).
std::string_view ProxyServerFor(std::string_view server, std::string_view scheme);

// The choice by the system's settings alone (Why is FromSystem, Bypassed, SystemDisabled,
// Loopback or NoneSet), source "Internet Settings". As the system's own clients do, a loopback
// host ("localhost", 127.0.0.0/8, ::1) never goes to that proxy unless ProxyOverride lists
// "<-loopback>".
ProxyChoice ChooseSystemProxy(std::string_view scheme, std::string_view host, std::uint16_t port,
                              const SystemProxySettings& system);

// The choice for a URL of `scheme` ("http", "https"), `host` and `port`:
//   1. the scheme's variable: http_proxy, or https_proxy then HTTPS_PROXY; HTTP_PROXY after
//      http_proxy only outside a CGI program (REQUEST_METHOD unset), where a request's "Proxy:"
//      header would set it (RFC 3875 4.1.18);
//   2. else all_proxy, then ALL_PROXY;
//   3. a proxy so found is passed by when no_proxy (else NO_PROXY) matches the host;
//   4. when no variable of any scheme names a proxy, the system's settings decide.
// Lower case is read before upper case each time; an empty variable is an unset one.
ProxyChoice ChooseProxy(std::string_view scheme, std::string_view host, std::uint16_t port,
                        const ProxySettings& settings);

// The trace's line for a choice: "proxy 127.0.0.1:3128 (from https_proxy)", "no proxy: no_proxy
// matches .example.com", "no proxy set", "proxy refused: ...". Never a password: a refused URL is
// named by its source only.
void DescribeProxyChoice(const ProxyChoice& choice, char* out, std::size_t size);

}  // namespace bgfetch::http

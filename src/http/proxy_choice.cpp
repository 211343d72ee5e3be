#include "http/proxy_choice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/ascii.h"
#include "base/endpoint.h"
#include "base/ip_address.h"
#include "base/numbers.h"
#include "http/failure.h"
#include "http/url.h"

namespace bgfetch::http {

namespace {

constexpr std::string_view kSystemSource = "Internet Settings";

// Whether the first `bits` bits of the two addresses agree.
bool SamePrefix(const IpAddress& a, const IpAddress& b, std::uint32_t bits)
{
    for (std::uint32_t i = 0; i < bits; ++i) {
        const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (i % 8));
        if ((a.bytes[i / 8] & mask) != (b.bytes[i / 8] & mask)) return false;
    }
    return true;
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() &&
           ascii::EqualsIgnoreCase(text.substr(text.size() - end.size()), end);
}

// Whether `host` is `name` or a name below it.
bool InDomain(std::string_view host, std::string_view name)
{
    if (name.empty()) return false;
    if (ascii::EqualsIgnoreCase(host, name)) return true;
    return host.size() > name.size() && host[host.size() - name.size() - 1] == '.' &&
           EndsWithIgnoreCase(host, name);
}

// One no_proxy entry against the host (without brackets), its address and port.
bool MatchesEntry(std::string_view entry, std::string_view host, const IpAddress& hostAddress,
                  std::uint16_t port)
{
    if (entry == "*") return true;
    std::string_view pattern = entry;
    std::string_view portText;
    if (pattern.front() == '[') {
        const std::size_t close = pattern.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view after = pattern.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            portText = after.substr(1);
        }
        pattern = pattern.substr(1, close - 1);
    } else if (const std::size_t colon = pattern.find(':');
               colon != std::string_view::npos &&
               pattern.find(':', colon + 1) == std::string_view::npos) {
        portText = pattern.substr(colon + 1);
        pattern = pattern.substr(0, colon);
    }
    if (!portText.empty()) {
        std::uint64_t wanted = 0;
        if (!ParseDecimal(portText, 65535, &wanted) || wanted != port) return false;
    }
    if (const std::size_t slash = pattern.find('/'); slash != std::string_view::npos) {
        const IpAddress range = ParseIpAddress(pattern.substr(0, slash));
        std::uint64_t bits = 0;
        return range.size != 0 && range.size == hostAddress.size &&
               ParseDecimal(pattern.substr(slash + 1), std::uint64_t{range.size} * 8, &bits) &&
               SamePrefix(range, hostAddress, static_cast<std::uint32_t>(bits));
    }
    if (const IpAddress address = ParseIpAddress(pattern); address.size != 0) {
        return address.size == hostAddress.size &&
               SamePrefix(address, hostAddress, static_cast<std::uint32_t>(address.size) * 8);
    }
    if (pattern.substr(0, 2) == "*.") pattern.remove_prefix(1);
    if (!pattern.empty() && pattern.front() == '.') pattern.remove_prefix(1);
    return InDomain(host, WithoutTrailingDot(pattern));
}

// "localhost", or an address in 127.0.0.0/8 or ::1 (RFC 6761 6.3, RFC 4291 2.5.3).
bool IsLoopback(std::string_view host)
{
    const std::string_view bare = WithoutTrailingDot(WithoutBrackets(host));
    if (ascii::EqualsIgnoreCase(bare, "localhost")) return true;
    const IpAddress address = ParseIpAddress(bare);
    if (address.size == 4) return address.bytes[0] == 127;
    static constexpr std::uint8_t kIpv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
    return address.size == 16 && std::memcmp(address.bytes, kIpv6Loopback, 16) == 0;
}

// "*" stands for any run of bytes; letter case is ignored.
bool GlobMatches(std::string_view pattern, std::string_view text)
{
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && ascii::Lower(pattern[p]) == ascii::Lower(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Calls `visit` with each non-empty entry of `list`, separated by any of `separators` and
// trimmed of blanks, until it returns true; that entry, or empty.
template <class Visit>
std::string_view FindEntry(std::string_view list, std::string_view separators, Visit visit)
{
    while (!list.empty()) {
        const std::size_t end = std::min(ascii::FindFirstOf(list, separators), list.size());
        const std::string_view entry = ascii::TrimBlanks(list.substr(0, end));
        if (!entry.empty() && visit(entry)) return entry;
        list.remove_prefix(end < list.size() ? end + 1 : end);
    }
    return {};
}

bool IsHostChar(char c)
{
    return ascii::IsLetterOrDigit(c) || c == '-' || c == '.' || c == '_';
}

// Reads `name`; a set value lands in `*value`.
SettingState Read(const ProxySettings& settings, const char* name, ProxySettingText* value)
{
    return name != nullptr ? settings.Variable(name, value) : SettingState::Unset;
}

}  // namespace

Failure ParseProxyUrl(std::string_view text, BoundedString<kMaxHost>* host, std::uint16_t* port,
                      BoundedString<16>* scheme)
{
    host->Clear();
    scheme->Clear();
    *port = 0;
    text = ascii::TrimBlanks(text);
    // Looked for first and anywhere: a password may hold "/" or ":", and none of it is used.
    if (text.find('@') != std::string_view::npos) {
        return Failure::UserInfoInProxy;
    }
    if (const std::size_t sep = text.find("://"); sep != std::string_view::npos) {
        const std::string_view name = text.substr(0, sep);
        if (!ascii::EqualsIgnoreCase(name, "http")) {
            for (char c : name) {
                if (!ascii::IsLetterOrDigit(c) && c != '+' && c != '-' && c != '.') {
                    return Failure::BadProxy;
                }
            }
            return scheme->Assign(name) && !name.empty() ? Failure::ProxySchemeUnsupported
                                                         : Failure::BadProxy;
        }
        text.remove_prefix(sep + 3);
    }
    std::string_view authority =
        text.substr(0, std::min(ascii::FindFirstOf(text, "/?#"), text.size()));
    std::string_view name;
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return Failure::BadProxy;
        name = authority.substr(0, close + 1);
        if (!IsIpv6Address(name.substr(1, close - 1))) return Failure::BadProxy;
        authority.remove_prefix(close + 1);
        if (!authority.empty() && authority.front() != ':') return Failure::BadProxy;
        portText = authority.substr(authority.empty() ? 0 : 1);
    } else {
        const std::size_t colon = std::min(authority.find(':'), authority.size());
        name = authority.substr(0, colon);
        portText = authority.substr(colon < authority.size() ? colon + 1 : colon);
        for (char c : name) {
            if (!IsHostChar(c)) return Failure::BadProxy;
        }
    }
    std::uint64_t number = kDefaultProxyPort;
    if (name.empty() || (!portText.empty() && !ParseDecimal(portText, 65535, &number)) ||
        number == 0 || !host->Assign(name)) {
        host->Clear();
        return Failure::BadProxy;
    }
    *port = static_cast<std::uint16_t>(number);
    return Failure::None;
}

std::string_view MatchNoProxy(std::string_view list, std::string_view host, std::uint16_t port)
{
    const std::string_view bare = WithoutTrailingDot(WithoutBrackets(host));
    const IpAddress address = ParseIpAddress(bare);
    return FindEntry(list, ", \t", [&](std::string_view entry) {
        return MatchesEntry(entry, bare, address, port);
    });
}

std::string_view MatchProxyOverride(std::string_view list, std::string_view host)
{
    const std::string_view bare = WithoutBrackets(host);
    return FindEntry(list, ";", [&](std::string_view entry) {
        if (ascii::EqualsIgnoreCase(entry, "<local>")) {
            return bare.find('.') == std::string_view::npos &&
                   bare.find(':') == std::string_view::npos;
        }
        return GlobMatches(entry, bare) || GlobMatches(entry, host);
    });
}

std::string_view ProxyServerFor(std::string_view server, std::string_view scheme)
{
    if (server.find('=') == std::string_view::npos) {
        return FindEntry(server, ";", [](std::string_view) { return true; });
    }
    const std::string_view entry = FindEntry(server, ";", [&](std::string_view candidate) {
        const std::size_t eq = candidate.find('=');
        return eq != std::string_view::npos &&
               ascii::EqualsIgnoreCase(ascii::TrimBlanks(candidate.substr(0, eq)), scheme);
    });
    return entry.empty() ? entry : ascii::TrimBlanks(entry.substr(entry.find('=') + 1));
}

ProxyChoice ChooseSystemProxy(std::string_view scheme, std::string_view host, std::uint16_t port,
                              const SystemProxySettings& system)
{
    (void)port;
    ProxyChoice choice;
    if (system.tooLong) {
        choice.why = ProxyChoice::Why::FromSystem;
        choice.source = kSystemSource.data();
        choice.failure = Failure::BadProxy;
        return choice;
    }
    const std::string_view proxy = ProxyServerFor(system.server, scheme);
    if (proxy.empty()) {
        return choice;
    }
    choice.source = kSystemSource.data();
    if (!system.enabled) {
        choice.why = ProxyChoice::Why::SystemDisabled;
        return choice;
    }
    if (IsLoopback(host) && FindEntry(system.bypass, ";", [](std::string_view entry) {
                                return ascii::EqualsIgnoreCase(entry, "<-loopback>");
                            }).empty()) {
        choice.why = ProxyChoice::Why::Loopback;
        return choice;
    }
    if (const std::string_view matched = MatchProxyOverride(system.bypass, host);
        !matched.empty()) {
        choice.why = ProxyChoice::Why::Bypassed;
        choice.source = "ProxyOverride";
        choice.matched.Assign(matched.substr(0, choice.matched.kCapacity));
        return choice;
    }
    choice.why = ProxyChoice::Why::FromSystem;
    choice.failure = ParseProxyUrl(proxy, &choice.host, &choice.port, &choice.scheme);
    return choice;
}

ProxyChoice ChooseProxy(std::string_view scheme, std::string_view host, std::uint16_t port,
                        const ProxySettings& settings)
{
    ProxySettingText value;
    // RFC 3875 4.1.18: a CGI program has each request header as an HTTP_* variable, so there a
    // "Proxy:" header would set HTTP_PROXY; where names ignore letter case, http_proxy too.
    const bool cgi = Read(settings, "REQUEST_METHOD", &value) != SettingState::Unset;
    const char* httpUpper = cgi ? nullptr : "HTTP_PROXY";
    const char* httpLower = cgi && settings.NamesIgnoreCase() ? nullptr : "http_proxy";
    const bool https = ascii::EqualsIgnoreCase(scheme, "https");
    const bool http = ascii::EqualsIgnoreCase(scheme, "http");
    const char* const own[] = {http    ? httpLower
                               : https ? "https_proxy"
                                       : nullptr,
                               http    ? httpUpper
                               : https ? "HTTPS_PROXY"
                                       : nullptr,
                               "all_proxy", "ALL_PROXY"};
    ProxyChoice choice;
    SettingState state = SettingState::Unset;
    for (const char* name : own) {
        state = Read(settings, name, &value);
        if (state != SettingState::Unset) {
            choice.source = name;
            break;
        }
    }
    if (state == SettingState::Unset) {
        // The environment decides alone once it names a proxy for any scheme.
        const char* const others[] = {httpLower, httpUpper, "https_proxy", "HTTPS_PROXY"};
        for (const char* name : others) {
            if (Read(settings, name, &value) != SettingState::Unset) return choice;
        }
        SystemProxySettings system;
        return settings.System(&system) ? ChooseSystemProxy(scheme, host, port, system) : choice;
    }
    choice.why = ProxyChoice::Why::FromVariable;
    if (state == SettingState::TooLong) {
        choice.failure = Failure::BadProxy;
        return choice;
    }
    ProxySettingText noProxy;
    const char* listName = "no_proxy";
    SettingState listState = settings.Variable(listName, &noProxy);
    if (listState == SettingState::Unset) {
        listName = "NO_PROXY";
        listState = settings.Variable(listName, &noProxy);
    }
    if (listState == SettingState::TooLong) {
        choice.source = listName;
        choice.failure = Failure::BadProxy;
        return choice;
    }
    if (const std::string_view matched = MatchNoProxy(noProxy, host, port); !matched.empty()) {
        choice.why = ProxyChoice::Why::Bypassed;
        choice.source = listName;
        choice.matched.Assign(matched.substr(0, choice.matched.kCapacity));
        return choice;
    }
    choice.failure = ParseProxyUrl(value, &choice.host, &choice.port, &choice.scheme);
    return choice;
}

void DescribeProxyChoice(const ProxyChoice& choice, char* out, std::size_t size)
{
    if (size == 0) return;
    if (choice.failure != Failure::None) {
        // A refusal in the words its outcome has.
        OutcomeFacts facts;
        facts.proxySource = choice.source;
        facts.proxyScheme = choice.scheme;
        const int head = std::snprintf(out, size, "proxy refused: ");
        if (head > 0 && static_cast<std::size_t>(head) < size) {
            DescribeFailure(choice.failure, facts, out + head,
                            size - static_cast<std::size_t>(head));
        }
        return;
    }
    switch (choice.why) {
        case ProxyChoice::Why::FromVariable:
        case ProxyChoice::Why::FromSystem:
            std::snprintf(out, size, "proxy %s:%u (from %s)", choice.host.c_str(),
                          static_cast<unsigned>(choice.port), choice.source);
            return;
        case ProxyChoice::Why::Bypassed:
            std::snprintf(out, size, "no proxy: %s matches %s", choice.source,
                          choice.matched.c_str());
            return;
        case ProxyChoice::Why::SystemDisabled:
            std::snprintf(out, size, "no proxy: %s has a proxy, but ProxyEnable is 0",
                          choice.source);
            return;
        case ProxyChoice::Why::Loopback:
            std::snprintf(out, size,
                          "no proxy: loopback is not sent to the %s proxy (ProxyOverride has no "
                          "<-loopback>)",
                          choice.source);
            return;
        case ProxyChoice::Why::NoneSet:
            break;
    }
    std::snprintf(out, size, "no proxy set");
}

}  // namespace bgfetch::http

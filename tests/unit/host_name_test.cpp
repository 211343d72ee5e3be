// Host names in any script: what the resolver, the Host line and TLS are given for a host as a
// URL writes it, through the platform's IDNA (libidn2 natively, IdnToAscii under wine), and what
// is refused before any look-up. The same table runs on both targets.
#include "http/host_name.h"

#include <gtest/gtest.h>

#include <string>

#include "bgfetch.h"
#include "http/failure.h"
#include "http/url.h"
#include "platform/idn.h"

namespace bgfetch::http {
namespace {

// `utf8` as a URL of the host program writes it: UTF-8, or the single-byte ANSI code page the
// platform reads a host's text in (Windows-1252 under wine); empty when that cannot hold it.
std::string InHostText(const std::string& utf8)
{
    BoundedString<platform::kMaxHostText> probe;
    if (platform::HostTextToUtf8("\xc3\xbc", &probe) && probe == "\xc3\xbc") return utf8;
    std::string text;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            text += utf8[i];
        } else if ((lead == 0xC2 || lead == 0xC3) && i + 1 < utf8.size()) {
            text += static_cast<char>(((lead & 0x1F) << 6) | (utf8[++i] & 0x3F));
        } else {
            return "";
        }
    }
    return text;
}

struct Case {
    const char* written;  // UTF-8; `raw` ones are given in the host program's code page
    bool raw;
    Failure failure;
    const char* name;       // what the resolver is given (when taken)
    const char* reasonHas;  // a part of the refusal's words (when refused)
};

constexpr Failure kTaken = Failure::None;
constexpr Failure kRefused = Failure::BadHostName;

const Case kCases[] = {
    // Beyond ASCII: the A-labels, letter case folded by UTS #46.
    {"bücher.example", true, kTaken, "xn--bcher-kva.example", ""},
    {"BÜCHER.example", true, kTaken, "xn--bcher-kva.example", ""},
    {"Bücher.EXAMPLE", true, kTaken, "xn--bcher-kva.example", ""},
    {"bücher.example.", true, kTaken, "xn--bcher-kva.example.", ""},
    // Percent-escaped UTF-8 is the same name, whatever the code page (WHATWG URL).
    {"b%C3%BCcher.example", false, kTaken, "xn--bcher-kva.example", ""},
    {"B%c3%9cCHER.example", false, kTaken, "xn--bcher-kva.example", ""},
    {"ex%41mple.test", false, kTaken, "exAmple.test", ""},  // ASCII once decoded: as decoded
    // ASCII stays byte for byte: no letter case folded, no IDNA rule applied to it.
    {"Example.COM", false, kTaken, "Example.COM", ""},
    {"ab--c.example", false, kTaken, "ab--c.example", ""},
    {"_srv.a_b.example", false, kTaken, "_srv.a_b.example", ""},
    {"ho st", false, kTaken, "ho st", ""},  // escaped later, as it always was
    // Already A-labels: unchanged, in the letter case written.
    {"xn--bcher-kva.example", false, kTaken, "xn--bcher-kva.example", ""},
    {"XN--BCHER-KVA.example", false, kTaken, "XN--BCHER-KVA.example", ""},
    {"xn--bcher-kva.b%C3%BCcher.example", false, kTaken, "xn--bcher-kva.xn--bcher-kva.example", ""},
    // IDNA 2008 takes letters, digits and marks only: no symbol, no emoji.
    {"☕.example", false, kRefused, "", ""},
    {"💩.la", false, kRefused, "", ""},
    {"%E2%98%95.example", false, kRefused, "", ""},
    // A bare "xn--" label must be the A-label of a name beyond ASCII.
    {"xn--zz.example", false, kRefused, "", "xn--zz is not Punycode"},
    {"xn--.example", false, kRefused, "", "xn-- encodes nothing beyond ASCII"},
    {"xn--abc-.example", false, kRefused, "", "xn--abc- encodes nothing beyond ASCII"},
    {"XN--ZZ.example", false, kRefused, "", "XN--ZZ is not Punycode"},
    {"xn--a.example", false, kRefused, "", "xn--a"},   // U+0080, a control
    {"xn--ls8h.la", false, kRefused, "", "xn--ls8h"},  // the A-label of an emoji
    {"xn--zz.bücher.example", true, kRefused, "", "xn--zz is not Punycode"},
    // What no host name holds, once decoded.
    {"a%20b.example", false, kRefused, "", "(U+0020)"},
    {"a%2Fb.example", false, kRefused, "", "(U+002F)"},
    {"b%C3%BC%25.example", false, kRefused, "", "(U+0025)"},
    {"bü cher.example", true, kRefused, "", "(U+0020)"},
    {"b%C3cher.example", false, kRefused, "", "not UTF-8"},
    {"b%ED%A0%80.example", false, kRefused, "", "not UTF-8"},  // a surrogate
};

TEST(PrepareHost, NamesInAnyScriptBecomeTheirALabelsAndAsciiStaysAsWritten)
{
    for (const Case& c : kCases) {
        const std::string written = c.raw ? InHostText(c.written) : c.written;
        SCOPED_TRACE(c.written);
        ASSERT_FALSE(written.empty()) << "the code page holds no such name";
        PreparedHost prepared;
        const Failure failure = PrepareHost(written, HostText::Host, &prepared);
        EXPECT_EQ(failure, c.failure) << FailureName(failure) << ": " << prepared.reason;
        if (c.failure == kTaken) {
            EXPECT_EQ(prepared.name, c.name);
            EXPECT_EQ(prepared.changed, written != c.name);
        } else {
            EXPECT_FALSE(prepared.reason.empty());
            EXPECT_NE(prepared.reason.view().find(c.reasonHas), std::string_view::npos)
                << prepared.reason;
        }
    }
}

// A server's Location is UTF-8 on every platform, whatever the host's code page.
TEST(PrepareHost, ALocationsHostIsUtf8)
{
    PreparedHost prepared;
    EXPECT_EQ(PrepareHost("bücher.example", HostText::Utf8, &prepared), Failure::None);
    EXPECT_EQ(prepared.name, "xn--bcher-kva.example");
    EXPECT_EQ(PrepareHost("\xfc.example", HostText::Utf8, &prepared), Failure::BadHostName);
    EXPECT_EQ(prepared.reason, "not UTF-8");
}

TEST(PrepareHost, AnALabelBeyondTheHostLimitIsTooLong)
{
    // 40 labels of "ü" make 40 A-labels of "xn--tda": 319 bytes.
    std::string written;
    for (int i = 0; i < 40; ++i) written += "%C3%BC.";
    PreparedHost prepared;
    EXPECT_NE(PrepareHost(written, HostText::Host, &prepared), Failure::None);
    EXPECT_NE(PrepareHost(std::string(kMaxHost + 1, 'a'), HostText::Host, &prepared),
              Failure::None);
}

// The platform's seam itself: IDNA's ToASCII of UTF-8, and its refusal in words.
TEST(ToAsciiName, MapsAndEncodesOrRefusesWithAReason)
{
    BoundedString<kMaxHost> out;
    BoundedString<platform::kMaxIdnaReason> reason;
    ASSERT_TRUE(platform::ToAsciiName("Bücher.example", &out, &reason)) << reason;
    EXPECT_EQ(out, "xn--bcher-kva.example");
    ASSERT_TRUE(platform::ToAsciiName("例え.テスト", &out, &reason)) << reason;
    EXPECT_EQ(out, "xn--r8jz45g.xn--zckzah");
    EXPECT_FALSE(platform::ToAsciiName("☕.example", &out, &reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(platform::ToAsciiName("\xc3", &out, &reason));
}

// The URL as a whole: the host is made fit before the escaping, so the resolver never sees
// "b%c3%bccher"; the path is escaped as ever; an IP literal is left alone.
TEST(SplitUrl, TakesAnInternationalHostAsItsALabels)
{
    struct UrlCase {
        std::string url;
        const char* host;
        std::string shown;  // empty: the host as written
        std::uint16_t port;
        const char* path;
    };
    const std::string raw = InHostText("bücher.example");
    const UrlCase cases[] = {
        {"http://b%C3%BCcher.example/", "xn--bcher-kva.example", "b%C3%BCcher.example", 80, "/"},
        {"https://" + raw + ":8443/a b", "xn--bcher-kva.example", raw, 8443, "/a%20b"},
        {"http://xn--bcher-kva.example/", "xn--bcher-kva.example", "", 80, "/"},
        {"http://Example.COM/", "Example.COM", "", 80, "/"},
        {"http://[::1]:81/", "[::1]", "", 81, "/"},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        Url url;
        Failure why = Failure::None;
        ASSERT_TRUE(SplitUrl(c.url, 80, &url, &why)) << FailureName(why);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.shownHost, c.shown);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.path, c.path);
    }
    Url url;
    Failure why = Failure::None;
    HostRefusal refusal;
    EXPECT_FALSE(SplitUrl("http://xn--zz.example/", 80, &url, &why, &refusal));
    EXPECT_EQ(why, Failure::BadHostName);
    EXPECT_EQ(FailureClass(why), BGFETCH_FAILURE_BAD_URL);
    EXPECT_EQ(refusal.host, "xn--zz.example");
    EXPECT_EQ(refusal.reason, "xn--zz is not Punycode");
    // A refused scheme is refused as such before its host is looked at.
    EXPECT_FALSE(SplitUrl("ftp://xn--zz.example/", 80, &url, &why));
    EXPECT_EQ(why, Failure::BadUrl);
}

TEST(ResolveLocation, TakesAnInternationalHostAndRefusesOneIdnaRefuses)
{
    Url current;
    ASSERT_TRUE(SplitUrl("http://example.test/a", 80, &current));
    Url next;
    ASSERT_TRUE(ResolveLocation(current, "https://bücher.example:8443/x", &next));
    EXPECT_EQ(next.host, "xn--bcher-kva.example");
    EXPECT_EQ(next.shownHost, "bücher.example");
    EXPECT_EQ(next.port, 8443);
    Url relative;
    ASSERT_TRUE(ResolveLocation(next, "/y", &relative));
    EXPECT_EQ(relative.host, "xn--bcher-kva.example");
    EXPECT_EQ(relative.shownHost, "bücher.example");
    Failure why = Failure::None;
    EXPECT_FALSE(ResolveLocation(current, "http://☕.example/", &next, &why));
    EXPECT_EQ(why, Failure::BadLocation);
    EXPECT_FALSE(ResolveLocation(current, "//xn--zz.example/", &next, &why));
    EXPECT_EQ(why, Failure::BadLocation);
}

}  // namespace
}  // namespace bgfetch::http

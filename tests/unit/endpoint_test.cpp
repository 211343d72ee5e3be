// The ground layer's small parsers: what a host is, decided once for every layer, and decimal
// numbers read and written without the C library.
#include "base/endpoint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/numbers.h"

namespace bgfetch {
namespace {

TEST(KindOfHost, AnAddressOnlyInItsStrictForm)
{
    struct Case {
        const char* host;
        HostKind kind;
        std::uint8_t first;  // the address's first byte, for the address kinds
    };
    const Case cases[] = {
        {"127.0.0.1", HostKind::Ipv4, 127},
        {"0.0.0.0", HostKind::Ipv4, 0},
        {"[::1]", HostKind::Ipv6, 0},
        {"[2001:db8::1]", HostKind::Ipv6, 0x20},
        // Forms a resolver may read as addresses are names here, for every layer alike: SNI and
        // the certificate's name check see the same host on both platforms.
        {"127.1", HostKind::Name, 0},
        {"0127.0.0.1", HostKind::Name, 0},
        {"1.2.3.4.", HostKind::Name, 0},
        {"0x7f.0.0.1", HostKind::Name, 0},
        {"::1", HostKind::Name, 0},
        {"[v1.x]", HostKind::Name, 0},
        {"example.test", HostKind::Name, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        Endpoint endpoint;
        ASSERT_TRUE(MakeEndpoint(c.host, 443, &endpoint));
        EXPECT_EQ(endpoint.kind, c.kind);
        EXPECT_EQ(endpoint.address.size, c.kind == HostKind::Ipv4   ? 4
                                         : c.kind == HostKind::Ipv6 ? 16
                                                                    : 0);
        if (c.kind != HostKind::Name) {
            EXPECT_EQ(endpoint.address.bytes[0], c.first);
        }
    }
    Endpoint v6;
    MakeEndpoint("[::1]", 8080, &v6);
    EXPECT_EQ(v6.Bare(), "::1");
    EXPECT_EQ(v6.Authority(), "[::1]:8080");
    EXPECT_FALSE(MakeEndpoint(std::string(kMaxHost + 1, 'a'), 80, &v6));
}

TEST(Decimal, ReadWithinItsBoundAndWritten)
{
    struct Case {
        const char* text;
        std::uint64_t max;
        bool taken;
        std::uint64_t value;
    };
    const Case cases[] = {
        {"0", 65535, true, 0},
        {"65535", 65535, true, 65535},
        {"0008080", 65535, true, 8080},
        {"65536", 65535, false, 0},
        {"", 65535, false, 0},
        {"8o80", 65535, false, 0},
        {"+1", 65535, false, 0},
        {"7", 5, false, 0},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint64_t value = 0;
        EXPECT_EQ(ParseDecimal(c.text, c.max, &value), c.taken);
        EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(Decimal(0).view(), "0");
    EXPECT_EQ(Decimal(443).view(), "443");
    EXPECT_STREQ(Decimal(UINT64_MAX).c_str(), "18446744073709551615");
}

}  // namespace
}  // namespace bgfetch

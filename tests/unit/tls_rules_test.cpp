// The rules every TLS backend's verified chain keeps, as pure functions of the facts a backend
// reads: how a certificate's DNS name stands for a host, and which chains are refused and why.
// The backends' own reading of real certificates is tests/tls/'s (make_pki.py's table).
#include <gtest/gtest.h>

#include <string>

#include "bgfetch.h"
#include "http/failure.h"
#include "platform/tls_backend.h"

namespace bgfetch::platform {
namespace {

TlsPeer Named(const char* name)
{
    return TlsPeer{name, HostKind::Name, {}};
}

TEST(TlsRules, TheHandshakeNamesThePeerWithoutBracketsOrATrailingDot)
{
    struct Case {
        const char* host;
        const char* name;
        HostKind kind;
    };
    const Case cases[] = {
        {"ok.example.test", "ok.example.test", HostKind::Name},
        {"ok.example.test.", "ok.example.test", HostKind::Name},
        {"[::1]", "::1", HostKind::Ipv6},
        {"127.0.0.1", "127.0.0.1", HostKind::Ipv4},
        {".", ".", HostKind::Name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        Endpoint endpoint;
        ASSERT_TRUE(MakeEndpoint(c.host, 443, &endpoint));
        BoundedString<kMaxHost> name;
        const TlsPeer peer = PeerOf(endpoint, &name);
        EXPECT_STREQ(peer.name, c.name);
        EXPECT_EQ(peer.kind, c.kind);
    }
}

TEST(TlsRules, ADnsNameOrAWholeLeftmostWildcardNamesAHost)
{
    struct Case {
        const char* pattern;
        const char* host;
        bool matches;
    };
    const Case cases[] = {
        {"ok.example.test", "ok.example.test", true},
        {"OK.Example.TEST", "ok.example.test", true},
        {"ok.example.test.", "ok.example.test", true},  // trailing dots aside, on both sides
        {"ok.example.test", "ok.example.test.", true},
        {"ok.example.test", "ko.example.test", false},
        {"*.example.test", "ok.example.test", true},
        {"*.example.test", "a.b.example.test", false},  // one label only
        {"*.example.test", "example.test", false},
        {"*.example.test", ".example.test", false},
        {"*.test", "a.test", false},  // at least two labels after the wildcard
        {"*.com", "example.com", false},
        {"*", "localhost", false},
        {"f*.example.test", "foo.example.test", false},  // partial wildcards name nothing
        {"*oo.example.test", "boo.example.test", false},
        {"ba*.example.com", "baz.example.com", false},
        {"ok.*.test", "ok.example.test", false},
        {"*.*.test", "a.b.test", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " for " + c.host);
        EXPECT_EQ(DnsNameMatches(c.pattern, Named(c.host)), c.matches);
    }
    // An address is never named by a DNS name, a wildcard least of all.
    TlsPeer address{"127.0.0.1", HostKind::Ipv4, {4, {127, 0, 0, 1}}};
    EXPECT_FALSE(DnsNameMatches("127.0.0.1", address));
    EXPECT_FALSE(DnsNameMatches("*.0.0.1", address));
    const unsigned char loopback[4] = {127, 0, 0, 1};
    const unsigned char other[4] = {127, 0, 0, 2};
    EXPECT_TRUE(AddressMatches(loopback, 4, address));
    EXPECT_FALSE(AddressMatches(other, 4, address));
    EXPECT_FALSE(AddressMatches(loopback, 4, Named("127.0.0.1")));
}

// A sound chain: an EC leaf and an RSA root, the leaf naming its host.
ChainFacts SoundChain()
{
    ChainFacts chain;
    *chain.Add() = {CertificateFacts::Key::Ec, 256, false, false, 0};
    *chain.Add() = {CertificateFacts::Key::Rsa, 2048, false, false, 0};
    chain.names = 2;
    chain.namesOfKind = 1;
    chain.peerNamed = true;
    return chain;
}

TEST(TlsRules, EachRuleRefusesAChainWithItsOwnFailure)
{
    struct Case {
        const char* name;
        void (*change)(ChainFacts*);
        Failure failure;
    };
    const Case cases[] = {
        {"sound", [](ChainFacts*) {}, Failure::None},
        {"no name of the host's kind", [](ChainFacts* c) { c->namesOfKind = 0; },
         Failure::CertificateNoAltName},
        {"names, not the host's", [](ChainFacts* c) { c->peerNamed = false; },
         Failure::CertificateNameMismatch},
        {"a 1024-bit RSA leaf",
         [](ChainFacts* c) {
             c->certificates[0] = {CertificateFacts::Key::Rsa, 1024};
         },
         Failure::CertificateWeakKey},
        {"a 1024-bit RSA anchor", [](ChainFacts* c) { c->certificates[1].keyBits = 1024; },
         Failure::CertificateWeakKey},
        {"a 224-bit EC key", [](ChainFacts* c) { c->certificates[0].keyBits = 224; },
         Failure::CertificateWeakKey},
        {"a 1024-bit DSA key",
         [](ChainFacts* c) {
             c->certificates[0] = {CertificateFacts::Key::Dsa, 1024};
         },
         Failure::CertificateWeakKey},
        {"an EdDSA key: no bound",
         [](ChainFacts* c) {
             c->certificates[0] = {CertificateFacts::Key::Other, 0};
         },
         Failure::None},
        {"an MD5 or SHA-1 leaf", [](ChainFacts* c) { c->certificates[0].weakSignature = true; },
         Failure::CertificateWeakSignature},
        {"the anchor's own SHA-1", [](ChainFacts* c) { c->certificates[1].weakSignature = true; },
         Failure::None},
        {"an empty issuer", [](ChainFacts* c) { c->certificates[0].emptyIssuer = true; },
         Failure::CertificateEmptyIssuer},
        {"constraints within the bound",
         [](ChainFacts* c) {
             c->certificates[1].nameConstraints = 1024;
             c->names = 1024;
         },
         Failure::None},
        {"constraints beyond the bound",
         [](ChainFacts* c) {
             c->certificates[1].nameConstraints = 2048;
             c->names = 2049;
         },
         Failure::CertificateTooComplex},
        {"a chain too long to read",
         [](ChainFacts* c) {
             while (c->Add() != nullptr) {
             }
         },
         Failure::CertificateTooComplex},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChainFacts chain = SoundChain();
        c.change(&chain);
        const Fault fault = CheckChain(chain);
        EXPECT_EQ(fault.kind, c.failure) << http::FailureName(fault.kind);
        if (fault.kind == Failure::CertificateWeakKey) {
            EXPECT_NE(fault.reason.view().find(" bits"), std::string::npos) << fault.reason;
        }
        EXPECT_EQ(http::FailureClass(fault.kind),
                  c.failure == Failure::None ? BGFETCH_FAILURE_NONE : BGFETCH_FAILURE_CERTIFICATE);
    }
}

}  // namespace
}  // namespace bgfetch::platform

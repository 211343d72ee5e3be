// The failure table: names, outcome classes and the words made from its formats.
#include "http/failure.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "bgfetch.h"

namespace bgfetch::http {
namespace {

std::string Describe(Failure failure, const OutcomeFacts& facts, std::size_t size = 200)
{
    char out[200];
    DescribeFailure(failure, facts, out, size);
    return out;
}

// Facts in which every part is set, under both variants of the words.
OutcomeFacts Full(bool variant)
{
    OutcomeFacts facts;
    facts.status = 404;
    facts.reason = "Not Found";
    facts.host = "host.test";
    facts.address = "192.0.2.1:80";
    facts.systemReason = "Connection refused";
    facts.location = "ftp://elsewhere/";
    facts.connecting = variant;
    facts.otherScheme = variant;
    facts.seconds = 10;
    facts.headerLimitKiB = 64;
    facts.responseLimit = 1000;
    facts.interimLimit = 8;
    facts.redirects = 21;
    return facts;
}

// Every row: a name of its own, a class a host can be told, and words whose every part is known
// (a part misspelt in the table would show as it stands, braces and all).
TEST(FailureTable, EveryRowHasANameAClassAndWordsWithKnownParts)
{
    std::set<std::string> names;
    for (int i = 0; i < static_cast<int>(Failure::kCount); ++i) {
        const auto failure = static_cast<Failure>(i);
        SCOPED_TRACE(FailureName(failure));
        EXPECT_TRUE(names.insert(FailureName(failure)).second);
        const std::int32_t outcomeClass = FailureClass(failure);
        EXPECT_GE(outcomeClass, BGFETCH_FAILURE_NONE);
        EXPECT_LE(outcomeClass, BGFETCH_FAILURE_CERTIFICATE);
        // The classes of HttpGetOutcome's own cases belong to the handle's rows alone.
        EXPECT_EQ(outcomeClass == BGFETCH_FAILURE_NOT_ENDED, failure == Failure::NotEnded);
        EXPECT_EQ(outcomeClass == BGFETCH_FAILURE_BAD_ARGUMENT, failure == Failure::NoListener);
        EXPECT_EQ(outcomeClass == BGFETCH_FAILURE_NONE, failure == Failure::None);
        for (bool variant : {false, true}) {
            const std::string words = Describe(failure, Full(variant));
            EXPECT_FALSE(words.empty());
            EXPECT_EQ(words.find_first_of("{}|"), std::string::npos) << words;
        }
    }
    EXPECT_STREQ(FailureName(Failure::kCount), "Unknown");
}

// The parts that vary: which fact each takes, and what stands in for one that is missing.
TEST(FailureTable, WordsTakeTheirPartsFromTheFacts)
{
    OutcomeFacts bare;
    bare.seconds = 10;
    struct Case {
        const char* name;
        Failure failure;
        OutcomeFacts facts;
        const char* words;
    };
    const Case cases[] = {
        {"status", Failure::StatusRejected, Full(false), "404 Not Found"},
        {"no response", Failure::None, bare, "no response"},
        {"host", Failure::NotResolved, Full(false), "name not resolved (host.test)"},
        {"reason, lowered, and peer", Failure::ConnectFailed, Full(false),
         "connection refused (192.0.2.1:80)"},
        {"no reason, no address", Failure::ConnectFailed,
         [] {
             OutcomeFacts facts;
             facts.host = "host.test";
             return facts;
         }(),
         "connect failed (host.test)"},
        {"connecting", Failure::TimedOut, Full(true), "no connection within 10 s (192.0.2.1:80)"},
        {"connected", Failure::TimedOut, Full(false), "no data for 10 s"},
        {"send", Failure::SendFailed, bare, "request not sent: failed"},
        {"receive", Failure::ReceiveFailed, Full(false), "connection broken: connection refused"},
        {"header limit", Failure::HeaderBlockTooLarge, Full(false), "header block beyond 64 KiB"},
        {"response limit", Failure::ResponseTooLarge, Full(false), "response beyond 1000 bytes"},
        {"other scheme", Failure::BadLocation, Full(true),
         "redirect to another scheme (ftp://elsewhere/)"},
        {"location", Failure::BadLocation, Full(false), "bad redirect location (ftp://elsewhere/)"},
        {"redirects", Failure::TooManyRedirects, Full(false), "21 redirects"},
        {"interim", Failure::TooManyInterimResponses, Full(false), "more than 8 interim responses"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Describe(c.failure, c.facts), c.words);
    }
}

// What a server or a URL put in the facts reaches a terminal with its control bytes escaped:
// an escape sequence in a reason phrase can neither clear the screen nor set the window's
// title, a line feed in a Location starts no line. UTF-8 shows as it is.
TEST(FailureTable, ControlBytesOfTheFactsAreShownEscaped)
{
    const auto with = [](auto change) {
        OutcomeFacts facts = Full(false);
        change(facts);
        return facts;
    };
    struct Case {
        const char* name;
        Failure failure;
        OutcomeFacts facts;
        const char* words;
    };
    const Case cases[] = {
        {"escape sequences in a reason phrase", Failure::StatusRejected,
         with([](OutcomeFacts& f) { f.reason = "\x1b[2J\x1b]0;pwned\x07Not Found"; }),
         "404 \\x1b[2J\\x1b]0;pwned\\x07Not Found"},
        {"a line feed in a Location", Failure::BadLocation,
         with([](OutcomeFacts& f) { f.location = "/a\nbgfetch 1.0 0x1: certificate verified"; }),
         "bad redirect location (/a\\x0abgfetch 1.0 0x1: certificate verified)"},
        {"a bare CR and a tab", Failure::StatusRejected,
         with([](OutcomeFacts& f) { f.reason = "Not\rFound\there"; }),
         "404 Not\\x0dFound\\x09here"},
        {"DEL and NUL", Failure::NotResolved,
         with([](OutcomeFacts& f) { f.host = std::string_view("h\x7f\0t", 4); }),
         "name not resolved (h\\x7f\\x00t)"},
        {"UTF-8 kept", Failure::StatusRejected,
         with([](OutcomeFacts& f) { f.reason = "Non trouv\xc3\xa9 \xe2\x80\x94 \x80\xff"; }),
         "404 Non trouv\xc3\xa9 \xe2\x80\x94 \x80\xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Describe(c.failure, c.facts), c.words);
    }
    // A cut keeps an escape whole or leaves it out, and what follows with it: the words stay a
    // prefix of the whole.
    const OutcomeFacts escaped = with([](OutcomeFacts& f) {
        f.reason = "\x1b[2J";
        f.location = "\x01x";
    });
    const std::tuple<Failure, std::size_t, const char*> cuts[] = {
        {Failure::StatusRejected, 5, "404 "},
        {Failure::StatusRejected, 8, "404 "},
        {Failure::StatusRejected, 9, "404 \\x1b"},
        {Failure::StatusRejected, 10, "404 \\x1b["},
        {Failure::BadLocation, 26, "bad redirect location ("},
        {Failure::BadLocation, 29, "bad redirect location (\\x01x"},
    };
    for (const auto& [failure, size, words] : cuts) {
        SCOPED_TRACE(size);
        EXPECT_EQ(Describe(failure, escaped, size), words);
    }
}

TEST(FailureTable, WordsAreCutShortAsSnprintfCutsThem)
{
    const OutcomeFacts facts = Full(false);
    EXPECT_EQ(Describe(Failure::NotResolved, facts, 8), "name no");
    EXPECT_EQ(Describe(Failure::StatusRejected, facts, 3), "40");
    EXPECT_EQ(Describe(Failure::StatusRejected, facts, 1), "");
    char untouched = 'x';
    DescribeFailure(Failure::Stopped, facts, &untouched, 0);
    EXPECT_EQ(untouched, 'x');
}

}  // namespace
}  // namespace bgfetch::http

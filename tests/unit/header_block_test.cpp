// The header block: finding its end as bytes arrive, the status line, and the header fields.
#include "http/header_block.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace bgfetch::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Copies the fields in block order with repeats and letter case kept, so one comparison checks
// names, values, count and order together.
Fields FieldsOf(const ResponseHead& head)
{
    Fields fields;
    for (const HeaderField& field : head.headers) {
        fields.emplace_back(std::string(field.name), std::string(field.value));
    }
    return fields;
}

using namespace std::string_literals;

std::string WithBareLf(std::string text)
{
    // After the erase, at stands on the LF, so the search goes on past it and each pair loses just
    // one CR. A CR before the pair stays: "v\r\r\n" becomes "v\r\n", not "v\n".
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
        text.erase(at, 1);
    }
    return text;
}

// The bytes in a heap block of exactly their size, so a read past them is caught by the sanitizer.
std::unique_ptr<char[]> Exactly(const std::string& bytes)
{
    // There is no terminating NUL, so a parser that counts on one reads past the block. For empty
    // input the block has no readable byte at all.
    std::unique_ptr<char[]> copy(new char[bytes.size()]);
    bytes.copy(copy.get(), bytes.size());
    return copy;
}

// The end is the offset just past the first blank line, and 0 while none is whole. Each input is
// scanned in one call, then as growing prefixes, then in two parts, and all three ways must agree.
TEST(FindHeaderBlockEnd, SameEndWholeByteByByteAndSplitAnywhere)
{
    struct Case {
        std::string bytes;
        std::size_t end;  // 0: not yet whole
    };
    const std::string head = "HTTP/1.1 200 OK\r\nA: b\r\n\r\n";
    // In the first row the status line has 15 bytes and two CR LF pairs add 4, giving 19. Line
    // ends may be mixed: 17 bytes of status line, 5 of "A: b\n" and 2 of "\r\n" make 24. The
    // bodies holding a blank line of their own show that the first one counts.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", 19},
        {head + "BODY\r\n\r\n", head.size()},
        {WithBareLf(head) + "BODY\n\n", WithBareLf(head).size()},
        {"HTTP/1.1 200 OK\r\nA: b\n\r\nBODY", 24},
        {"HTTP/1.1 200 OK\nA: b\r\n\nBODY", 23},
        {"HTTP/1.1 200 OK\r\nA: b\r\n", 0},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r", 0},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\r\n", 0},  // CR CR LF is no blank line
        {"HTTP/1.1 200 OK\r\nA: b\r\n \r\n", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const std::unique_ptr<char[]> data = Exactly(c.bytes);
        const std::size_t n = c.bytes.size();
        EXPECT_EQ(FindHeaderBlockEnd(data.get(), n, 0), c.end);

        // Byte by byte, each call scanning on from the size of the one before.
        std::size_t found = 0;
        std::size_t foundAt = 0;
        // The third argument is the number of bytes earlier calls have scanned. Here just one byte
        // is new each time, so when it is the LF that completes the blank line, the bytes before
        // it lie ahead of the scan's start and must still be taken into account.
        for (std::size_t size = 1; size <= n && found == 0; ++size) {
            std::unique_ptr<char[]> prefix = Exactly(c.bytes.substr(0, size));
            found = FindHeaderBlockEnd(prefix.get(), size, size - 1);
            foundAt = size;
        }
        EXPECT_EQ(found, c.end);
        if (c.end != 0) {
            EXPECT_EQ(foundAt, c.end);  // as soon as the blank line is whole, not later
        }

        // Split once at every offset.
        for (std::size_t split = 0; split <= n; ++split) {
            SCOPED_TRACE(split);
            std::unique_ptr<char[]> prefix = Exactly(c.bytes.substr(0, split));
            std::size_t first = FindHeaderBlockEnd(prefix.get(), split, 0);
            // When the first part already holds the blank line, the first call must report it.
            // Scanning on from an offset is tried only after a call that returned 0.
            if (c.end != 0 && c.end <= split) {
                EXPECT_EQ(first, c.end);
                continue;
            }
            EXPECT_EQ(first, 0u);
            // The second call gets another buffer, so only the offset carries over from the first.
            // For an input without an end, the last split leaves nothing new to scan and the
            // answer is still 0.
            EXPECT_EQ(FindHeaderBlockEnd(data.get(), n, split), c.end);
        }
    }
}

TEST(ParseHeaderBlock, StatusLine)
{
    struct Case {
        std::string block;
        bool ok;
        std::int32_t status;
        bool http10;
    };
    // The code is not held to three digits or to a range: 0 and 2 are accepted. It must start with
    // a digit and fit its type: 99999999999 cut to 32 bits would be 1215752191, a positive number
    // that could pass for a status.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", true, 200, false},
        {"HTTP/1.0 404 Not Found\r\n\r\n", true, 404, true},
        {"HTTP/1.9 200 OK\r\n\r\n", true, 200, false},  // a later minor version reads as 1.1
        {"HTTP/1.1 \t  302 Found\r\n\r\n", true, 302, false},  // after the first run of blanks
        {"HTTP/1.1 200\r\n\r\n", true, 200, false},
        {"HTTP/1.1 200\n\n", true, 200, false},
        {"HTTP/1.1 2xx\r\n\r\n", true, 2, false},  // the digits at its start
        {"HTTP/1.1 0 Zero\r\n\r\n", true, 0, false},
        // Another protocol's answer, or no HTTP/1.x version, is not a status line.
        {"ICY 200 OK\r\n\r\n", false, -1, false},
        {"SSH-2.0 200 OK\r\n\r\n", false, -1, false},
        {"X 200\r\n\r\n", false, -1, false},
        {"HTTP/0.9 200 OK\r\n\r\n", false, -1, false},
        {"HTTP/2 200\r\n\r\n", false, -1, false},
        {"HTTP/1.10 200\r\n\r\n", false, -1, false},
        {"http/1.1 200 OK\r\n\r\n", false, -1, false},
        {"HTTP/1.x 200 OK\r\n\r\n", false, -1, false},
        {"HTTP/1.1 OK 200\r\n\r\n", false, -1, false},
        {"HTTP/1.1 -200\r\n\r\n", false, -1, false},
        {"HTTP/1.1 \r\n\r\n", false, -1, false},
        {"HTTP/1.1\r\n\r\n", false, -1, false},
        {"HTTP/1.1200\r\n\r\n", false, -1, false},
        {"HTTP/1.1\r\n 200\r\n\r\n", false, -1, false},          // the status line ends at its LF
        {"HTTP/1.1 99999999999 Big\r\n\r\n", false, -1, false},  // no wrap into a valid code
        {"\r\nHTTP/1.1 200 OK\r\n\r\n", false, -1, false},  // the client skips empty lines first
        {"HTTP/1.1\r200 OK\r\n\r\n", true, 200, false},     // a bare CR is a space
        {"", false, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.block));
        ResponseHead head;
        EXPECT_EQ(ParseHeaderBlock(c.block, &head), c.ok ? Failure::None : Failure::BadStatusLine);
        // A refused block is checked by its failure alone. The -1 and false in those rows are
        // never compared, so they fix nothing about what the head then holds.
        if (c.ok) {
            EXPECT_EQ(head.statusCode, c.status);
            EXPECT_EQ(head.http10, c.http10);
        }
    }
}

TEST(ParseHeaderBlock, FieldsJoinedTrimmedFoldedAndBadLinesSkipped)
{
    // The s suffix applies to all the literals joined before it, which keeps the NUL in X-Nul; as
    // a plain C string the block would end there. The folded line after X-Nul must vanish with it
    // rather than join X-Bare-End, the last field kept.
    const std::string block =
        "HTTP/1.1 200 OK\r\n"
        " folded-into-the-status-line\r\n"
        "Content-Length: 7\r\n"
        "Set-Cookie: a=1\r\n"
        "X-Folded: first\r\n"
        "   second\r\n"
        "\tthird \r\n"
        "content-length: \t 7 \t\r\n"
        "NoColonLine\r\n"
        "Bad Name: x\r\n"
        "Bad@Name: x\r\n"
        ": empty name\r\n"
        "X-Bare: a\rb\r\n"
        "X-Bare-Name\r: x\r\n"
        "X-Bare-End: v\r\r\n"
        "X-Nul: a\0b\r\n"s +
        " folded-into-a-skipped-line\r\n"
        "Set-Cookie: b=2\r\n"
        "X-Empty:\r\n"
        "X-Colons: a:b: c\r\n"
        "X-Inner:  a  b  \r\n"
        "\r\n"
        "After: the-blank-line\r\n";
    // The bare LF text must give the same fields. Its X-Bare-End line still ends in CR LF, since
    // only one of its two CRs is removed.
    for (const std::string& text : {block, WithBareLf(block)}) {
        SCOPED_TRACE(text == block ? "CR LF" : "bare LF");
        ResponseHead head;
        ASSERT_EQ(ParseHeaderBlock(text, &head), Failure::None);
        EXPECT_EQ(head.statusCode, 200);

        // Repeated fields stay separate, each with the letter case it came in. A fold becomes one
        // space, while blanks inside a value stay as they are.
        const Fields expected = {
            {"Content-Length", "7"}, {"Set-Cookie", "a=1"}, {"X-Folded", "first second third"},
            {"content-length", "7"}, {"X-Bare", "a b"},     {"X-Bare-End", "v"},
            {"Set-Cookie", "b=2"},   {"X-Empty", ""},       {"X-Colons", "a:b: c"},
            {"X-Inner", "a  b"},
        };
        EXPECT_EQ(FieldsOf(head), expected);

        struct Lookup {
            const char* name;
            bool found;
            const char* value;
        };
        // A lookup joins repeats in block order with a bare comma, as in "7,7". X-Empty is found
        // with an empty value, which differs from not found, and "Content-Lengt" shows that a
        // prefix of a name does not match.
        const Lookup lookups[] = {
            {"Content-Length", true, "7,7"},
            {"CONTENT-LENGTH", true, "7,7"},
            {"set-cookie", true, "a=1,b=2"},
            {"X-Empty", true, ""},
            {"NoColonLine", false, ""},
            {"Bad Name", false, ""},
            {"X-Bare", true, "a b"},  // a bare CR counts as a space
            {"X-Bare-Name", false, ""},
            {"X-Nul", false, ""},
            {"After", false, ""},
            {"Content-Lengt", false, ""},
        };
        for (const Lookup& l : lookups) {
            SCOPED_TRACE(l.name);
            // Set anew for each lookup, so a miss that writes to the output shows up.
            std::string value = "untouched";
            EXPECT_EQ(FindHeaderValue(head.headers, l.name, &value), l.found);
            EXPECT_EQ(value, l.found ? l.value : "untouched");
        }
    }
}

// One head is used for two blocks: neither the HTTP/1.0 mark nor the Location of the first may
// survive the second parse.
TEST(ParseHeaderBlock, StartsAfresh)
{
    ResponseHead head;
    ASSERT_EQ(ParseHeaderBlock("HTTP/1.0 301 Moved\r\nLocation: /a\r\n\r\n", &head), Failure::None);
    ASSERT_EQ(ParseHeaderBlock("HTTP/1.1 200 OK\r\nA: b\r\n\r\n", &head), Failure::None);
    EXPECT_FALSE(head.http10);
    // The outer parentheses keep the commas within the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(FieldsOf(head), (Fields{{"A", "b"}}));
}

TEST(HasToken, FindsAWholeElementLetterCaseIgnored)
{
    struct Case {
        const char* value;
        const char* token;
        bool has;
    };
    // Elements are split at commas and trimmed of spaces and tabs, then compared whole, so
    // "closed" and "close-ish" do not match. Empty elements are passed over, as in "x,,close".
    const Case cases[] = {
        {"close", "close", true},
        {"Close", "close", true},
        {"keep-alive, CLOSE", "close", true},
        {" \tclose\t ,x", "close", true},
        {"x,,close", "close", true},
        {"keep-alive", "close", false},
        {"closed", "close", false},
        {"clo se", "close", false},
        {"close-ish, x", "close", false},
        {"", "close", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.value)));
        EXPECT_EQ(HasToken(c.value, c.token), c.has);
    }
}

}  // namespace
}  // namespace bgfetch::http

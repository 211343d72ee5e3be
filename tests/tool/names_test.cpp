// The names of the files that several URLs are saved to, from a table: the last path segment,
// percent-decoded, and never a name that leaves the current directory or names a device.
#include "names.h"

#include <gtest/gtest.h>

#include <string>

namespace bgfetch::tool {
namespace {

TEST(NamesTest, NameFromUrl)
{
    const struct {
        const char* url;
        const char* name;
    } kCases[] = {
        {"http://h/dir/file.bin", "file.bin"},
        {"h:8080/a/b/c.tar.gz?x=1#f", "c.tar.gz"},
        {"h/f?dir/other", "f"},  // the query is not the path
        {"h", "index.html"},
        {"h/", "index.html"},
        {"h/dir/", "index.html"},
        {"//h/dir/f", "f"},
        // Decoded as wget does: each %XX is its byte; a lone or broken "%" stays.
        {"h/na%20me", "na me"},
        {"h/%E2%82%AC.txt", "\xE2\x82\xAC.txt"},
        {"h/caf%c3%a9", "caf\xC3\xA9"},
        {"h/100%", "100%"},
        {"h/50%25off", "50%off"},
        {"h/a%2", "a%2"},
        {"h/a%zzb", "a%zzb"},
        // Never out of the directory: the separators, also decoded, and the dot names.
        {"h/a%2Fb", "a_b"},
        {"h/a%2f..%2F..%2Fetc%2Fpasswd", "a_.._.._etc_passwd"},
        {"h/..%2F", ".._"},
        {"h/a%5Cb", "a_b"},
        {"h/%2E", "index.html"},
        {"h/%2e%2E", "index.html"},
        {"h/x/..", "index.html"},
        {"h/.hidden", ".hidden"},
        // NUL, control bytes and DEL, raw or decoded; Windows' reserved characters.
        {"h/a%00b", "a_b"},
        {"h/a%0Ab%0d", "a_b_"},
        {"h/a%7Fb", "a_b"},
        {"h/a\tb", "a_b"},
        {"h/a%3Ab%2A%3F%22%3C%3E%7C", "a_b______"},
        {"h/c:x", "c_x"},
        // Windows drops a trailing dot or space, and takes device names in every directory.
        {"h/name.", "name_"},
        {"h/name%20", "name_"},
        {"h/CON", "_CON"},
        {"h/nul.txt", "_nul.txt"},
        {"h/Com1", "_Com1"},
        {"h/lpt9.tar.gz", "_lpt9.tar.gz"},
        {"h/aux%20.c", "_aux .c"},
        {"h/%43%4F%4E", "_CON"},
        {"h/conin$", "_conin$"},
        {"h/console", "console"},
        {"h/com10", "com10"},
        {"h/com", "com"},
        {"h/nulx", "nulx"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(NameFromUrl(c.url), c.name) << c.url;
    }
}

TEST(NamesTest, NumberedName)
{
    EXPECT_EQ(NumberedName("f.bin", 0), "f.bin");
    EXPECT_EQ(NumberedName("f.bin", 1), "f.bin.1");
    EXPECT_EQ(NumberedName("f.bin", 12), "f.bin.12");
}

}  // namespace
}  // namespace bgfetch::tool

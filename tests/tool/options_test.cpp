// The tool's command line from tables: the forms of each option, what ends the program early,
// and which URLs are refused.
#include "options.h"

#include <gtest/gtest.h>

#include "bgfetch.h"

#include <string>
#include <vector>

namespace bgfetch::tool {
namespace {

// Each row is a whole command line without the program's name: its first string is already an
// option or a URL. Rows do not depend on each other.
TEST(OptionsTest, ParseCommandLine)
{
    const struct {
        std::vector<std::string> arguments;
        // Decides which columns count. For Run, the output, quiet and URL columns are compared;
        // for Version, Help and Usage they are only filler. The row {"-q"} lists quiet as false
        // although -q was given, and that is never checked.
        Action action;
        // When it runs:
        std::string output;
        bool quiet;
        // The URLs as typed, in order, before a scheme is put in front: "h/f" stays "h/f". After
        // "--" even "-q" and "--help" land here.
        std::vector<std::string> urls;
        // Otherwise:
        std::string error;
    } kCases[] = {
        {{"h/f"}, Action::Run, "", false, {"h/f"}, ""},
        {{"-q", "-o", "F", "h/f"}, Action::Run, "F", true, {"h/f"}, ""},
        {{"-qo", "F", "h/f"}, Action::Run, "F", true, {"h/f"}, ""},
        {{"-qoF", "h/f"}, Action::Run, "F", true, {"h/f"}, ""},
        {{"-oq", "h/f"}, Action::Run, "q", false, {"h/f"}, ""},  // -o takes the rest
        {{"--output=F", "h/f"}, Action::Run, "F", false, {"h/f"}, ""},
        {{"--output", "F", "--quiet", "h/f"}, Action::Run, "F", true, {"h/f"}, ""},
        {{"-o", "-", "h/f"}, Action::Run, "-", false, {"h/f"}, ""},
        {{"h/f", "-q"}, Action::Run, "", true, {"h/f"}, ""},  // options among the URLs
        {{"a/1", "b/2"}, Action::Run, "", false, {"a/1", "b/2"}, ""},
        {{"--", "-q", "--help"}, Action::Run, "", false, {"-q", "--help"}, ""},
        {{"-q", "--", "-o"}, Action::Run, "", true, {"-o"}, ""},
        {{"-"}, Action::Run, "", false, {"-"}, ""},
        {{"-V"}, Action::Version, "", false, {}, ""},
        {{"--version", "-z"}, Action::Version, "", false, {}, ""},  // the first decides
        {{"-qV", "h/f"}, Action::Version, "", false, {}, ""},
        {{"-h"}, Action::Help, "", false, {}, ""},
        {{"h/f", "--help"}, Action::Help, "", false, {}, ""},
        {{}, Action::Usage, "", false, {}, ""},
        {{"-q"}, Action::Usage, "", false, {}, ""},
        {{"-z", "--version"}, Action::Usage, "", false, {}, "unknown option -z"},
        {{"-qz", "h/f"}, Action::Usage, "", false, {}, "unknown option -z"},
        {{"--bogus", "h/f"}, Action::Usage, "", false, {}, "unknown option --bogus"},
        {{"--help=yes"}, Action::Usage, "", false, {}, "unknown option --help=yes"},
        {{"--out=F", "h/f"}, Action::Usage, "", false, {}, "unknown option --out=F"},
        {{"h/f", "-o"}, Action::Usage, "", false, {}, "-o needs a file name"},
        {{"-o", "", "h/f"}, Action::Usage, "", false, {}, "-o needs a file name"},
        {{"--output"}, Action::Usage, "", false, {}, "--output needs a file name"},
        {{"--output=", "h/f"}, Action::Usage, "", false, {}, "--output needs a file name"},
        {{"-o", "F", "a/1", "b/2"}, Action::Usage, "", false, {}, "-o takes one URL"},
        {{"a/1", "FTP://h/f"},
         Action::Usage,
         "",
         false,
         {},
         "FTP://h/f: refused: bgfetch speaks http:// and https:// only (a URL without a scheme "
         "gets http://)"},
    };
    for (const auto& c : kCases) {
        std::string what;
        for (const std::string& argument : c.arguments) {
            // Quoted, so that an empty argument still shows in a failure: '-o' '' 'h/f'.
            what += " '" + argument + "'";
        }
        Command command = ParseCommandLine(c.arguments);
        EXPECT_EQ(command.action, c.action) << what;
        // Compared for every row, so a command line that runs must leave the error empty. So must
        // {} and {"-q"}, which end in Usage only because no URL was given.
        EXPECT_EQ(command.error, c.error) << what;
        if (c.action == Action::Run) {
            EXPECT_EQ(command.options.quiet, c.quiet) << what;
            EXPECT_EQ(command.options.output, c.output) << what;
            EXPECT_EQ(command.options.urls, c.urls) << what;
            // One request URL for each typed one, so {"a/1", "b/2"} needs two. Only the count is
            // compared here; the text has its own table in the RequestUrl test.
            EXPECT_EQ(command.options.requestUrls.size(), c.urls.size()) << what;
        }
    }
}

// -O names the file after the URL, as several URLs do; it and -o cannot both say where.
TEST(OptionsTest, RemoteName)
{
    const struct {
        std::vector<std::string> arguments;
        bool remoteName;
        bool toStandardOutput;
        std::string error;
    } kCases[] = {
        {{"h/f"}, false, true, ""},
        {{"-O", "h/f"}, true, false, ""},
        {{"--remote-name", "h/f"}, true, false, ""},
        {{"-qO", "h/f"}, true, false, ""},
        {{"-Oq", "h/f"}, true, false, ""},
        {{"-O", "a/1", "b/2"}, true, false, ""},
        {{"a/1", "b/2"}, false, false, ""},
        {{"-o", "-", "h/f"}, false, true, ""},
        {{"-O", "-o", "F", "h/f"}, false, false, "-o and -O both name where the body goes: give one"},
        {{"-o-", "-O", "h/f"}, false, false, "-o and -O both name where the body goes: give one"},
        {{"--remote-name=x", "h/f"}, false, false, "unknown option --remote-name=x"},
    };
    for (const auto& c : kCases) {
        std::string what;
        for (const std::string& argument : c.arguments) {
            what += " '" + argument + "'";
        }
        Command command = ParseCommandLine(c.arguments);
        EXPECT_EQ(command.error, c.error) << what;
        EXPECT_EQ(command.action, c.error.empty() ? Action::Run : Action::Usage) << what;
        if (c.error.empty()) {
            EXPECT_EQ(command.options.remoteName, c.remoteName) << what;
            EXPECT_EQ(command.options.ToStandardOutput(), c.toStandardOutput) << what;
        }
    }
}

// Every outcome class of the library has its exit status, as wget's table has them.
TEST(OptionsTest, ExitStatusOf)
{
    const struct {
        int failure;
        int statusCode;
        int exitStatus;
    } kCases[] = {
        {BGFETCH_FAILURE_NONE, 200, 0},
        {BGFETCH_FAILURE_BAD_URL, 0, 2},    // a proxy setting: no response came
        {BGFETCH_FAILURE_BAD_URL, 302, 7},  // a redirect's Location
        {BGFETCH_FAILURE_NAME_NOT_RESOLVED, 0, 4},
        {BGFETCH_FAILURE_CONNECT_FAILED, 0, 4},
        {BGFETCH_FAILURE_CONNECT_FAILED, 502, 4},  // a proxy that refused the tunnel
        {BGFETCH_FAILURE_TIMED_OUT, 0, 4},
        {BGFETCH_FAILURE_CONNECTION_CLOSED, 200, 4},
        {BGFETCH_FAILURE_MALFORMED_RESPONSE, 200, 7},
        {BGFETCH_FAILURE_RESPONSE_TOO_LARGE, 200, 1},
        {BGFETCH_FAILURE_TOO_MANY_REDIRECTS, 301, 7},
        {BGFETCH_FAILURE_STATUS_NOT_200, 404, 8},
        {BGFETCH_FAILURE_STATUS_NOT_200, 407, 8},
        {BGFETCH_FAILURE_STOPPED, 0, 130},
        {BGFETCH_FAILURE_OUT_OF_MEMORY, 0, 1},
        {BGFETCH_FAILURE_NOT_ENDED, 0, 1},
        {BGFETCH_FAILURE_BAD_ARGUMENT, 0, 1},
        {BGFETCH_FAILURE_TLS, 0, 5},
        {BGFETCH_FAILURE_CERTIFICATE, 0, 5},
        {99, 0, 1},  // a class of a later library
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(ExitStatusOf(c.failure, c.statusCode), c.exitStatus)
            << c.failure << " " << c.statusCode;
    }
}

// User information, in every spelling, is never shown in a message; an "@" after the authority
// is no user information.
TEST(OptionsTest, ShownUrlHidesUserInformation)
{
    const struct {
        const char* url;
        const char* shown;
    } kCases[] = {
        {"http://user:pw@h/f", "http://[hidden]@h/f"},
        {"user:my pw@h:81/f", "[hidden]@h:81/f"},
        {"//a@b@h?q", "//[hidden]@h?q"},
        {"HTTPS://u@h", "HTTPS://[hidden]@h"},
        {"h/f?u=a@b", "h/f?u=a@b"},
        {"h/a@b", "h/a@b"},
        {"h#a@b", "h#a@b"},
        // A "/" in a password, as a lenient reader takes it; a port is no password.
        {"http://user:p/w@h/f", "http://[hidden]@h/f"},
        {"u:p/w/x@h", "[hidden]@h"},
        {"http://h:81/a@b", "http://h:81/a@b"},
        {"http://h:81/a?x@y", "http://h:81/a?x@y"},
        // Control bytes and DEL never reach the terminal.
        {"http://h/a\nb\x1b[2J\x7f\xc3\xbc", "http://h/a\\x0ab\\x1b[2J\\x7f\xc3\xbc"},
    };
    for (const auto& c : kCases) {
        std::string requestUrl;
        ASSERT_TRUE(RequestUrl(c.url, &requestUrl)) << c.url;
        EXPECT_EQ(ShownUrl(c.url, requestUrl), c.shown) << c.url;
    }
}

TEST(OptionsTest, RequestUrl)
{
    const struct {
        const char* url;
        bool taken;
        const char* requestUrl;
    } kCases[] = {
        {"h/f", true, "http://h/f"},
        {"127.0.0.1:8080/f", true, "http://127.0.0.1:8080/f"},
        {"localhost:8080/f", true, "http://localhost:8080/f"},  // a port, not a scheme
        {"http://h/f", true, "http://h/f"},
        {"HTTP://h/f", true, "HTTP://h/f"},
        // A later "//" is the path's: the library would take what precedes it for a scheme.
        {"h/dir//f", true, "http://h/dir//f"},
        {"h/f?u=http://x", true, "http://h/f?u=http://x"},
        {"//h/f", true, "http://h/f"},          // RFC 3986 4.2: a network-path reference
        {"1h://x/f", true, "http://1h://x/f"},  // a scheme begins with a letter
        {"https://h/f", true, "https://h/f"},
        {"HtTpS://h/f", true, "HtTpS://h/f"},
        {"ftp://h/f", false, ""},
        {"git+ssh://h/f", false, ""},
        {"a.b-c://h/f", false, ""},
        {"httpx://h/f", false, ""},
    };
    for (const auto& c : kCases) {
        // New for each row, so a result left from the row before cannot satisfy the comparison.
        std::string requestUrl;
        EXPECT_EQ(RequestUrl(c.url, &requestUrl), c.taken) << c.url;
        if (c.taken) {
            EXPECT_EQ(requestUrl, c.requestUrl) << c.url;
        }
    }
}

TEST(OptionsTest, VerboseInEachForm)
{
    // The first element names its type because nested braces alone give the loop nothing to
    // deduce; the others convert to it. In "-vo" the v is read before o takes "F" as its file
    // name.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-v", "h/f"},
                                                      {"--verbose", "h/f"},
                                                      {"-qv", "h/f"},
                                                      {"h/f", "-vo", "F"}}) {
        const Command command = ParseCommandLine(arguments);
        // The first argument differs in all four rows, so it is enough to tell which one failed.
        EXPECT_EQ(command.action, Action::Run) << arguments[0];
        EXPECT_TRUE(command.options.verbose) << arguments[0];
    }
    // The counterpart: without it, a parser that set verbose every time would pass.
    EXPECT_FALSE(ParseCommandLine({"h/f"}).options.verbose);
}

TEST(OptionsTest, KeptConnectionsUnlessTurnedOffAndTheOriginsThatShareThem)
{
    EXPECT_TRUE(ParseCommandLine({"h/f"}).options.keepAlive);
    const Command off = ParseCommandLine({"--no-http-keep-alive", "h/f"});
    EXPECT_EQ(off.action, Action::Run);
    EXPECT_FALSE(off.options.keepAlive);
    EXPECT_EQ(ParseCommandLine({"--no-http-keep-alive=1", "h/f"}).action, Action::Usage);

    const struct {
        const char* requestUrl;
        const char* origin;
    } kCases[] = {
        {"http://h/f", "http://h"},
        {"HTTP://H:8080/f?q", "http://h:8080"},
        {"https://h?q", "https://h"},
        {"http://h#f", "http://h"},
        {"http://h", "http://h"},
        {"http://[::1]:81/f", "http://[::1]:81"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(OriginOf(c.requestUrl), c.origin) << c.requestUrl;
    }
}

TEST(OptionsTest, TriesInEachFormFromOneTo101)
{
    EXPECT_EQ(ParseCommandLine({"h/f"}).options.tries, 20);
    const struct {
        std::vector<std::string> arguments;
        int tries;  // 0: a usage error
    } kCases[] = {
        {{"--tries", "1", "h/f"}, 1},  {{"--tries=5", "h/f"}, 5}, {{"-t", "101", "h/f"}, 101},
        {{"-t3", "h/f"}, 3},           {{"-qt", "7", "h/f"}, 7},  {{"--tries", "0", "h/f"}, 0},
        {{"--tries=102", "h/f"}, 0},   {{"-t", "x", "h/f"}, 0},   {{"h/f", "--tries"}, 0},
        {{"--tries=-1", "h/f"}, 0},
    };
    for (const auto& c : kCases) {
        const Command command = ParseCommandLine(c.arguments);
        if (c.tries == 0) {
            EXPECT_EQ(command.action, Action::Usage) << c.arguments[0];
        } else {
            EXPECT_EQ(command.action, Action::Run) << c.arguments[0];
            EXPECT_EQ(command.options.tries, c.tries) << c.arguments[0];
        }
    }
}

}  // namespace
}  // namespace bgfetch::tool

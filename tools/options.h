// The tool's command line: options in the usual forms, and the URLs it takes.
#pragma once

#include <string>
#include <vector>

namespace bgfetch::tool {

// Exit statuses, as wget's: with several URLs the status of the first URL, in the order given,
// that was not delivered.
constexpr int kExitDelivered = 0;
constexpr int kExitGeneric = 1;   // out of memory, no thread, a limit of the library
constexpr int kExitUsage = 2;     // the command line, a refused URL, a proxy setting
constexpr int kExitFile = 3;      // a body not written where it was to go
constexpr int kExitNetwork = 4;   // not resolved, not connected, broken, silent
constexpr int kExitTls = 5;       // the TLS handshake or a record, the certificate
constexpr int kExitProtocol = 7;  // a response against the rules, a redirect not followed
constexpr int kExitStatus = 8;    // a whole response with a status other than 200
// 128 and the signal's number, as a shell reports a process that the signal ended.
constexpr int kExitHungUp = 129;       // SIGHUP; on Windows the console closed, or the session ends
constexpr int kExitInterrupted = 130;  // SIGINT (Ctrl-C); on Windows also Ctrl-Break
constexpr int kExitTerminated = 143;   // SIGTERM

// The exit status for a transfer that ended with the outcome class `failure` (BGFETCH_FAILURE_*)
// and the final status `statusCode` (0 when no response came).
int ExitStatusOf(int failure, int statusCode);

extern const char kUsage[];
extern const char kHelp[];

struct Options {
    std::string output;  // -o: empty when not given; "-" for standard output
    bool remoteName = false;  // -O: the body goes to a file named after the URL
    bool quiet = false;
    bool verbose = false;                  // -v: the library's trace on standard error
    bool keepAlive = true;                 // kept connections; --no-http-keep-alive: none
    int tries = 20;                        // --tries: attempts per URL, the first included
    std::vector<std::string> urls;         // as given, for the lines the tool prints
    std::vector<std::string> requestUrls;  // as handed to the library (see RequestUrl)

    // One URL, without -O and without -o or with "-o -".
    bool ToStandardOutput() const
    {
        return urls.size() == 1 && !remoteName && (output.empty() || output == "-");
    }
};

enum class Action {
    Run,
    Help,     // print kUsage and kHelp to standard output, exit 0
    Version,  // print "bgfetch VERSION" to standard output, exit 0
    Usage,    // print `error` (when not empty) and kUsage to standard error, exit 2
};

struct Command {
    Action action = Action::Run;
    Options options;
    std::string error;  // one line, without "bgfetch: " and the newline
};

// Reads the arguments after the program's name as getopt_long would: short options alone or
// combined ("-q -o F", "-qo F", "-qoF"), "--output=F" or "--output F", options among the URLs,
// and "--" ending the options ("-" alone is a URL). The first of --help, --version or an error
// decides; URLs are checked with RequestUrl once every argument has been read. What else the
// library would refuse of a URL, the library says (HttpCheckUrl).
Command ParseCommandLine(const std::vector<std::string>& arguments);

// The URL that the tool hands to the library, or false when the tool refuses `url`: a scheme
// other than http and https is refused (the library would fetch the same URL over plain HTTP).
// A URL without a scheme gets "http://" in front here, so that a later "//" in it is never taken
// for the scheme's. A scheme is RFC 3986 3.1's, followed by "://".
bool RequestUrl(const std::string& url, std::string* requestUrl);

// The scheme and authority of a request URL, in lower case ("http://host:8080"): the URLs that
// may share a kept connection have the same.
std::string OriginOf(const std::string& requestUrl);

// `url` as a message shows it, `requestUrl` being what RequestUrl made of it: the same, with any
// user information ("user:password@", also "user:p/w@" as a lenient reader takes it) replaced by
// "[hidden]", since it may hold a password, and control bytes and DEL written as \xNN.
std::string ShownUrl(const std::string& url, const std::string& requestUrl);

}  // namespace bgfetch::tool

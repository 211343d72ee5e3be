// The tool's command line: options in the usual forms, and the URLs it takes.
#pragma once

#include <string>
#include <vector>

namespace bgfetch::tool {

constexpr int kExitDelivered = 0;
constexpr int kExitNotDelivered = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;  // as a shell reports a process ended by SIGINT

extern const char kUsage[];
extern const char kHelp[];

struct Options {
    std::string output;  // -o: empty when not given; "-" for standard output
    bool quiet = false;
    bool verbose = false;                  // -v: the library's trace on standard error
    bool keepAlive = true;                 // kept connections; --no-http-keep-alive: none
    int tries = 20;                        // --tries: attempts per URL, the first included
    std::vector<std::string> urls;         // as given, for the lines the tool prints
    std::vector<std::string> requestUrls;  // as handed to the library (see RequestUrl)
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
// user information ("user:password@") replaced by "[hidden]", since it may hold a password.
std::string ShownUrl(const std::string& url, const std::string& requestUrl);

}  // namespace bgfetch::tool

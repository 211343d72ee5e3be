/*
 * Turns the tool's arguments into one Command and maps a transfer's outcome to an exit status.
 * ParseCommandLine walks the arguments once, checks the combinations that need the whole line,
 * then has RequestUrl complete or refuse the given URLs; the first mistake ends parsing with a
 * usage error. ShownUrl and OriginOf work on a request URL that RequestUrl has already produced,
 * since they look for the "//" it guarantees. The functions share no changing state: results leave
 * through return values and out pointers, and the constants hold the text for the user.
 */
#include "options.h"

#include "bgfetch.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace bgfetch::tool {

const char kUsage[] =
    "usage: bgfetch [-o FILE | -O] [-q] [-v] [--tries N] [--no-http-keep-alive] URL...\n";
// Plain text that nothing ties to the parser: the range 1 to 101 stands here, in ParseTries and in
// the messages for -t and --tries, so a changed limit or option has to be edited in each of those
// places.
const char kHelp[] =
    "Downloads each URL over HTTP/1.1, or over TLS for https://, each on a handle of its own:\n"
    "the URLs of different hosts at once, those of one host one after another over the\n"
    "connection that the first one made, when the server keeps it open. A download whose\n"
    "connection breaks goes on from the byte where it broke (see --tries).\n"
    "\n"
    "  -o, --output FILE  write the body to FILE, replacing it (one URL only); - is standard\n"
    "                     output. FILE is replaced only once the whole body is written\n"
    "  -O, --remote-name  write the body to a file named after the URL, as for several URLs\n"
    "  -q, --quiet        print nothing but what went wrong\n"
    "  -v, --verbose      trace what the library does on standard error: each address tried,\n"
    "                     the request and response heads, redirects, the outcome (as\n"
    "                     BGFETCH_TRACE=stderr does for any host)\n"
    "  -t, --tries N      try each URL at most N times (1 to 101, default 20): a download whose\n"
    "                     connection breaks goes on from the byte where it broke, when the\n"
    "                     server names a validator of the file; 1 never resumes\n"
    "  --no-http-keep-alive\n"
    "                     a connection of its own for each URL, all URLs at once\n"
    "  -V, --version      print the version and exit\n"
    "  -h, --help         print this and exit\n"
    "  --                 end of the options: every argument after it is a URL\n"
    "\n"
    "One URL without -o or -O is written to standard output; several URLs, and one with -O,\n"
    "are written to files in the current directory named after each URL's last path segment,\n"
    "never over an existing file (name.1, name.2, ... instead). A URL without a scheme gets\n"
    "http://; schemes other than http and https are refused, and so is user information\n"
    "(user:password@host). An https server's certificate is always checked against the\n"
    "system's trust store. Only a final status of 200 delivers a body.\n"
    "\n"
    "Memory: each body is held in memory until it has arrived whole (the library delivers it\n"
    "in one piece), so a download needs about as much memory as its body, plus a few MiB: a\n"
    "1 GiB file takes about 1 GiB, several URLs at once the sum of their bodies.\n"
    "\n"
    "A body that is not delivered gets an end line with the cause: the status (\"404 Not\n"
    "Found\"), or what failed (\"connection refused (127.0.0.1:1)\", \"name not resolved\n"
    "(host)\", \"no data for 10 s\", \"21 redirects\", \"redirect to another scheme\"), and for a\n"
    "200 whose body broke off, how much of it came.\n"
    "\n"
    "Environment:\n"
    "  http_proxy, HTTP_PROXY, https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY\n"
    "                     the proxy for each scheme (http:// proxies only); on Windows, when\n"
    "                     none is set, the user's Internet Settings. HTTP_PROXY is not read\n"
    "                     when REQUEST_METHOD is set (a CGI program)\n"
    "  no_proxy, NO_PROXY hosts, domains and addresses reached without the proxy\n"
    "  SSL_CERT_FILE, SSL_CERT_DIR\n"
    "                     the trusted certificates, instead of the system's (Linux; Windows\n"
    "                     uses its own store)\n"
    "  BGFETCH_TRACE      stderr or 1: the trace on standard error (as -v); a file name:\n"
    "                     appended to that file. BGFETCH_TRACE_PROGRESS=1 adds each progress\n"
    "                     call\n"
    "  BGFETCH_KEEP_CONNECTIONS, BGFETCH_RESUME\n"
    "                     not read: --no-http-keep-alive and --tries decide\n"
    "\n"
    "TERM, HUP and Ctrl-C (on Windows Ctrl-C, Ctrl-Break and the console's close) stop every\n"
    "transfer and remove the files not yet whole; a second of a kind ends the tool at once.\n"
    "\n"
    "Exit status, as wget's: 0 every body delivered and written; 1 another failure (out of\n"
    "memory, a response beyond the library's limits); 2 usage, a refused URL or proxy setting;\n"
    "3 a body not written (the file, or binary output refused for a terminal); 4 a network\n"
    "failure (name not resolved, connection refused, broken or silent); 5 TLS or the\n"
    "certificate; 7 a response against the protocol, a redirect not followed; 8 a status other\n"
    "than 200; 130 Ctrl-C (or Ctrl-Break), 143 TERM, 129 HUP (or the console's close). With\n"
    "several URLs, the status of the first URL on the command line that failed.\n";

// `statusCode` matters for a refused URL only; the other failures map on their own. A refusal with
// status 0 gives kExitUsage, while one after a 302 gives kExitProtocol.
int ExitStatusOf(int failure, int statusCode)
{
    switch (failure) {
        case BGFETCH_FAILURE_NONE:
            return kExitDelivered;
        case BGFETCH_FAILURE_BAD_URL:
            // Every URL was checked before it started: what is refused later is a proxy
            // setting, before any response, or a redirect's Location, after one.
            return statusCode == 0 ? kExitUsage : kExitProtocol;
        case BGFETCH_FAILURE_NAME_NOT_RESOLVED:
        case BGFETCH_FAILURE_CONNECT_FAILED:
        case BGFETCH_FAILURE_TIMED_OUT:
        case BGFETCH_FAILURE_CONNECTION_CLOSED:
            return kExitNetwork;
        case BGFETCH_FAILURE_TLS:
        case BGFETCH_FAILURE_CERTIFICATE:
            return kExitTls;
        case BGFETCH_FAILURE_MALFORMED_RESPONSE:
        case BGFETCH_FAILURE_TOO_MANY_REDIRECTS:
            return kExitProtocol;
        case BGFETCH_FAILURE_STATUS_NOT_200:
            return kExitStatus;
        // The arguments don't tell which signal stopped the transfer, so a stop gives this one
        // value; the separate codes for TERM and HUP that the help text lists can't come from
        // here.
        case BGFETCH_FAILURE_STOPPED:
            return kExitInterrupted;
        // This also takes any value without a case of its own, so a failure code added to the
        // library ends up as the generic status until it is listed above.
        default:  // too large, out of memory, not started
            return kExitGeneric;
    }
}

namespace {

// ASCII only and locale-free, as URLs are: a byte of 0x80 or above is never a letter or a digit.
bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The characters allowed after the first one of a scheme; RequestUrl tests the first with
// IsLetter, so a name starting with a digit is not read as a scheme.
bool IsSchemeChar(char c)
{
    return IsLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because this form of std::equal gets no end for `b`: with a
    // shorter `b` it would read past its last character.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

// --tries: 1 to 101, the first attempt and at most 100 resumes.
bool ParseTries(const std::string& text, int* tries)
{
    // The length limit comes before the conversion so that std::stoi can neither overflow nor
    // throw: at most three digits reach it. Signs and spaces are refused as well, while leading
    // zeros pass, so "007" is 7.
    if (text.empty() || text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const int value = std::stoi(text);
    // Three digits still allow 0 and 102 to 999. On a refusal `*tries` keeps what it had.
    if (value < 1 || value > 101) return false;
    *tries = value;
    return true;
}

Command UsageError(std::string error)
{
    // A fresh Command, so options read before the mistake are not passed on with the error.
    Command command;
    command.action = Action::Usage;
    command.error = std::move(error);
    return command;
}

// RFC 3986 3.2: where the user information of `requestUrl` (which begins with a scheme and "//")
// ends, at the last "@" of its authority (up to the first "/", "?" or "#"); 0 when it has none.
// A lenient reader also takes "user:p/w@host" as a password with a "/" in it: an authority whose
// ":" is followed by something other than a port, with an "@" later in the path, is hidden up to
// the last "@" before the "/" after that one.
std::size_t UserInfoEnd(const std::string& requestUrl)
{
    // Needs a "//" in the text, which RequestUrl's results have. The first one is the one after
    // the scheme, because a scheme can't contain a slash.
    const std::size_t start = requestUrl.find("//") + 2;
    const std::size_t end = std::min(requestUrl.find_first_of("/?#", start), requestUrl.size());
    const std::size_t at = requestUrl.rfind('@', end);
    if (at != std::string::npos && at >= start) {
        return at;
    }
    const std::size_t colon = requestUrl.find(':', start);
    const std::size_t pathEnd = std::min(requestUrl.find_first_of("?#", end), requestUrl.size());
    const std::size_t later = requestUrl.find('@', end);
    if (colon >= end || later >= pathEnd ||
        std::all_of(requestUrl.begin() + static_cast<std::ptrdiff_t>(colon) + 1,
                    requestUrl.begin() + static_cast<std::ptrdiff_t>(end),
                    [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    const std::size_t hostEnd =
        std::min(requestUrl.find_first_of("/?#", later), requestUrl.size());
    return requestUrl.rfind('@', hostEnd);
}

// Every control byte and DEL as \xNN, as the library's words show them: a URL given on the
// command line (or by a script from a list) writes nothing to the terminal but itself.
std::string Printable(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // Where char is signed, a byte of 0x80 or above is negative and would pass the test for
        // being below 0x20; as unsigned it is copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            // The high half of the byte picks the first digit and the low half the second: 0x1b
            // gives 1 and 11, written as \x1b.
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

// `url` as given, with the user information hidden, for the error line: it may hold a password.
std::string WithoutUserInfo(const std::string& url, const std::string& requestUrl,
                            std::size_t userInfoEnd)
{
    // The request URL is the given one, or it with "http:" or "http://" in front.
    const std::size_t added = requestUrl.size() - url.size();
    // Moves the offset from the request URL back to the given one. For "user:pw@host" 7 characters
    // were added, so the start 7 becomes 0 and the "@" at 14 becomes 7, which gives
    // "[hidden]@host".
    const std::size_t start = requestUrl.find("//") + 2 - added;
    return url.substr(0, start) + "[hidden]" + url.substr(userInfoEnd - added);
}

}  // namespace

std::string ShownUrl(const std::string& url, const std::string& requestUrl)
{
    const std::size_t userInfoEnd = UserInfoEnd(requestUrl);
    // Escaping comes last: it lengthens the text, and the offset from UserInfoEnd counts
    // characters of the unescaped URL.
    return Printable(userInfoEnd != 0 ? WithoutUserInfo(url, requestUrl, userInfoEnd) : url);
}

bool RequestUrl(const std::string& url, std::string* requestUrl)
{
    // RFC 3986 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), here followed by "://"
    // ("host:8080/p" has a port, not a scheme).
    std::size_t end = 0;
    // `end` stays 0 when the text doesn't begin with a letter; otherwise it stops at the first
    // character that can't be in a scheme, 4 for "host:8080/p", where ":80" is not "://".
    if (!url.empty() && IsLetter(url[0])) {
        end = 1;
        while (end < url.size() && IsSchemeChar(url[end])) {
            ++end;
        }
    }
    if (end > 0 && url.compare(end, 3, "://") == 0) {
        const std::string_view scheme = std::string_view(url).substr(0, end);
        if (!EqualsIgnoreCase(scheme, "http") && !EqualsIgnoreCase(scheme, "https")) {
            // `*requestUrl` is left untouched on a refusal, so the result has to be checked before
            // it is used.
            return false;
        }
        *requestUrl = url;
        return true;
    }
    // RFC 3986 4.2: "//host/p" is a network-path reference, which takes the scheme http.
    *requestUrl = (url.compare(0, 2, "//") == 0 ? "http:" : "http://") + url;
    return true;
}

std::string OriginOf(const std::string& requestUrl)
{
    const std::size_t start = requestUrl.find("//");
    const std::size_t end =
        std::min(requestUrl.find_first_of("/?#", start == std::string::npos ? 0 : start + 2),
                 requestUrl.size());
    std::string origin = requestUrl.substr(0, end);
    std::transform(origin.begin(), origin.end(), origin.begin(), Lower);
    return origin;
}

Command ParseCommandLine(const std::vector<std::string>& arguments)
{
    Command command;
    Options& options = command.options;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" and an empty argument count as URLs, and options may follow URLs, since the
        // loop doesn't stop at the first one.
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            options.urls.push_back(argument);
            continue;
        }
        // Has to come before the test for long options, which "--" would match too with an empty
        // name. A second "--" is then taken as a URL.
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument.compare(0, 2, "--") == 0) {
            // Without a "=" find gives npos, and the huge count that results makes substr take the
            // rest of the argument.
            std::string name = argument.substr(2, argument.find('=') - 2);
            bool hasValue = argument.find('=') != std::string::npos;
            if (name == "tries") {
                std::string value;
                if (hasValue) {
                    value = argument.substr(argument.find('=') + 1);
                } else if (i + 1 < arguments.size()) {
                    // The next argument is taken whatever it looks like, so "--tries --quiet"
                    // fails as a bad number. When there is none, `value` stays empty and
                    // ParseTries refuses it.
                    value = arguments[++i];
                }
                if (!ParseTries(value, &options.tries)) {
                    return UsageError("--tries needs a number from 1 to 101");
                }
                continue;
            }
            if (name == "output") {
                if (hasValue) {
                    options.output = argument.substr(argument.find('=') + 1);
                } else if (i + 1 < arguments.size()) {
                    options.output = arguments[++i];
                } else {
                    return UsageError("--output needs a file name");
                }
                // Catches both "--output=" and an empty next argument. An empty name can't be let
                // through, because the checks after the loop read an empty `output` as no -o
                // given.
                if (options.output.empty()) {
                    return UsageError("--output needs a file name");
                }
                continue;
            }
            // Only flags without a value are left here, so "--quiet=1" is refused like an unknown
            // name.
            if (hasValue || (name != "help" && name != "version" && name != "quiet" &&
                             name != "verbose" && name != "no-http-keep-alive" &&
                             name != "remote-name")) {
                return UsageError("unknown option " + argument);
            }
            if (name == "no-http-keep-alive") {
                options.keepAlive = false;
                continue;
            }
            if (name == "quiet") {
                options.quiet = true;
                continue;
            }
            if (name == "remote-name") {
                options.remoteName = true;
                continue;
            }
            if (name == "verbose") {
                options.verbose = true;
                continue;
            }
            // The tests above leave only "help" and "version". Returning at once means that later
            // arguments are not looked at and no URL is needed.
            command.action = name == "help" ? Action::Help : Action::Version;
            return command;
        }
        // One or more short options; -o takes the rest of the argument, or the next one.
        for (std::size_t j = 1; j < argument.size(); ++j) {
            // For "-qo out" the first turn sets quiet; the second finds nothing after the "o" and
            // takes "out" as the file name.
            char option = argument[j];
            if (option == 'q') {
                options.quiet = true;
            } else if (option == 'v') {
                options.verbose = true;
            } else if (option == 'O') {
                options.remoteName = true;
            } else if (option == 'h') {
                command.action = Action::Help;
                return command;
            } else if (option == 'V') {
                command.action = Action::Version;
                return command;
            } else if (option == 't') {
                std::string value;
                if (j + 1 < argument.size()) {
                    value = argument.substr(j + 1);
                } else if (i + 1 < arguments.size()) {
                    value = arguments[++i];
                }
                if (!ParseTries(value, &options.tries)) {
                    return UsageError("-t needs a number from 1 to 101");
                }
                // Leaves the loop over the letters, because the rest of the argument was the
                // value: in "-t5q" the value is "5q", which is refused, rather than 5 followed by
                // -q.
                break;
            } else if (option == 'o') {
                if (j + 1 < argument.size()) {
                    options.output = argument.substr(j + 1);
                } else if (i + 1 < arguments.size() && !arguments[i + 1].empty()) {
                    options.output = arguments[++i];
                } else {
                    return UsageError("-o needs a file name");
                }
                break;
            } else {
                return UsageError(std::string("unknown option -") + option);
            }
        }
    }

    if (options.urls.empty()) {
        return UsageError("");
    }
    // Tested only after the loop because -o, -O and the URLs may come in any order.
    if (!options.output.empty() && options.remoteName) {
        return UsageError("-o and -O both name where the body goes: give one");
    }
    if (!options.output.empty() && options.urls.size() > 1) {
        return UsageError("-o takes one URL");
    }
    for (const std::string& url : options.urls) {
        std::string requestUrl;
        if (!RequestUrl(url, &requestUrl)) {
            return UsageError(url + ": refused: bgfetch speaks http:// and https:// only (a URL " +
                              "without a scheme gets http://)");
        }
        // Appended in the order of `urls`, so the same index names a URL as given and its request
        // form, the pair that ShownUrl takes.
        options.requestUrls.push_back(requestUrl);
    }
    return command;
}

}  // namespace bgfetch::tool

/*
 * Derives a local file name from a URL by narrowing the text in a fixed order: cut to the last
 * path segment, decode, then replace what a file system refuses. The order matters, since a
 * decoded '/' or '?' has to count as a character of the name and not as a separator of the URL.
 * The helpers compare ASCII ranges directly, so no locale changes a result.
 */
#include "names.h"

#include <cstring>
#include <string>

namespace bgfetch::tool {
namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// RFC 3986 2.1: "%" HEXDIG HEXDIG is one byte; a "%" without two hex digits stays as it is.
std::string PercentDecoded(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            // Going past both digits decodes once only: "%2541" becomes "%41", not "A".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Windows takes these names, with any extension, for its devices, in every directory.
bool IsDeviceName(const std::string& name)
{
    std::string stem;
    for (char c : name.substr(0, name.find('.'))) {
        stem += Lower(c);
    }
    // Done after the cut at the first dot, so "NUL .txt" is compared as "nul".
    while (!stem.empty() && stem.back() == ' ') {
        stem.pop_back();
    }
    for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
        if (stem == device) {
            return true;
        }
    }
    return stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) &&
           stem[3] >= '0' && stem[3] <= '9';
}

}  // namespace

std::string NameFromUrl(const std::string& url)
{
    std::string rest = url;
    std::size_t authority = rest.find("//");
    if (authority != std::string::npos) {
        rest.erase(0, authority + 2);
    }
    // Cut before the search for '/', since a query may hold one: "h/a?x=/b" is named "a".
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::size_t path = rest.find('/');
    std::string name =
        path == std::string::npos ? "" : PercentDecoded(rest.substr(rest.rfind('/') + 1));
    if (name.empty() || name == "." || name == "..") {
        return "index.html";
    }
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // The control bytes and DEL, the separators of paths, and Windows' reserved characters.
        if (byte < 0x20 || byte == 0x7f || std::strchr("/\\:*?\"<>|", c) != nullptr) {
            c = '_';
        }
    }
    // Done before the device check: "nul." becomes "nul_", which is no device name and gets no '_'
    // in front.
    if (name.back() == '.' || name.back() == ' ') {
        name.back() = '_';
    }
    if (IsDeviceName(name)) {
        name.insert(0, "_");
    }
    return name;
}

std::string NumberedName(const std::string& name, int index)
{
    return index == 0 ? name : name + "." + std::to_string(index);
}

}  // namespace bgfetch::tool

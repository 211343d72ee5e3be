// The catalogue of responses in tests/catalogue, one file each: the bytes a server sends and what
// each level must make of them. The framing test checks the framing chosen from the first head;
// the catalogue test runs the client over the bytes, whole and cut in every way it can afford.
//
// A file: a line saying what the case is; then fields, one a line:
//   expect: ok | <Failure>   what the request gives, with the library's settings (only a 200 body
//                            is kept); with ok, "body: ..." (escaped as below; empty if absent)
//   end: closed | timedout | failed   what the receive after the last byte gives (closed)
//   held: N                  the most memory the client may hold for the response
//   responses: several       more than one response comes (interim ones, redirects): the count
//                            starts again with each
//   framing: Length N | Chunked | UntilClose | None | <Failure>   the framing of the head the
//                            bytes begin with, for a GET
// then "---" and the bytes, line by line. Line ends in the file are not part of the bytes:
// \r \n \t \0 \\ and \xHH are, "@repeat N text" stands for text N times, and a line "@break"
// ends a receive: what follows comes in the next one at the earliest.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace bgfetch::test {

inline std::string Unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        switch (c) {
            case 'r':
                out += '\r';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case '0':
                out += '\0';
                break;
            case 'x':
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
                break;
            default:
                out += c;
        }
    }
    return out;
}

struct CatalogueCase {
    std::string name;
    std::map<std::string, std::string> fields;
    std::vector<std::string> receives{1};  // the bytes, cut where the file says @break

    std::string Field(const std::string& key) const
    {
        auto found = fields.find(key);
        return found == fields.end() ? std::string() : found->second;
    }
    std::string Bytes() const
    {
        std::string all;
        for (const std::string& bytes : receives) all += bytes;
        return all;
    }
};

inline CatalogueCase LoadCatalogueCase(const std::filesystem::path& path)
{
    CatalogueCase c;
    c.name = path.filename().string();
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::getline(in, line);  // what the case is about
    while (std::getline(in, line) && line != "---") {
        std::size_t colon = line.find(": ");
        if (colon != std::string::npos) c.fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    while (std::getline(in, line)) {
        if (line == "@break") {
            c.receives.emplace_back();
        } else if (line.rfind("@repeat ", 0) == 0) {
            std::size_t space = line.find(' ', 8);
            std::string piece = Unescape(line.substr(space + 1));
            for (int n = std::stoi(line.substr(8, space - 8)); n > 0; --n) {
                c.receives.back() += piece;
            }
        } else {
            c.receives.back() += Unescape(line);
        }
    }
    return c;
}

// Every case of the catalogue, in the order of their names.
inline std::vector<CatalogueCase> LoadCatalogue()
{
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(BGFETCH_CATALOGUE_DIR)) {
        if (entry.path().extension() == ".txt") paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    std::vector<CatalogueCase> cases;
    for (const auto& path : paths) cases.push_back(LoadCatalogueCase(path));
    return cases;
}

}  // namespace bgfetch::test

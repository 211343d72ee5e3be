// The catalogue of hostile responses in tests/catalogue: one file each, with the bytes a server
// sends and what the client must make of them, with the library's settings (only a 200 body is
// kept). Each runs whole and in small pieces.
//
// A file: a line saying what the case is; "expect: ok" (with "body: ...") or "expect: <Failure>";
// optionally "end: closed|timedout|failed", what the receive after the last byte gives (closed
// by default), and "held: N", the most memory the client may hold for the response; then "---"
// and the bytes, line by line. Line ends in the file are not part of the bytes:
// \r \n \t \0 \\ and \xHH are, "@repeat N text" stands for text N times, and a line "@break"
// ends a receive: what follows comes in the next one at the earliest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "http/client.h"
#include "scripted_transport.h"

namespace bgfetch::http {
namespace {

std::string Unescape(const std::string& text)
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

struct Case {
    std::string name;
    std::map<std::string, std::string> fields;
    std::vector<std::string> receives{1};  // the bytes, cut where the file says @break
};

Case Load(const std::filesystem::path& path)
{
    Case c;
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

IoStatus EndOf(const Case& c)
{
    auto end = c.fields.find("end");
    if (end == c.fields.end() || end->second == "closed") return IoStatus::Closed;
    if (end->second == "timedout") return IoStatus::TimedOut;
    return IoStatus::Failed;
}

// Checks what every progress call may rely on, whatever the bytes.
struct Watch {
    HttpClient* client = nullptr;
    std::uint32_t delivered = 0;  // bytes handed out by the transport so far, across responses
    bool countBelowDelivered = true;
};

bool WatchProgress(std::uint32_t, void* context)
{
    auto* watch = static_cast<Watch*>(context);
    if (watch->client->ReceivedCount() > watch->delivered) watch->countBelowDelivered = false;
    return true;
}

TEST(Catalogue, EveryHostileResponseEndsAsItsFileSays)
{
    const std::filesystem::path dir = BGFETCH_CATALOGUE_DIR;
    int cases = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".txt") continue;
        Case c = Load(entry.path());
        ++cases;
        std::size_t size = 0;
        for (const std::string& bytes : c.receives) size += bytes.size();
        for (std::size_t piece : {size + 1, std::size_t{7}}) {
            SCOPED_TRACE(c.name + (piece == 7 ? ", in pieces of 7" : ", whole"));
            auto transport = std::make_unique<test::ScriptedTransport>();
            for (const std::string& bytes : c.receives) {
                for (std::size_t at = 0; at < bytes.size(); at += piece) {
                    transport->Deliver(bytes.substr(at, piece));
                }
            }
            transport->Then(EndOf(c));
            HttpClient client(std::move(transport));
            Watch watch{&client, static_cast<std::uint32_t>(size)};
            TransferSettings settings;
            settings.flags = kFollowRedirect | kCheckStatus | kSendBodyInBlocks;
            settings.keptBodyStatus = 200;
            settings.progress = WatchProgress;
            settings.progressContext = &watch;
            const bool ok = client.PerformRequest("http://host/start", settings);
            // The buffer never shrinks during a request: what it holds at the end is the most.
            if (auto held = c.fields.find("held"); held != c.fields.end()) {
                EXPECT_LE(client.HeldBytes(), std::stoul(held->second));
            }
            const std::string& expect = c.fields["expect"];
            if (expect == "ok") {
                ASSERT_TRUE(ok) << FailureName(client.LastFailure());
                EXPECT_EQ(std::string(client.ResponseBody(), client.ResponseBodySize()),
                          Unescape(c.fields["body"]));
            } else {
                EXPECT_FALSE(ok);
                EXPECT_STREQ(FailureName(client.LastFailure()), expect.c_str());
            }
            EXPECT_TRUE(watch.countBelowDelivered);
        }
    }
    EXPECT_GE(cases, 30) << "catalogue not found in " << dir;
}

}  // namespace
}  // namespace bgfetch::http

// The client over every response of the catalogue (tests/catalogue, described in catalogue.h),
// with the library's settings: only a 200 body is kept. Each runs whole, in pieces of 7 and,
// where it is small enough, byte by byte and split in two at every offset: how the bytes arrive
// must not change what the client makes of them.
#include "catalogue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "http/client.h"
#include "scripted_transport.h"

namespace bgfetch::http {
namespace {

using test::IoStatus;
using test::CatalogueCase;

// Byte by byte costs a receive per byte, every offset a run per byte: beyond these sizes the
// cases are the endless ones, which the other cuts reach as well.
constexpr std::size_t kByteByByteUpTo = 16384;
constexpr std::size_t kEveryOffsetUpTo = 1024;

IoStatus EndOf(const CatalogueCase& c)
{
    const std::string end = c.Field("end");
    if (end.empty() || end == "closed") return IoStatus::Closed;
    if (end == "timedout") return IoStatus::TimedOut;
    return IoStatus::Failed;
}

// Checks what every progress call may rely on, whatever the bytes.
struct Watch {
    std::uint32_t delivered = 0;  // bytes handed out by the transport so far, across responses
    std::vector<std::uint32_t> counts;
};

bool WatchProgress(std::int32_t, std::uint32_t receivedSoFar, std::uint32_t, void* context)
{
    static_cast<Watch*>(context)->counts.push_back(receivedSoFar);
    return true;
}

// The case's bytes, one receive per piece: a piece ends where the file says @break and before
// every offset that `cutBefore` names.
test::ScriptedTransport& Script(test::ScriptedTransport& transport, const CatalogueCase& c,
                                const std::function<bool(std::size_t)>& cutBefore)
{
    std::size_t offset = 0;
    for (const std::string& bytes : c.receives) {
        std::size_t start = 0;
        for (std::size_t i = 1; i < bytes.size(); ++i) {
            if (cutBefore(offset + i)) {
                transport.Deliver(bytes.substr(start, i - start));
                start = i;
            }
        }
        if (start < bytes.size()) transport.Deliver(bytes.substr(start));
        offset += bytes.size();
    }
    return transport.Then(EndOf(c));
}

void RunCase(const CatalogueCase& c, const std::function<bool(std::size_t)>& cutBefore)
{
    auto transport = std::make_unique<test::ScriptedTransport>();
    Script(*transport, c, cutBefore);
    const std::shared_ptr<test::TransportLog> log = transport->log();
    HttpClient client(std::move(transport));
    Watch watch{static_cast<std::uint32_t>(c.Bytes().size()), {}};
    TransferSettings settings;
    settings.flags = kFollowRedirect | kCheckStatus | kSendBodyInBlocks;
    settings.keptBodyStatus = 200;
    settings.progress = WatchProgress;
    settings.progressContext = &watch;
    const bool ok = client.PerformRequest("http://host/start", settings);
    // The buffer never shrinks during a request: what it holds at the end is the most.
    if (const std::string held = c.Field("held"); !held.empty()) {
        EXPECT_LE(client.HeldBytes(), std::stoul(held));
    }
    const std::string expect = c.Field("expect");
    if (expect == "ok") {
        ASSERT_TRUE(ok) << FailureName(client.LastFailure());
        EXPECT_EQ(std::string(client.ResponseBody(), client.ResponseBodySize()),
                  test::Unescape(c.Field("body")));
    } else {
        EXPECT_FALSE(ok);
        EXPECT_STREQ(FailureName(client.LastFailure()), expect.c_str());
        EXPECT_GE(log->closes, 1) << "a failed request closes its connection";
    }
    // The count never passes what came, and within one response it only grows.
    const bool oneResponse = c.Field("responses") != "several";
    for (std::size_t i = 0; i < watch.counts.size(); ++i) {
        EXPECT_LE(watch.counts[i], watch.delivered) << "call " << i;
        if (oneResponse && i > 0) {
            EXPECT_GE(watch.counts[i], watch.counts[i - 1]) << "call " << i;
        }
    }
}

TEST(Catalogue, EveryResponseEndsAsItsFileSaysHoweverItsBytesArrive)
{
    const std::vector<CatalogueCase> cases = test::LoadCatalogue();
    for (const CatalogueCase& c : cases) {
        const std::size_t size = c.Bytes().size();
        {
            SCOPED_TRACE(c.name + ", whole");
            RunCase(c, [](std::size_t) { return false; });
        }
        {
            SCOPED_TRACE(c.name + ", in pieces of 7");
            RunCase(c, [](std::size_t at) { return at % 7 == 0; });
        }
        if (size <= kByteByByteUpTo) {
            SCOPED_TRACE(c.name + ", byte by byte");
            RunCase(c, [](std::size_t) { return true; });
        }
        for (std::size_t cut = 1; size <= kEveryOffsetUpTo && cut < size; ++cut) {
            SCOPED_TRACE(c.name + ", split at " + std::to_string(cut));
            RunCase(c, [cut](std::size_t at) { return at == cut; });
        }
    }
    EXPECT_GE(cases.size(), 70u) << "catalogue not found in " << BGFETCH_CATALOGUE_DIR;
}

}  // namespace
}  // namespace bgfetch::http

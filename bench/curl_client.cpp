// libcurl reference client: a fresh easy handle per transfer, curl's own receive sizes, a progress
// callback, the body appended to a growing buffer (reserved whole once Content-Length is known)
// and copied once into a fresh buffer of length + 1. With --parallel P, the P transfers of a
// round run on P threads of their own; otherwise on the main thread, unless --thread-each gives
// every transfer a thread as the library does (to tell the thread's cost from curl's own).
// --url U fetches U (https:// too); --cacert F trusts the roots in F (CURLOPT_CAINFO). --reuse
// (one transfer at a time only) performs every transfer on one easy handle, so curl keeps its
// connection from one to the next; with --thread-each each perform still runs on a new thread.
#include <curl/curl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace {

struct Transfer {
    CURL* easy = nullptr;
    bench::GrowBuffer body;
    bool sized = false;
    bool failed = false;
    std::uint64_t progressCalls = 0;
};

std::size_t Append(char* data, std::size_t size, std::size_t count, void* context)
{
    auto* transfer = static_cast<Transfer*>(context);
    std::size_t bytes = size * count;
    if (!transfer->sized) {
        transfer->sized = true;
        curl_off_t length = -1;
        if (curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                CURLE_OK &&
            length > 0 && !transfer->body.Reserve(static_cast<std::size_t>(length))) {
            transfer->failed = true;
            return 0;
        }
    }
    if (!transfer->body.Append(data, bytes)) {
        transfer->failed = true;
        return 0;
    }
    return bytes;
}

int Progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    ++static_cast<Transfer*>(context)->progressCalls;
    return 0;
}

bool Fetch(CURL* easy, const std::string& url, const std::string& caFile, std::uint64_t expected,
           std::uint64_t stride)
{
    Transfer transfer;
    transfer.easy = easy;
    curl_easy_setopt(transfer.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(transfer.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(transfer.easy, CURLOPT_USERAGENT, "bench-curl");
    curl_easy_setopt(transfer.easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(transfer.easy, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(transfer.easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(transfer.easy, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(transfer.easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(transfer.easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(transfer.easy, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(transfer.easy, CURLOPT_XFERINFODATA, &transfer);
    // The test root for https://, in place of the system's store. Peer and host verification
    // stay on (curl's defaults), as the library's do.
    if (!caFile.empty()) {
        curl_easy_setopt(transfer.easy, CURLOPT_CAINFO, caFile.c_str());
    }
    CURLcode result = curl_easy_perform(transfer.easy);
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (result != CURLE_OK || status != 200 || transfer.failed) {
        std::fprintf(stderr, "curl: %s, status %ld\n", curl_easy_strerror(result), status);
        return false;
    }
    return bench::CopyAndCheck(transfer.body.data(), transfer.body.size(), expected, stride);
}

// A transfer on an easy handle of its own, made and cleaned up around it.
bool FetchFresh(const std::string& url, const std::string& caFile, std::uint64_t expected,
                std::uint64_t stride)
{
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        return false;
    }
    bool good = Fetch(easy, url, caFile, expected, stride);
    curl_easy_cleanup(easy);
    return good;
}

}  // namespace

int main(int argc, char** argv)
{
    bench::Options parsed(argc, argv);
    bench::ClientOptions options = bench::ClientOptions::From(parsed);
    const bool threadEach = parsed.Has("thread-each");
    if (parsed.Has("reuse") && options.parallel != 1) {
        return bench::Bad("--reuse takes one transfer at a time (--parallel 1)");
    }
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return bench::Bad("curl_global_init failed");
    }
    CURL* kept = parsed.Has("reuse") ? curl_easy_init() : nullptr;
    if (parsed.Has("reuse") && kept == nullptr) {
        return bench::Bad("curl_easy_init failed");
    }
    const std::string& url = options.url;
    const std::string caFile = parsed.Text("cacert", "");
    auto fetch = [&] {
        return kept != nullptr ? Fetch(kept, url, caFile, options.size, options.checkStride)
                               : FetchFresh(url, caFile, options.size, options.checkStride);
    };
    std::atomic<std::uint64_t> failures{0};
    double start = bench::NowSeconds();
    for (std::uint64_t round = 0; round < options.count; ++round) {
        if (options.parallel == 1 && !threadEach) {
            if (!fetch()) {
                failures.fetch_add(1);
            }
            continue;
        }
        std::vector<std::thread> threads;
        threads.reserve(options.parallel);
        for (std::uint64_t i = 0; i < options.parallel; ++i) {
            threads.emplace_back([&] {
                if (!fetch()) {
                    failures.fetch_add(1);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    double seconds = bench::NowSeconds() - start;
    if (kept != nullptr) {
        curl_easy_cleanup(kept);
    }
    curl_global_cleanup();
    if (failures.load() != 0) {
        return bench::Bad("curl client: a transfer failed or delivered a wrong body");
    }
    std::uint64_t requests = options.count * options.parallel;
    bench::PrintReport(requests, requests * options.size, seconds);
    return 0;
}

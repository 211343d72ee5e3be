// A host driving the library through its public header only, linked to the shared library as a
// host program would be. Each round opens P handles, starts a request on each, waits for every
// worker and closes the handles; the body is checked inside OnComplete, on the library's copy.
// --same-handle opens the P handles once and starts every round's requests on them, each after
// the previous worker on its handle ended; they are closed at the end (what a host that keeps a
// handle does, and what lets a kept connection serve the next request). A failed transfer's
// reason (HttpGetOutcome's text) is printed with the failure.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bgfetch.h"
#include "common.h"

namespace {

class CheckingListener final : public HttpListener {
public:
    CheckingListener(std::uint64_t expected, std::uint64_t stride)
        : expected_(expected), stride_(stride)
    {
    }

    void OnComplete(const char* data, uint32_t length) override
    {
        ++completions;
        good = bench::CheckBody(data, length, expected_, stride_);
    }
    void OnProgress(int32_t /*announcedLength*/, uint32_t /*receivedSoFar*/) override
    {
        ++progressCalls;
    }
    void OnCancel() override { ++cancels; }

    int completions = 0;
    int cancels = 0;
    bool good = false;
    std::uint64_t progressCalls = 0;

private:
    std::uint64_t expected_;
    std::uint64_t stride_;
};

}  // namespace

int main(int argc, char** argv)
{
    bench::Options parsed(argc, argv);
    bench::ClientOptions options = bench::ClientOptions::From(parsed);
    const bool sameHandle = parsed.Has("same-handle");
    const std::string& url = options.url;
    std::uint64_t failures = 0;
    std::string why;  // the first failed transfer's reason
    std::vector<HttpHandle*> handles(options.parallel);
    std::vector<std::unique_ptr<CheckingListener>> listeners(options.parallel);
    double start = bench::NowSeconds();
    for (std::uint64_t round = 0; round < options.count; ++round) {
        std::vector<void*> threads(options.parallel);
        for (std::uint64_t i = 0; i < options.parallel; ++i) {
            listeners[i] = std::make_unique<CheckingListener>(options.size, options.checkStride);
            if (!sameHandle || round == 0) {
                handles[i] = HttpOpenHandle();
            }
            threads[i] = handles[i] != nullptr ? HttpRequest(handles[i], url.c_str(), listeners[i].get())
                                               : nullptr;
        }
        for (std::uint64_t i = 0; i < options.parallel; ++i) {
            if (threads[i] == nullptr || !HttpWaitThread(threads[i], BGFETCH_WAIT_FOREVER)) {
                ++failures;
            }
            const CheckingListener& listener = *listeners[i];
            if (listener.completions != 1 && why.empty() && handles[i] != nullptr) {
                HttpOutcome outcome{};
                HttpGetOutcome(handles[i], &outcome);
                why = outcome.text != nullptr ? outcome.text : "no reason given";
            }
            if (!sameHandle || round + 1 == options.count) {
                HttpCloseHandle(handles[i]);
            }
            if (listener.completions != 1 || !listener.good || listener.cancels != 0) {
                ++failures;
            }
        }
    }
    double seconds = bench::NowSeconds() - start;
    if (failures != 0) {
        std::string what = why.empty() ? "library host: a transfer delivered a wrong body"
                                        : "library host: a transfer failed: " + why;
        return bench::Bad(what.c_str());
    }
    std::uint64_t requests = options.count * options.parallel;
    bench::PrintReport(requests, requests * options.size, seconds);
    return 0;
}

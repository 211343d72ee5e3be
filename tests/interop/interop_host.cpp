// A host for the interop suite, built against the public header and the shared library only.
// Downloads one URL and writes what it was told: the body of OnComplete to <body-file>, and one
// line per listener call to <trace-file> ("P <announced> <received>", "C <length>", "X").
// With --close-after N it closes the handle once N progress calls have come, to stop a transfer
// in flight. Exit code 0 when OnComplete came, 3 when it did not, 2 on bad usage.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "bgfetch.h"

namespace {

class TracingListener final : public HttpListener {
public:
    TracingListener(std::FILE* body, std::FILE* trace) : body_(body), trace_(trace) {}

    void OnComplete(const char* data, uint32_t length) override
    {
        std::fprintf(trace_, "C %u\n", length);
        if (data[length] != '\0') std::fprintf(trace_, "E no 0 byte after the body\n");
        if (length != 0 && std::fwrite(data, 1, length, body_) != length) {
            std::fprintf(trace_, "E body not written\n");
        }
        completed_ = true;
    }
    void OnProgress(int32_t announced, uint32_t received) override
    {
        std::fprintf(trace_, "P %d %u\n", announced, received);
        std::lock_guard<std::mutex> lock(mutex_);
        ++progressCalls_;
        changed_.notify_all();
    }
    void OnCancel() override { std::fprintf(trace_, "X\n"); }

    // Whether `count` progress calls came within `ms`.
    bool WaitForProgress(long count, long ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                                 [&] { return progressCalls_ >= count; });
    }
    bool completed() const { return completed_; }

private:
    std::FILE* body_;
    std::FILE* trace_;
    bool completed_ = false;  // read by the host after the worker has ended
    std::mutex mutex_;
    std::condition_variable changed_;
    long progressCalls_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    long closeAfter = -1;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--close-after") == 0) {
        closeAfter = std::atol(argv[2]);
        first = 3;
    }
    if (argc - first != 3) {
        std::fprintf(stderr, "usage: interop_host [--close-after N] <url> <body-file> <trace-file>\n");
        return 2;
    }
    std::FILE* body = std::fopen(argv[first + 1], "wb");
    std::FILE* trace = std::fopen(argv[first + 2], "w");
    if (body == nullptr || trace == nullptr) {
        std::perror("interop_host");
        return 2;
    }
    TracingListener listener(body, trace);
    HttpHandle* handle = HttpOpenHandle();
    void* thread = HttpRequest(handle, argv[first], &listener);
    if (thread == nullptr) {
        std::fprintf(stderr, "interop_host: no worker thread\n");
        return 2;
    }
    if (closeAfter >= 0) {
        listener.WaitForProgress(closeAfter, 60000);
    } else {
        HttpWaitThread(thread, BGFETCH_WAIT_FOREVER);
    }
    HttpCloseHandle(handle);  // every call is over once this returns
    const bool completed = listener.completed();
    std::fclose(body);
    std::fclose(trace);
    return completed ? 0 : 3;
}

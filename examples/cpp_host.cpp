// Downloads one URL with bgfetch and writes the body to standard output.
//   cpp_host 127.0.0.1:8080/file > file
#include <cstdio>
#include <string>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "bgfetch.h"

// The library calls these on the transfer's worker thread, never on the thread that called
// HttpRequest. They keep their place in HttpListener's table whatever else the class declares.
class Download final : public HttpListener {
public:
    // Once, with the whole body of a response whose final status is 200. The buffer is the
    // library's and valid only during the call: copy what you need.
    void OnComplete(const char* data, uint32_t length) override
    {
        body.assign(data, length);
        delivered = true;
    }

    // After each receive: the announced Content-Length (0 while unknown, and for a chunked body)
    // and the bytes of this response, headers included, that arrived before that receive: a
    // measure of how far it has come, not an exact count of the body.
    void OnProgress(int32_t announcedLength, uint32_t receivedSoFar) override
    {
        if (announcedLength > 0) {
            double percent = 100.0 * receivedSoFar / announcedLength;
            std::fprintf(stderr, "\r%3d%% of %d bytes", percent < 100 ? int(percent) : 100,
                         int(announcedLength));
        } else {
            std::fprintf(stderr, "\r%u bytes so far", unsigned(receivedSoFar));
        }
    }

    // Only for a transfer that the host stopped (HttpCloseHandle, or a new HttpRequest on the
    // same handle); always its last call.
    void OnCancel() override { cancelled = true; }

    // Written on the worker thread; main reads them once the worker has ended.
    std::string body;
    bool delivered = false;
    bool cancelled = false;
};

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: cpp_host URL\n");
        return 2;
    }
    Download download;  // outlives the transfer: the handle is closed before main returns
    HttpHandle* handle = HttpOpenHandle();
    if (handle == nullptr) {
        return 1;
    }
    // Returns at once with the worker thread's handle; the GET runs on that thread.
    void* thread = HttpRequest(handle, argv[1], &download);
    if (thread != nullptr) {
        HttpWaitThread(thread, BGFETCH_WAIT_FOREVER);  // ended: no listener call comes any more
    }
    // A failed transfer makes no call of its own: no OnComplete. The handle says why, until
    // it is closed.
    if (!download.delivered) {
        HttpOutcome outcome;
        HttpGetOutcome(handle, &outcome);
        std::fprintf(stderr, "\nnot delivered: %s\n", outcome.text);  // "404 Not Found", ...
        HttpCloseHandle(handle);
        return 1;
    }
    HttpCloseHandle(handle);  // stops a transfer still running; closes the thread handle
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY);  // the body byte for byte: no CR put before each LF
#endif
    std::fwrite(download.body.data(), 1, download.body.size(), stdout);
    std::fprintf(stderr, "\n%u bytes delivered\n", unsigned(download.body.size()));
    return 0;
}

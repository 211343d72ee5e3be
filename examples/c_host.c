/* Downloads one URL with bgfetch and writes the body to standard output.
 *   c_host 127.0.0.1:8080/file > file */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "bgfetch.h"

/* The library sees an HttpListener, a pointer to a table of three operations; the host's own
 * fields follow it. */
typedef struct Download {
    HttpListener listener;
    char* body;
    uint32_t length;
    int delivered;
} Download;

/* All three are called on the transfer's worker thread; on 32-bit Windows they are thiscall. */

/* Once, with the whole body of a 200 response, lent for the duration of the call. */
static void BGFETCH_THISCALL OnComplete(HttpListener* self, const char* data, uint32_t length)
{
    Download* download = (Download*)self;
    download->body = (char*)malloc(length + 1u);
    if (download->body != NULL) {
        memcpy(download->body, data, length + 1u); /* the body and the 0 byte after it */
        download->length = length;
        download->delivered = 1;
    }
}

/* After each receive: announced Content-Length (0 while unknown, and for a chunked body), and
 * the response's bytes before that receive, headers included: how far it has come, roughly. */
static void BGFETCH_THISCALL OnProgress(HttpListener* self, int32_t announced, uint32_t received)
{
    (void)self;
    if (announced > 0) {
        double percent = 100.0 * received / announced;
        fprintf(stderr, "\r%3d%% of %d bytes", percent < 100 ? (int)percent : 100, (int)announced);
    } else {
        fprintf(stderr, "\r%u bytes so far", (unsigned)received);
    }
}

/* Only for a transfer that the host stopped; always its last call. */
static void BGFETCH_THISCALL OnCancel(HttpListener* self)
{
    (void)self;
}

static const HttpListenerVtbl kDownloadVtbl = {OnComplete, OnProgress, OnCancel};

int main(int argc, char** argv)
{
    Download download = {{&kDownloadVtbl}, NULL, 0, 0};
    HttpHandle* handle;
    void* thread;
    if (argc != 2) {
        fprintf(stderr, "usage: c_host URL\n");
        return 2;
    }
    handle = HttpOpenHandle();
    if (handle == NULL) {
        return 1;
    }
    thread = HttpRequest(handle, argv[1], &download.listener); /* returns at once */
    if (thread != NULL) {
        HttpWaitThread(thread, BGFETCH_WAIT_FOREVER); /* the worker has ended */
    }
    if (!download.delivered) { /* a failure makes no call of its own: the handle says why */
        HttpOutcome outcome;
        HttpGetOutcome(handle, &outcome);
        fprintf(stderr, "\nnot delivered: %s\n", outcome.text);
        HttpCloseHandle(handle);
        return 1;
    }
    HttpCloseHandle(handle); /* download may go now: no call comes after this */
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY); /* the body byte for byte: no CR put before each LF */
#endif
    fwrite(download.body, 1, download.length, stdout);
    fprintf(stderr, "\n%u bytes delivered\n", (unsigned)download.length);
    free(download.body);
    return 0;
}

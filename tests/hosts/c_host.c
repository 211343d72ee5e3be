/* A host written in C, built against bgfetch.h and the shared library only. It downloads the URL
 * given and prints one line per listener call: "P announced received", "C length hash", "X". */
#include <stdio.h>
#include <string.h>

#include "bgfetch.h"

typedef struct TraceListener {
    HttpListener base; /* first, so the library's pointer is also ours */
    int calls;
} TraceListener;

/* FNV-1a over the body, so the driver can check every byte without it being printed. */
static uint32_t Hash(const char* data, uint32_t length)
{
    uint32_t hash = 2166136261u;
    uint32_t i;
    for (i = 0; i < length; ++i) {
        hash = (hash ^ (unsigned char)data[i]) * 16777619u;
    }
    return hash;
}

static void BGFETCH_THISCALL OnComplete(HttpListener* self, const char* data, uint32_t length)
{
    ((TraceListener*)self)->calls++;
    printf("C %u %08x %s\n", (unsigned)length, (unsigned)Hash(data, length),
           data[length] == '\0' ? "terminated" : "unterminated");
}

static void BGFETCH_THISCALL OnProgress(HttpListener* self, int32_t announced, uint32_t received)
{
    ((TraceListener*)self)->calls++;
    printf("P %d %u\n", (int)announced, (unsigned)received);
}

static void BGFETCH_THISCALL OnCancel(HttpListener* self)
{
    ((TraceListener*)self)->calls++;
    printf("X\n");
}

static const HttpListenerVtbl kTraceVtbl = {OnComplete, OnProgress, OnCancel};

int main(int argc, char** argv)
{
    TraceListener listener;
    HttpHandle* handle;
    void* thread;
    if (argc != 2) {
        fprintf(stderr, "usage: c_host URL\n");
        return 2;
    }
    memset(&listener, 0, sizeof listener);
    listener.base.vtbl = &kTraceVtbl;
    handle = HttpOpenHandle();
    if (handle == NULL) {
        return 1;
    }
    thread = HttpRequest(handle, argv[1], &listener.base);
    if (thread == NULL || HttpWaitThread(thread, BGFETCH_WAIT_FOREVER) != 1) {
        return 1;
    }
    HttpCloseHandle(handle);
    printf("end %d\n", listener.calls);
    return 0;
}

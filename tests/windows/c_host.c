/*
 * A host written in C and built apart from the library, as a 32-bit Windows program of another
 * vendor would be: it loads bgfetch.dll at run time, finds the three functions and the additions
 * by name and by ordinal, lays out its listener's table by hand with thiscall entries, and
 * downloads from a small server of its own on 127.0.0.1; its listeners also call in for their own
 * handle, and two of its threads make requests on one handle at once. Exit code 0 when every check
 * held.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "bgfetch.h"
#include "loopback_listener.h"

typedef HttpHandle*(BGFETCH_CALL* OpenHandleFunction)(void);
typedef void*(BGFETCH_CALL* RequestFunction)(HttpHandle* handle, const char* url,
                                             HttpListener* listener);
typedef void(BGFETCH_CALL* CloseHandleFunction)(HttpHandle* handle);

enum { kWaitMs = 20000, kBodySize = 10000, kRecorderMagic = 0x6C697374 };

static int failures = 0;
static const char* scenario = ""; /* named in failures, when a scenario runs several cases */

static void Check(int holds, const char* what, int line)
{
    if (!holds) {
        ++failures;
        fprintf(stderr, "c_host.c:%d: check failed: %s%s%s\n", line, what, *scenario ? ": " : "",
                scenario);
    }
}
#define CHECK(condition) Check((condition) != 0, #condition, __LINE__)

/* ---- The library, loaded at run time ---- */

typedef struct Library {
    HMODULE module;
    OpenHandleFunction openHandle;
    RequestFunction request;
    CloseHandleFunction closeHandle;
    HttpGetOutcomeFn getOutcome; /* the addition, by ordinal 4 */
    HttpGetBodyCountFn getBodyCount; /* and by ordinal 7 */
} Library;

static int LoadBgfetch(Library* library)
{
    static const char* const names[3] = {"HttpCloseHandle", "HttpOpenHandle", "HttpRequest"};
    FARPROC byName[3];
    int i;
    library->module = LoadLibraryA("bgfetch.dll");
    CHECK(library->module != NULL);
    if (library->module == NULL) {
        return 0;
    }
    for (i = 0; i < 3; ++i) {
        FARPROC byOrdinal = GetProcAddress(library->module, MAKEINTRESOURCEA(i + 1));
        byName[i] = GetProcAddress(library->module, names[i]);
        CHECK(byName[i] != NULL);
        CHECK(byOrdinal == byName[i]);
    }
    {
        FARPROC outcome = GetProcAddress(library->module, MAKEINTRESOURCEA(4));
        CHECK(outcome != NULL && outcome == GetProcAddress(library->module, "HttpGetOutcome"));
        library->getOutcome = (HttpGetOutcomeFn)(void (*)(void))outcome;
    }
    {
        /* The second addition, by ordinal 5: the library's own verdict on a URL. */
        FARPROC check = GetProcAddress(library->module, MAKEINTRESOURCEA(5));
        char why[64];
        HttpCheckUrlFn checkUrl = (HttpCheckUrlFn)(void (*)(void))check;
        CHECK(check != NULL && check == GetProcAddress(library->module, "HttpCheckUrl"));
        if (checkUrl != NULL) {
            CHECK(checkUrl("https://127.0.0.1/f", why, sizeof why) == BGFETCH_FAILURE_NONE);
            CHECK(why[0] == '\0');
            CHECK(checkUrl("user:pw@127.0.0.1/f", why, sizeof why) == BGFETCH_FAILURE_BAD_URL);
            CHECK(strcmp(why, "user information in URLs is not supported") == 0);
        }
    }
    {
        /* The third, by ordinal 6: settings for the whole process. */
        FARPROC set = GetProcAddress(library->module, MAKEINTRESOURCEA(6));
        HttpSetOptionFn setOption = (HttpSetOptionFn)(void (*)(void))set;
        CHECK(set != NULL && set == GetProcAddress(library->module, "HttpSetOption"));
        if (setOption != NULL) {
            CHECK(setOption(BGFETCH_OPTION_KEEP_CONNECTIONS, 0) == 1);
            CHECK(setOption(BGFETCH_OPTION_KEEP_CONNECTIONS, -1) == 0);
            CHECK(setOption(99, 1) == 0);
        }
    }
    {
        /* The fourth, by ordinal 7: how much of the body came. */
        FARPROC count = GetProcAddress(library->module, MAKEINTRESOURCEA(7));
        CHECK(count != NULL && count == GetProcAddress(library->module, "HttpGetBodyCount"));
        library->getBodyCount = (HttpGetBodyCountFn)(void (*)(void))count;
    }
    CHECK(GetProcAddress(library->module, MAKEINTRESOURCEA(8)) == NULL);
    CHECK(GetProcAddress(library->module, "HttpWaitThread") == NULL);
    library->closeHandle = (CloseHandleFunction)(void (*)(void))byName[0];
    library->openHandle = (OpenHandleFunction)(void (*)(void))byName[1];
    library->request = (RequestFunction)(void (*)(void))byName[2];
    return byName[0] != NULL && byName[1] != NULL && byName[2] != NULL &&
           library->getOutcome != NULL && library->getBodyCount != NULL;
}

/* ---- A server that answers one connection with given bytes ---- */

typedef struct Server {
    SOCKET listener;
    unsigned short port;
    const char* response;
    size_t responseLength;
    int stall; /* after the response, hold the connection until the client hangs up */
    char request[4096];
    HANDLE thread;
} Server;

static DWORD WINAPI Serve(LPVOID raw)
{
    Server* server = (Server*)raw;
    fd_set readable;
    struct timeval limit = {kWaitMs / 1000, 0};
    size_t held = 0;
    SOCKET connection;
    DWORD receiveLimit = kWaitMs;
    FD_ZERO(&readable);
    FD_SET(server->listener, &readable);
    if (select(0, &readable, NULL, NULL, &limit) != 1) {
        return 1;
    }
    connection = accept(server->listener, NULL, NULL);
    if (connection == INVALID_SOCKET) {
        return 1;
    }
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, (const char*)&receiveLimit,
               sizeof receiveLimit);
    while (strstr(server->request, "\r\n\r\n") == NULL && held + 1 < sizeof server->request) {
        int got =
            recv(connection, server->request + held, (int)(sizeof server->request - 1 - held), 0);
        if (got <= 0) {
            break;
        }
        held += (size_t)got;
        server->request[held] = '\0';
    }
    send(connection, server->response, (int)server->responseLength, 0);
    if (server->stall) {
        char scrap[256];
        while (recv(connection, scrap, sizeof scrap, 0) > 0) {
        }
    }
    shutdown(connection, SD_SEND);
    closesocket(connection);
    return 0;
}

static int StartServer(Server* server, const char* response, size_t responseLength, int stall)
{
    memset(server, 0, sizeof *server);
    server->response = response;
    server->responseLength = responseLength;
    server->stall = stall;
    server->listener = ListenOnLoopback(4, &server->port);
    if (server->listener == INVALID_SOCKET) {
        return 0;
    }
    server->thread = CreateThread(NULL, 0, Serve, server, 0, NULL);
    return server->thread != NULL;
}

static void StopServer(Server* server)
{
    if (server->thread != NULL) {
        CHECK(WaitForSingleObject(server->thread, kWaitMs) == WAIT_OBJECT_0);
        CloseHandle(server->thread);
    }
    closesocket(server->listener);
}

/* ---- The listener: a table of three thiscall operations, laid out by hand ---- */

typedef struct Recorder {
    HttpListener base; /* first, so the library's pointer is the recorder's */
    unsigned magic;
    DWORD callerId; /* the thread of the first call; every call must come from it */
    int calls;      /* every call, in order */
    int progressCalls;
    int completeCalls;
    int cancelCalls;
    int firstProgressZero;
    int completeAt; /* the value of `calls` when each came; 0 when it did not */
    int cancelAt;
    int32_t lastAnnounced;
    uint32_t lastReceived;
    int wrongSelf;
    int wrongThread;
    int bodyMatches;
    int bodyTerminated;
    uint32_t bodyLength;
    const char* expectedBody;
    HANDLE progressed; /* set at the first OnProgress */
    /* A call for the recorder's own handle from inside the first of its operations of the kind
     * `selfCallIn` ('P', 'C' or 'X'; 0 for none): HttpCloseHandle, then HttpRequest, as asked.
     * It waits for `hostReady` first, so that the host has what it needs before the handle may
     * go. */
    const Library* library;
    HttpHandle* handle;
    char selfCallIn;
    int selfClose;
    int selfRequest;
    HANDLE hostReady;
    int selfCallsMade;
    int selfRequestGaveNull;
} Recorder;

static void SelfCall(Recorder* recorder, char operation);

static Recorder* Me(HttpListener* self)
{
    Recorder* recorder = (Recorder*)self;
    /* Under any other convention than thiscall `self` would be some other value. */
    if (recorder == NULL || recorder->magic != kRecorderMagic) {
        return NULL;
    }
    ++recorder->calls;
    if (recorder->callerId == 0) {
        recorder->callerId = GetCurrentThreadId();
    } else if (recorder->callerId != GetCurrentThreadId()) {
        ++recorder->wrongThread;
    }
    return recorder;
}

static void BGFETCH_THISCALL OnComplete(HttpListener* self, const char* data, uint32_t length)
{
    Recorder* recorder = Me(self);
    if (recorder == NULL) {
        return;
    }
    ++recorder->completeCalls;
    recorder->completeAt = recorder->calls;
    recorder->bodyLength = length;
    recorder->bodyMatches = recorder->expectedBody != NULL && length == kBodySize &&
                            memcmp(data, recorder->expectedBody, length) == 0;
    recorder->bodyTerminated = data[length] == '\0';
    SelfCall(recorder, 'C');
}

static void BGFETCH_THISCALL OnProgress(HttpListener* self, int32_t announcedLength,
                                        uint32_t receivedSoFar)
{
    Recorder* recorder = Me(self);
    if (recorder == NULL) {
        return;
    }
    if (++recorder->progressCalls == 1) {
        recorder->firstProgressZero = announcedLength == 0 && receivedSoFar == 0;
        SetEvent(recorder->progressed);
    }
    recorder->lastAnnounced = announcedLength;
    recorder->lastReceived = receivedSoFar;
    SelfCall(recorder, 'P');
}

static void BGFETCH_THISCALL OnCancel(HttpListener* self)
{
    Recorder* recorder = Me(self);
    if (recorder == NULL) {
        return;
    }
    ++recorder->cancelCalls;
    recorder->cancelAt = recorder->calls;
    SelfCall(recorder, 'X');
}

static const HttpListenerVtbl kRecorderTable = {OnComplete, OnProgress, OnCancel};

/* Given to the requests that listeners make for their own handle: never called. */
static Recorder stray;

static void SelfCall(Recorder* recorder, char operation)
{
    if (recorder->selfCallIn != operation || recorder->selfCallsMade++ != 0) {
        return;
    }
    CHECK(WaitForSingleObject(recorder->hostReady, kWaitMs) == WAIT_OBJECT_0);
    if (recorder->selfClose) {
        recorder->library->closeHandle(recorder->handle);
    }
    if (recorder->selfRequest) {
        recorder->selfRequestGaveNull =
            recorder->library->request(recorder->handle, "127.0.0.1:1/", &stray.base) == NULL;
    }
}

static void InitRecorder(Recorder* recorder, const char* expectedBody)
{
    memset(recorder, 0, sizeof *recorder);
    recorder->base.vtbl = &kRecorderTable;
    recorder->magic = kRecorderMagic;
    recorder->expectedBody = expectedBody;
    recorder->progressed = CreateEventA(NULL, TRUE, FALSE, NULL);
}

static void FreeRecorder(Recorder* recorder)
{
    CloseHandle(recorder->progressed);
    if (recorder->hostReady != NULL) {
        CloseHandle(recorder->hostReady);
    }
}

/* Starts the request; `*workerId` receives the identifier of the thread whose handle came back,
 * on which every listener call must run. */
static void* Request(const Library* library, HttpHandle* handle, const char* url,
                     Recorder* recorder, DWORD* workerId)
{
    void* thread = library->request(handle, url, &recorder->base);
    CHECK(thread != NULL);
    *workerId = thread != NULL ? GetThreadId(thread) : 0;
    CHECK(*workerId != 0 && *workerId != GetCurrentThreadId());
    return thread;
}

/* What every transfer's calls must show, once its worker has ended. */
static void CheckCalls(const Recorder* recorder, DWORD workerId)
{
    CHECK(recorder->wrongThread == 0);
    CHECK(recorder->callerId == 0 || recorder->callerId == workerId);
    CHECK(recorder->progressCalls >= 1);
    CHECK(recorder->firstProgressZero);
}

/* ---- Scenarios ---- */

static char body[kBodySize];
static char okResponse[kBodySize + 128];
static size_t okResponseLength;

/* A 200 response with a body of several receive blocks, holding 0 bytes; the URL has no scheme,
 * a query and a fragment. */
static void Download(const Library* library)
{
    Server server;
    Recorder recorder;
    char url[128];
    char hostLine[64];
    HttpHandle* handle = library->openHandle();
    DWORD workerId;
    void* thread;
    CHECK(handle != NULL);
    CHECK(StartServer(&server, okResponse, okResponseLength, 0));
    InitRecorder(&recorder, body);
    snprintf(url, sizeof url, "127.0.0.1:%u/file?q=1#part", (unsigned)server.port);
    thread = Request(library, handle, url, &recorder, &workerId);
    CHECK(thread != NULL && WaitForSingleObject(thread, kWaitMs) == WAIT_OBJECT_0);
    {
        HttpOutcome outcome;
        CHECK(library->getOutcome(handle, &outcome) == BGFETCH_FAILURE_NONE);
        CHECK(outcome.failure == BGFETCH_FAILURE_NONE && outcome.statusCode == 200);
        CHECK(strcmp(outcome.text, "200 OK") == 0);
    }
    {
        uint64_t received = 0;
        int64_t length = 0;
        CHECK(library->getBodyCount(handle, &received, &length) == BGFETCH_FAILURE_NONE);
        CHECK(received == kBodySize && length == kBodySize);
    }
    library->closeHandle(handle);
    StopServer(&server);

    snprintf(hostLine, sizeof hostLine, "\r\nHost: 127.0.0.1:%u\r\n", (unsigned)server.port);
    CHECK(strncmp(server.request, "GET /file?q=1 HTTP/1.1\r\n", 24) == 0);
    CHECK(strstr(server.request, hostLine) != NULL);
    CheckCalls(&recorder, workerId);
    CHECK(recorder.progressCalls >= 2);
    CHECK(recorder.lastAnnounced == kBodySize);
    CHECK(recorder.lastReceived > 0 && recorder.lastReceived < okResponseLength);
    CHECK(recorder.completeCalls == 1);
    CHECK(recorder.completeAt == recorder.calls); /* after every OnProgress */
    CHECK(recorder.bodyLength == kBodySize);
    CHECK(recorder.bodyMatches);
    CHECK(recorder.bodyTerminated);
    CHECK(recorder.cancelCalls == 0);
    CloseHandle(recorder.progressed);
}

/* A 404 with a body: progress only. Then a request without a listener. */
static void NotFound(const Library* library)
{
    static const char response[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope!";
    Server server;
    Recorder recorder;
    char url[128];
    HttpHandle* handle = library->openHandle();
    DWORD workerId;
    void* thread;
    CHECK(StartServer(&server, response, sizeof response - 1, 0));
    InitRecorder(&recorder, NULL);
    snprintf(url, sizeof url, "http://127.0.0.1:%u/missing", (unsigned)server.port);
    thread = Request(library, handle, url, &recorder, &workerId);
    CHECK(thread != NULL && WaitForSingleObject(thread, kWaitMs) == WAIT_OBJECT_0);
    {
        HttpOutcome outcome;
        CHECK(library->getOutcome(handle, &outcome) == BGFETCH_FAILURE_STATUS_NOT_200);
        CHECK(outcome.statusCode == 404 && strcmp(outcome.text, "404 Not Found") == 0);
    }
    {
        /* A body that is not kept is counted as read. */
        uint64_t received = 0;
        int64_t length = 0;
        CHECK(library->getBodyCount(handle, &received, &length) == BGFETCH_FAILURE_STATUS_NOT_200);
        CHECK(received == 5 && length == 5);
    }
    /* Without a listener nothing starts, and the outcome says why. */
    CHECK(library->request(handle, url, NULL) == NULL);
    {
        HttpOutcome outcome;
        CHECK(library->getOutcome(handle, &outcome) == BGFETCH_FAILURE_BAD_ARGUMENT);
        CHECK(strcmp(outcome.text, "no listener: the request was not started") == 0);
    }
    library->closeHandle(handle);
    StopServer(&server);

    CheckCalls(&recorder, workerId);
    CHECK(recorder.completeCalls == 0);
    CHECK(recorder.cancelCalls == 0);
    CloseHandle(recorder.progressed);
}

/* Closing the handle while the body is still coming: OnCancel last, no OnComplete. */
static void CloseWhileReceiving(const Library* library)
{
    static const char response[] = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789";
    Server server;
    Recorder recorder;
    char url[128];
    HttpHandle* handle = library->openHandle();
    DWORD workerId;
    ULONGLONG closing;
    CHECK(StartServer(&server, response, sizeof response - 1, 1));
    InitRecorder(&recorder, NULL);
    snprintf(url, sizeof url, "http://127.0.0.1:%u/slow", (unsigned)server.port);
    Request(library, handle, url, &recorder, &workerId);
    CHECK(WaitForSingleObject(recorder.progressed, kWaitMs) == WAIT_OBJECT_0);
    closing = GetTickCount64();
    library->closeHandle(handle);
    /* The worker's receive is woken, not left to its 10 s time-out. */
    CHECK(GetTickCount64() - closing < 5000);
    StopServer(&server); /* returns once the library's socket is closed */

    CheckCalls(&recorder, workerId);
    CHECK(recorder.completeCalls == 0);
    CHECK(recorder.cancelCalls == 1);
    CHECK(recorder.cancelAt == recorder.calls);
    CloseHandle(recorder.progressed);
}

/* The process's address space, taken in blocks of 1 MiB and more until none is left, then the
 * C run-time's heap (which the library's allocations come from), and given back: what remains
 * is too little for a thread's stack, a body's buffer or a handle. The process heap is left
 * alone, as wine itself needs a little of it to go on. */
enum { kMaxHogBlocks = 4096 };
static void* hogBlocks[kMaxHogBlocks];
static size_t hogCount;
static void* hogChain; /* C heap blocks, each holding the address of the one before */

static void ExhaustAddressSpace(void)
{
    SIZE_T size = (SIZE_T)64 << 20;
    hogCount = 0;
    while (size >= ((SIZE_T)1 << 20) && hogCount < kMaxHogBlocks) {
        void* block = VirtualAlloc(NULL, size, MEM_RESERVE, PAGE_NOACCESS);
        if (block == NULL) {
            size /= 2;
            continue;
        }
        hogBlocks[hogCount++] = block;
    }
    hogChain = NULL;
    for (size = 65536; size >= sizeof(void*); size /= 4) {
        void** block;
        while ((block = (void**)malloc(size)) != NULL) {
            *block = hogChain;
            hogChain = block;
        }
    }
}

static void GiveAddressSpaceBack(void)
{
    while (hogChain != NULL) {
        void** block = (void**)hogChain;
        hogChain = *block;
        free(block);
    }
    while (hogCount > 0) {
        VirtualFree(hogBlocks[--hogCount], 0, MEM_RELEASE);
    }
}

/* Out of memory, with transfers in flight: every call goes on answering (null where it cannot
 * do more), the process lives, the transfers in flight stop as usual, and once memory is back
 * a download works again. */
static void OutOfMemory(const Library* library)
{
    enum { kInFlight = 4, kCalls = 200 };
    static const char response[] = "HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\n0123456789";
    Server servers[kInFlight];
    Recorder inFlight[kInFlight];
    HttpHandle* handles[kInFlight];
    Recorder scratch;
    char url[128];
    int i;
    int openNull = 0;
    int requestNull = 0;
    int ran = 0;
    for (i = 0; i < kInFlight; ++i) {
        CHECK(StartServer(&servers[i], response, sizeof response - 1, 1));
        InitRecorder(&inFlight[i], NULL);
        handles[i] = library->openHandle();
        snprintf(url, sizeof url, "http://127.0.0.1:%u/big", (unsigned)servers[i].port);
        CHECK(library->request(handles[i], url, &inFlight[i].base) != NULL);
        CHECK(WaitForSingleObject(inFlight[i].progressed, kWaitMs) == WAIT_OBJECT_0);
    }
    InitRecorder(&scratch, NULL);

    ExhaustAddressSpace();
    for (i = 0; i < kCalls; ++i) {
        HttpHandle* handle = library->openHandle();
        void* thread;
        if (handle == NULL) {
            ++openNull;
            continue;
        }
        /* Refused at once where a thread can start: no server needed, nothing to wait for. */
        thread = library->request(handle, "http://127.0.0.1:1/", &scratch.base);
        if (thread == NULL) {
            ++requestNull;
        } else {
            WaitForSingleObject(thread, kWaitMs);
            ++ran;
        }
        library->closeHandle(handle);
    }
    GiveAddressSpaceBack();

    /* The calls did answer, and memory did run out for some of them. */
    CHECK(openNull + requestNull + ran == kCalls);
    CHECK(openNull + requestNull > 0);
    for (i = 0; i < kInFlight; ++i) {
        library->closeHandle(handles[i]);
        StopServer(&servers[i]);
        CHECK(inFlight[i].completeCalls == 0);
        CHECK(inFlight[i].cancelCalls == 1);
        FreeRecorder(&inFlight[i]);
    }
    FreeRecorder(&scratch);
    Download(library); /* and all is as before */
}

/* Fails the run at once: a call that did not return within kWaitMs is stuck for good. */
static void Stuck(const char* what, int line)
{
    fprintf(stderr, "c_host.c:%d: stuck: %s%s%s\n", line, what, *scenario ? ": " : "", scenario);
    ExitProcess(1);
}

static DWORD WINAPI CloseOnThread(LPVOID raw)
{
    Recorder* recorder = (Recorder*)raw;
    recorder->library->closeHandle(recorder->handle);
    return 0;
}

/* A listener calls HttpCloseHandle or HttpRequest for its own handle from inside an operation:
 * the request gives NULL and changes nothing; the close stops the transfer without waiting, and
 * the worker frees the handle and closes its own thread handle as it ends, after OnCancel. */
static void SelfCalls(const Library* library)
{
    static const char stalled[] = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789";
    static const struct {
        const char* name;
        char in;
        int close;
        int request;
        int hostCloses; /* the host closes after the first OnProgress, giving OnCancel */
        int delivered;
    } cases[] = {
        {"request from OnProgress", 'P', 0, 1, 0, 1},
        {"close from OnProgress", 'P', 1, 0, 0, 0},
        {"close, then request, from OnComplete", 'C', 1, 1, 0, 1},
        {"close and request from OnCancel, the host closing", 'X', 1, 1, 1, 0},
    };
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        Server server;
        Recorder recorder;
        char url[128];
        HttpHandle* handle = library->openHandle();
        DWORD workerId;
        void* thread;
        HANDLE worker = NULL; /* our own handle of the worker thread */
        int freedByWorker = cases[i].close && !cases[i].hostCloses;
        scenario = cases[i].name;
        if (cases[i].hostCloses) {
            CHECK(StartServer(&server, stalled, sizeof stalled - 1, 1));
        } else {
            CHECK(StartServer(&server, okResponse, okResponseLength, 0));
        }
        InitRecorder(&recorder, body);
        recorder.library = library;
        recorder.handle = handle;
        recorder.selfCallIn = cases[i].in;
        recorder.selfClose = cases[i].close;
        recorder.selfRequest = cases[i].request;
        recorder.hostReady = CreateEventA(NULL, TRUE, FALSE, NULL);
        snprintf(url, sizeof url, "127.0.0.1:%u/self", (unsigned)server.port);
        thread = Request(library, handle, url, &recorder, &workerId);
        CHECK(thread != NULL && DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(),
                                                &worker, SYNCHRONIZE, FALSE, 0));
        SetEvent(recorder.hostReady);
        if (cases[i].hostCloses) {
            HANDLE closer;
            CHECK(WaitForSingleObject(recorder.progressed, kWaitMs) == WAIT_OBJECT_0);
            closer = CreateThread(NULL, 0, CloseOnThread, &recorder, 0, NULL);
            if (closer == NULL || WaitForSingleObject(closer, kWaitMs) != WAIT_OBJECT_0) {
                Stuck("HttpCloseHandle while its listener calls in from OnCancel", __LINE__);
            }
            CloseHandle(closer);
        }
        if (worker == NULL || WaitForSingleObject(worker, kWaitMs) != WAIT_OBJECT_0) {
            Stuck("a worker whose listener called in for its own handle", __LINE__);
        }
        if (freedByWorker) {
            DWORD flags;
            /* The worker closed the library's handle of its thread: nothing else would. */
            CHECK(!GetHandleInformation(thread, &flags));
        } else if (!cases[i].hostCloses) {
            library->closeHandle(handle);
        }
        CloseHandle(worker);
        StopServer(&server);

        CheckCalls(&recorder, workerId);
        CHECK(recorder.selfCallsMade >= 1);
        CHECK(!cases[i].request || recorder.selfRequestGaveNull);
        CHECK(stray.calls == 0);
        CHECK(recorder.completeCalls == cases[i].delivered);
        CHECK(!cases[i].delivered || recorder.bodyMatches);
        CHECK(recorder.cancelCalls == (cases[i].close || cases[i].hostCloses));
        CHECK(recorder.cancelCalls == 0 || recorder.cancelAt == recorder.calls);
        FreeRecorder(&recorder);
    }
    scenario = "";
}

/* ---- Two host threads making requests on one handle at once ---- */

enum { kOverlapRequests = 25 };

typedef struct Overlap {
    const Library* library;
    HttpHandle* handle;
    char url[64];
    Recorder recorders[kOverlapRequests];
    int started;
} Overlap;

static DWORD WINAPI RequestMany(LPVOID raw)
{
    Overlap* overlap = (Overlap*)raw;
    int i;
    for (i = 0; i < kOverlapRequests; ++i) {
        if (overlap->library->request(overlap->handle, overlap->url, &overlap->recorders[i].base) !=
            NULL) {
            ++overlap->started;
        }
    }
    return 0;
}

/* The calls take turns: each request stops the one before it, whichever thread made it. The
 * transfers go to a port nobody listens on, so each ends at once by itself unless stopped. */
static void OverlappingRequests(const Library* library)
{
    static Overlap overlaps[2];
    HANDLE threads[2];
    HttpHandle* handle = library->openHandle();
    unsigned short port;
    int t, i;
    {
        /* A port that was free a moment ago: bound, and closed again. */
        struct sockaddr_in address;
        int length = sizeof address;
        SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        CHECK(probe != INVALID_SOCKET &&
              bind(probe, (struct sockaddr*)&address, sizeof address) == 0 &&
              getsockname(probe, (struct sockaddr*)&address, &length) == 0);
        port = ntohs(address.sin_port);
        closesocket(probe);
    }
    for (t = 0; t < 2; ++t) {
        overlaps[t].library = library;
        overlaps[t].handle = handle;
        overlaps[t].started = 0;
        snprintf(overlaps[t].url, sizeof overlaps[t].url, "127.0.0.1:%u/", (unsigned)port);
        for (i = 0; i < kOverlapRequests; ++i) {
            InitRecorder(&overlaps[t].recorders[i], NULL);
        }
        threads[t] = CreateThread(NULL, 0, RequestMany, &overlaps[t], 0, NULL);
        CHECK(threads[t] != NULL);
    }
    if (WaitForMultipleObjects(2, threads, TRUE, kWaitMs) != WAIT_OBJECT_0) {
        Stuck("requests from two threads on one handle", __LINE__);
    }
    library->closeHandle(handle);
    for (t = 0; t < 2; ++t) {
        CloseHandle(threads[t]);
        CHECK(overlaps[t].started == kOverlapRequests);
        for (i = 0; i < kOverlapRequests; ++i) {
            const Recorder* recorder = &overlaps[t].recorders[i];
            /* A refused connection makes no call; a stopped one only OnCancel. */
            CHECK(recorder->wrongThread == 0);
            CHECK(recorder->calls == recorder->cancelCalls && recorder->cancelCalls <= 1);
            FreeRecorder(&overlaps[t].recorders[i]);
        }
    }
}

int main(void)
{
    WSADATA winsock;
    Library library;
    size_t i;
    int round;
    for (i = 0; i < kBodySize; ++i) {
        body[i] = (char)(i * 7 % 251); /* 0 bytes included */
    }
    okResponseLength = (size_t)snprintf(okResponse, sizeof okResponse,
                                        "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", kBodySize);
    memcpy(okResponse + okResponseLength, body, kBodySize);
    okResponseLength += kBodySize;

    InitRecorder(&stray, NULL);
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) {
        fprintf(stderr, "c_host: no Winsock\n");
        return 1;
    }
    /* Twice, with an unload in between: the library starts over after FreeLibrary. */
    for (round = 0; round < 2; ++round) {
        if (!LoadBgfetch(&library)) {
            break;
        }
        Download(&library);
        NotFound(&library);
        CloseWhileReceiving(&library);
        SelfCalls(&library);
        OverlappingRequests(&library);
        if (round == 0) {
            OutOfMemory(&library);
        }
        CHECK(FreeLibrary(library.module));
        CHECK(GetModuleHandleA("bgfetch.dll") == NULL);
    }
    /* With the host's own start-up given back, Winsock is down only if the library gave back
     * its own at each unload. */
    WSACleanup();
    {
        SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        CHECK(probe == INVALID_SOCKET && WSAGetLastError() == WSANOTINITIALISED);
        if (probe != INVALID_SOCKET) {
            closesocket(probe);
        }
    }
    if (failures != 0) {
        fprintf(stderr, "c_host: %d check(s) failed\n", failures);
        return 1;
    }
    printf("c_host: all checks held\n");
    return 0;
}

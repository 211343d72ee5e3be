/*
 * A host written in C and built apart from the library, as a 32-bit Windows program of another
 * vendor would be: it loads bgfetch.dll at run time, finds the three functions by name and by
 * ordinal, lays out its listener's table by hand with thiscall entries, and downloads from a
 * small server of its own on 127.0.0.1. Exit code 0 when every check held.
 */
#include <stdio.h>
#include <string.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "bgfetch.h"

typedef HttpHandle*(BGFETCH_CALL* OpenHandleFunction)(void);
typedef void*(BGFETCH_CALL* RequestFunction)(HttpHandle* handle, const char* url,
                                             HttpListener* listener);
typedef void(BGFETCH_CALL* CloseHandleFunction)(HttpHandle* handle);

enum { kWaitMs = 20000, kBodySize = 10000, kRecorderMagic = 0x6C697374 };

static int failures = 0;

static void Check(int holds, const char* what, int line)
{
    if (!holds) {
        ++failures;
        fprintf(stderr, "c_host.c:%d: check failed: %s\n", line, what);
    }
}
#define CHECK(condition) Check((condition) != 0, #condition, __LINE__)

/* ---- The library, loaded at run time ---- */

typedef struct Library {
    HMODULE module;
    OpenHandleFunction openHandle;
    RequestFunction request;
    CloseHandleFunction closeHandle;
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
    CHECK(GetProcAddress(library->module, MAKEINTRESOURCEA(4)) == NULL);
    CHECK(GetProcAddress(library->module, "HttpWaitThread") == NULL);
    library->closeHandle = (CloseHandleFunction)(void (*)(void))byName[0];
    library->openHandle = (OpenHandleFunction)(void (*)(void))byName[1];
    library->request = (RequestFunction)(void (*)(void))byName[2];
    return byName[0] != NULL && byName[1] != NULL && byName[2] != NULL;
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
    struct sockaddr_in address;
    int length = sizeof address;
    memset(server, 0, sizeof *server);
    server->response = response;
    server->responseLength = responseLength;
    server->stall = stall;
    server->listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0; /* the system picks the port */
    if (server->listener == INVALID_SOCKET ||
        bind(server->listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(server->listener, 4) != 0 ||
        getsockname(server->listener, (struct sockaddr*)&address, &length) != 0) {
        return 0;
    }
    server->port = ntohs(address.sin_port);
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
} Recorder;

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
}

static void BGFETCH_THISCALL OnCancel(HttpListener* self)
{
    Recorder* recorder = Me(self);
    if (recorder == NULL) {
        return;
    }
    ++recorder->cancelCalls;
    recorder->cancelAt = recorder->calls;
}

static const HttpListenerVtbl kRecorderTable = {OnComplete, OnProgress, OnCancel};

static void InitRecorder(Recorder* recorder, const char* expectedBody)
{
    memset(recorder, 0, sizeof *recorder);
    recorder->base.vtbl = &kRecorderTable;
    recorder->magic = kRecorderMagic;
    recorder->expectedBody = expectedBody;
    recorder->progressed = CreateEventA(NULL, TRUE, FALSE, NULL);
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

/* A 404 with a body: progress only. */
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

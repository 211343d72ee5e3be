/*
 * A host in C, built apart from the library like c_host.c, that loads bgfetch.dll, downloads once
 * with a listener that closes its own handle from OnComplete, and unloads the DLL as soon as
 * OnCancel, the last call, has returned; some hundreds of rounds. The library has closed that
 * worker's thread handle, so the host has nothing to wait on, and the worker still runs the DLL's
 * last instructions after OnCancel: the DLL must stay mapped until they are done, and must then
 * leave the process. Exit code 0, and a last line saying so, when every round held (a fault on
 * a worker thread may end the process under wine with exit code 0 all the same).
 *
 * With a URL and a count (unload_host https://localhost:PORT/ 50) it downloads that URL instead,
 * that many rounds: over HTTPS each round makes the DLL load secur32 and acquire its credentials
 * at the first connection, and release them as it is unloaded, after which secur32 must have
 * left the process too.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "bgfetch.h"
#include "loopback_listener.h"

enum { kRounds = 300, kWaitMs = 20000 };

static const char kResponse[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

/* ---- A server on 127.0.0.1 that answers each connection in turn, on one thread ---- */

typedef struct Server {
    SOCKET listener;
    unsigned short port;
    volatile LONG stopping;
    HANDLE thread;
} Server;

static void Answer(SOCKET connection)
{
    char request[2048];
    size_t held = 0;
    DWORD receiveLimit = kWaitMs;
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, (const char*)&receiveLimit,
               sizeof receiveLimit);
    request[0] = '\0';
    while (strstr(request, "\r\n\r\n") == NULL && held + 1 < sizeof request) {
        int got = recv(connection, request + held, (int)(sizeof request - 1 - held), 0);
        if (got <= 0) {
            break;
        }
        held += (size_t)got;
        request[held] = '\0';
    }
    send(connection, kResponse, (int)(sizeof kResponse - 1), 0);
    shutdown(connection, SD_SEND);
    closesocket(connection);
}

static DWORD WINAPI Serve(LPVOID raw)
{
    Server* server = (Server*)raw;
    while (!server->stopping) {
        fd_set readable;
        struct timeval limit = {0, 20000};
        SOCKET connection;
        FD_ZERO(&readable);
        FD_SET(server->listener, &readable);
        if (select(0, &readable, NULL, NULL, &limit) != 1) {
            continue;
        }
        connection = accept(server->listener, NULL, NULL);
        if (connection != INVALID_SOCKET) {
            Answer(connection);
        }
    }
    return 0;
}

static int StartServer(Server* server)
{
    memset(server, 0, sizeof *server);
    server->listener = ListenOnLoopback(16, &server->port);
    if (server->listener == INVALID_SOCKET) {
        return 0;
    }
    server->thread = CreateThread(NULL, 0, Serve, server, 0, NULL);
    return server->thread != NULL;
}

static void StopServer(Server* server)
{
    InterlockedExchange(&server->stopping, 1);
    if (server->thread != NULL) {
        WaitForSingleObject(server->thread, kWaitMs);
        CloseHandle(server->thread);
    }
    closesocket(server->listener);
}

/* ---- The listener: closes its own handle from OnComplete, then says OnCancel came ---- */

typedef struct Listener {
    HttpListener base; /* first, so the library's pointer is the listener's */
    HttpCloseHandleFn closeHandle;
    HttpHandle* handle;
    volatile LONG cancelled;
} Listener;

static void BGFETCH_THISCALL OnComplete(HttpListener* self, const char* data, uint32_t length)
{
    Listener* listener = (Listener*)self;
    (void)data;
    (void)length;
    listener->closeHandle(listener->handle);
}

static void BGFETCH_THISCALL OnProgress(HttpListener* self, int32_t announcedLength,
                                        uint32_t receivedSoFar)
{
    (void)self;
    (void)announcedLength;
    (void)receivedSoFar;
}

static void BGFETCH_THISCALL OnCancel(HttpListener* self)
{
    /* The last thing of the host's own that the worker does. */
    InterlockedExchange(&((Listener*)self)->cancelled, 1);
}

static const HttpListenerVtbl kListenerTable = {OnComplete, OnProgress, OnCancel};

/* One round: load, download with the listener, unload the moment OnCancel has returned. */
static int Round(const char* url, int round)
{
    Listener listener;
    HttpOpenHandleFn openHandle;
    HttpRequestFn request;
    DWORD started;
    HMODULE module = LoadLibraryA("bgfetch.dll");
    if (module == NULL) {
        fprintf(stderr, "unload_host: round %d: LoadLibrary failed (%lu)\n", round,
                (unsigned long)GetLastError());
        return 0;
    }
    openHandle = (HttpOpenHandleFn)(void (*)(void))GetProcAddress(module, "HttpOpenHandle");
    request = (HttpRequestFn)(void (*)(void))GetProcAddress(module, "HttpRequest");
    memset(&listener, 0, sizeof listener);
    listener.base.vtbl = &kListenerTable;
    listener.closeHandle =
        (HttpCloseHandleFn)(void (*)(void))GetProcAddress(module, "HttpCloseHandle");
    if (openHandle == NULL || request == NULL || listener.closeHandle == NULL) {
        fprintf(stderr, "unload_host: round %d: an export is missing\n", round);
        return 0;
    }
    listener.handle = openHandle();
    if (listener.handle == NULL || request(listener.handle, url, &listener.base) == NULL) {
        fprintf(stderr, "unload_host: round %d: no transfer started\n", round);
        return 0;
    }
    /* Spun on, not slept on: the unload follows OnCancel as closely as the host can make it. */
    started = GetTickCount();
    while (!listener.cancelled) {
        if (GetTickCount() - started > kWaitMs) {
            fprintf(stderr, "unload_host: round %d: OnCancel never came\n", round);
            return 0;
        }
    }
    if (!FreeLibrary(module)) {
        fprintf(stderr, "unload_host: round %d: FreeLibrary failed\n", round);
        return 0;
    }
    return 1;
}

int main(int argc, char** argv)
{
    WSADATA winsock;
    Server server;
    char url[512];
    int round;
    int held = 1;
    int rounds = kRounds;
    int ownServer = argc < 3;
    DWORD started;
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0 || (ownServer && !StartServer(&server))) {
        fprintf(stderr, "unload_host: no server\n");
        return 1;
    }
    if (ownServer) {
        snprintf(url, sizeof url, "127.0.0.1:%u/", (unsigned)server.port);
    } else {
        snprintf(url, sizeof url, "%s", argv[1]);
        rounds = atoi(argv[2]);
    }
    for (round = 0; held && round < rounds; ++round) {
        held = Round(url, round);
    }
    /* The last worker's own reference goes as it ends: then the DLL is out of the process. */
    started = GetTickCount();
    while (held && GetModuleHandleA("bgfetch.dll") != NULL) {
        if (GetTickCount() - started > kWaitMs) {
            fprintf(stderr, "unload_host: bgfetch.dll stayed loaded after the last round\n");
            held = 0;
        }
        Sleep(1);
    }
    if (held && GetModuleHandleA("secur32.dll") != NULL) {
        fprintf(stderr, "unload_host: secur32.dll stayed loaded after the DLL left\n");
        held = 0;
    }
    if (ownServer) {
        StopServer(&server);
    }
    WSACleanup();
    if (!held) {
        return 1;
    }
    printf("unload_host: all %d rounds held\n", rounds);
    return 0;
}

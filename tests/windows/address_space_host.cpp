// The address space of a 32-bit host, as the DLL uses it for bodies of an announced length. A
// host built against the import library, with a server of its own on 127.0.0.1 that serves
// bodies from a small buffer, so that the host's address space holds only what the library takes.
//
//   address_space_host stalled      30 transfers announce 4000000000 bytes and send a byte a
//                                   second: the host can still allocate 64 MiB, most of its free
//                                   address space remains, and all of it comes back at the close.
//   address_space_host fragmented   the free address space cut up until its largest block is
//                                   just above the body's size (560 MiB, or less where the free
//                                   space is smaller): the whole body arrives.
//   address_space_host many [N]     N transfers of 256 KiB at once (800 unless given), each on a
//                                   worker of its own, the server holding every answer until all
//                                   N requests are in: every body arrives whole. A worker's stack
//                                   is the library's 256 KiB reservation, not the host's 2 MiB,
//                                   which let only about 620 run at once; wine makes every stack
//                                   at least 1 MiB and adds 1 MiB of its own per thread, so about
//                                   900 fit under wine (2,000, the goal on Windows, do not).
//   address_space_host largest [MiB]  the largest body that the largest free block holds (up
//                                   to 1.5 GiB), or one of MiB, arrives: slow under wine, so
//                                   run by hand.
// Under wine a 32-bit process has about 500 MiB of free address space and, linked
// large-address-aware, about 1 GiB: the fragmented case delivers 448 MiB in the one and 560 MiB
// in the other.
//
// Exit code 0 when every check held.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bgfetch.h"
#include "loopback_listener.h"
#include "stack_depth.h"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr DWORD kWaitMs = 60000;
constexpr DWORD kSmallStack = 64 << 10;
constexpr int kManyAtOnce = 800;

int failures = 0;

void Check(bool holds, const char* what, int line)
{
    if (!holds) {
        ++failures;
        std::fprintf(stderr, "address_space_host.cpp:%d: check failed: %s\n", line, what);
    }
}
#define CHECK(condition) Check((condition), #condition, __LINE__)

// ---- The address space ----

struct FreeSpace {
    std::size_t total = 0;
    std::size_t largest = 0;
    char* largestAt = nullptr;
};

FreeSpace MeasureFreeSpace()
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    FreeSpace space;
    char* at = static_cast<char*>(system.lpMinimumApplicationAddress);
    MEMORY_BASIC_INFORMATION region;
    while (at < static_cast<char*>(system.lpMaximumApplicationAddress) &&
           VirtualQuery(at, &region, sizeof region) != 0) {
        if (region.State == MEM_FREE) {
            space.total += region.RegionSize;
            if (region.RegionSize > space.largest) {
                space.largest = region.RegionSize;
                space.largestAt = static_cast<char*>(region.BaseAddress);
            }
        }
        char* next = static_cast<char*>(region.BaseAddress) + region.RegionSize;
        if (next <= at) break;
        at = next;
    }
    return space;
}

void PrintFreeSpace(const char* when, const FreeSpace& space)
{
    std::printf("%s: %u MiB free, the largest block %u MiB\n", when,
                static_cast<unsigned>(space.total / kMiB),
                static_cast<unsigned>(space.largest / kMiB));
}

// Reservations that cut the free address space up: the largest free block is left at `keep`
// bytes, between two reservations, every other one at `others` bytes at most, and nothing else
// of `kHiddenFrom` bytes or more is left.
struct Fragments {
    static constexpr int kMost = 1024;
    // Wine reports the address space outside its own reserved areas as taken, yet allocates
    // there once those areas are full: such space is taken too, in blocks of this size and more,
    // which leaves the system's own side of the process a little room.
    static constexpr std::size_t kHiddenFrom = 16 * kMiB;
    void* blocks[kMost];
    int count = 0;

    static void* Take(void* at, std::size_t size)
    {
        return VirtualAlloc(at, size, MEM_RESERVE, PAGE_NOACCESS);
    }
    void Hold(void* block)
    {
        if (block != nullptr && count < kMost) blocks[count++] = block;
    }
    void Cut(std::size_t keep, std::size_t others)
    {
        constexpr std::uintptr_t kGranule = 64 << 10;
        const FreeSpace before = MeasureFreeSpace();
        void* left[kMost];  // the parts left free, held while the hidden space is taken
        int leftCount = 0;
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        char* at = static_cast<char*>(system.lpMinimumApplicationAddress);
        MEMORY_BASIC_INFORMATION region;
        while (at < static_cast<char*>(system.lpMaximumApplicationAddress) &&
               VirtualQuery(at, &region, sizeof region) != 0) {
            char* base = static_cast<char*>(region.BaseAddress);
            char* next = base + region.RegionSize;
            if (next <= at) break;
            at = next;
            // Reservations start on the granule: only its whole multiples can be taken.
            const std::uintptr_t start =
                (reinterpret_cast<std::uintptr_t>(base) + kGranule - 1) & ~(kGranule - 1);
            const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(next) & ~(kGranule - 1);
            if (region.State != MEM_FREE || end <= start) continue;
            const std::size_t size = base == before.largestAt ? keep : others;
            const std::uintptr_t below =
                end - start > size ? (end - start - size) / 2 & ~(kGranule - 1) : 0;
            const std::uintptr_t above = end - start > size ? start + below + size : end;
            if (below != 0) Hold(Take(reinterpret_cast<void*>(start), below));
            if (end > above) Hold(Take(reinterpret_cast<void*>(above), end - above));
            if (leftCount < kMost) {
                left[leftCount] =
                    Take(reinterpret_cast<void*>(start + below), above - start - below);
                leftCount += left[leftCount] != nullptr;
            }
        }
        for (std::size_t size = std::size_t{1} << 30; size >= kHiddenFrom; size /= 2) {
            while (void* block = Take(nullptr, size)) {
                Hold(block);
                if (count == kMost) break;
            }
        }
        while (leftCount > 0) VirtualFree(left[--leftCount], 0, MEM_RELEASE);
    }
    ~Fragments()
    {
        while (count > 0) VirtualFree(blocks[--count], 0, MEM_RELEASE);
    }
};

// ---- A server on 127.0.0.1 ----

// Each 4-byte word of a body holds its own offset: a byte lost, doubled or moved shows.
void FillWords(char* buffer, std::size_t size, std::uint64_t offset)
{
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        const auto word = static_cast<std::uint32_t>(offset + i);
        std::memcpy(buffer + i, &word, 4);
    }
}

struct Server {
    SOCKET listener = INVALID_SOCKET;
    std::uint16_t port = 0;
    std::uint64_t announced = 0;  // the Content-Length sent
    bool stall = false;           // the head, then a byte a second until the client closes
    HANDLE acceptThread = nullptr;
    volatile LONG stopping = 0;
};

struct Connection {
    Server* server;
    SOCKET socket;
};

bool SendAll(SOCKET socket, const char* data, std::size_t size)
{
    while (size > 0) {
        const int sent = send(socket, data, static_cast<int>(size < 65536 ? size : 65536), 0);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// True once the client has closed its end, waiting up to `ms`.
bool ClientClosed(SOCKET socket, long ms)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    if (select(0, &readable, nullptr, nullptr, &wait) != 1) return false;
    char byte;
    return recv(socket, &byte, 1, 0) <= 0;
}

DWORD WINAPI Serve(void* raw)
{
    Connection* connection = static_cast<Connection*>(raw);
    const Server& server = *connection->server;
    const SOCKET socket = connection->socket;
    std::free(connection);
    char request[4096];
    std::size_t held = 0;
    while (held < sizeof request &&
           (held < 4 || std::memcmp(request + held - 4, "\r\n\r\n", 4) != 0)) {
        const int got = recv(socket, request + held, 1, 0);
        if (got <= 0) break;
        held += static_cast<std::size_t>(got);
    }
    char head[128];
    std::snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %llu\r\n\r\n",
                  static_cast<unsigned long long>(server.announced));
    if (SendAll(socket, head, std::strlen(head))) {
        static constexpr std::size_t kPiece = 256 << 10;
        char* piece = static_cast<char*>(std::malloc(kPiece));
        for (std::uint64_t sent = 0; piece != nullptr && sent < server.announced;) {
            const std::size_t size = server.announced - sent < kPiece
                                         ? static_cast<std::size_t>(server.announced - sent)
                                         : kPiece;
            FillWords(piece, size, sent);
            if (!SendAll(socket, piece, size)) break;
            sent += size;
        }
        std::free(piece);
        ClientClosed(socket, 10000);
    }
    closesocket(socket);
    return 0;
}

// Every stalled connection on the one thread of the server, so that the host's address space
// holds no more threads than the library's: each connection gets the head and a first byte once
// its request is in, then a byte a second, inside every receive's time-out, until it closes.
void ServeStalled(Server* server)
{
    constexpr int kMost = 48;
    struct Stalled {
        SOCKET socket;
        char tail[4];  // the last bytes of the request so far
        bool answered;
    } connections[kMost];
    int count = 0;
    char head[128];
    std::snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %llu\r\n\r\nx",
                  static_cast<unsigned long long>(server->announced));
    DWORD lastByte = GetTickCount();
    while (!server->stopping) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(server->listener, &readable);
        for (int i = 0; i < count; ++i) FD_SET(connections[i].socket, &readable);
        timeval wait{0, 200000};
        if (select(0, &readable, nullptr, nullptr, &wait) < 0) break;
        if (FD_ISSET(server->listener, &readable) && count < kMost) {
            const SOCKET socket = accept(server->listener, nullptr, nullptr);
            if (socket != INVALID_SOCKET) connections[count++] = Stalled{socket, {}, false};
        }
        const bool tick = GetTickCount() - lastByte >= 1000;
        if (tick) lastByte = GetTickCount();
        for (int i = 0; i < count;) {
            Stalled& connection = connections[i];
            bool open = true;
            if (FD_ISSET(connection.socket, &readable)) {
                char byte;
                open = recv(connection.socket, &byte, 1, 0) == 1;
                std::memmove(connection.tail, connection.tail + 1, 3);
                connection.tail[3] = byte;
                if (open && !connection.answered &&
                    std::memcmp(connection.tail, "\r\n\r\n", 4) == 0) {
                    connection.answered = true;
                    open = SendAll(connection.socket, head, std::strlen(head));
                }
            }
            if (open && tick && connection.answered) open = SendAll(connection.socket, "x", 1);
            if (open) {
                ++i;
            } else {
                closesocket(connection.socket);
                connection = connections[--count];
            }
        }
    }
    for (int i = 0; i < count; ++i) closesocket(connections[i].socket);
}

DWORD WINAPI Accept(void* raw)
{
    Server* server = static_cast<Server*>(raw);
    if (server->stall) {
        ServeStalled(server);
        return 0;
    }
    for (;;) {
        const SOCKET socket = accept(server->listener, nullptr, nullptr);
        if (socket == INVALID_SOCKET) return 0;
        auto* connection = static_cast<Connection*>(std::malloc(sizeof(Connection)));
        HANDLE thread = nullptr;
        if (connection != nullptr) {
            *connection = Connection{server, socket};
            thread = CreateThread(nullptr, kSmallStack, Serve, connection,
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        }
        if (thread == nullptr) {
            std::free(connection);
            closesocket(socket);
        } else {
            CloseHandle(thread);
        }
    }
}

bool StartServer(Server* server)
{
    server->listener = ListenOnLoopback(64, &server->port);
    if (server->listener == INVALID_SOCKET) {
        return false;
    }
    server->acceptThread = CreateThread(nullptr, kSmallStack, Accept, server,
                                        STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    return server->acceptThread != nullptr;
}

void StopServer(Server* server)
{
    server->stopping = 1;
    if (!server->stall) closesocket(server->listener);
    if (server->acceptThread != nullptr) {
        WaitForSingleObject(server->acceptThread, kWaitMs);
        CloseHandle(server->acceptThread);
    }
    if (server->stall) closesocket(server->listener);
}

// Every connection of the `many` case on the one thread of a server that answers none of them
// until `expected` requests are in, so that every worker is running at once when the bodies go
// out; then each gets the head and the body (its words from one buffer) and is closed.
struct HeldServer {
    SOCKET listener = INVALID_SOCKET;
    std::uint16_t port = 0;
    int expected = 0;
    std::size_t bodySize = 0;
    HANDLE thread = nullptr;
    volatile LONG stopping = 0;
    volatile LONG requestsIn = 0;  // the most requests held at once, before any answer
    volatile LONG released = 0;    // set once all `expected` requests were in
};

DWORD WINAPI ServeHeld(void* raw)
{
    HeldServer& server = *static_cast<HeldServer*>(raw);
    struct Held {
        SOCKET socket;
        char tail[4];  // the last bytes of the request so far
        bool requestIn;
        bool ready;        // the last poll reported something for it
        std::size_t sent;  // of the head and the body
    };
    const int most = server.expected;
    auto* polls =
        static_cast<WSAPOLLFD*>(std::calloc(static_cast<std::size_t>(most) + 1, sizeof(WSAPOLLFD)));
    auto* held = static_cast<Held*>(std::calloc(static_cast<std::size_t>(most), sizeof(Held)));
    auto* which = static_cast<int*>(std::calloc(static_cast<std::size_t>(most) + 1, sizeof(int)));
    char* body = static_cast<char*>(std::malloc(server.bodySize));
    char head[128];
    std::snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %u\r\n\r\n",
                  static_cast<unsigned>(server.bodySize));
    const std::size_t headSize = std::strlen(head);
    int count = 0;
    int open = 0;
    const bool ready = polls != nullptr && held != nullptr && which != nullptr && body != nullptr;
    if (ready) {
        FillWords(body, server.bodySize, 0);
        u_long nonBlocking = 1;
        ioctlsocket(server.listener, FIONBIO, &nonBlocking);
    }
    while (ready && !server.stopping) {
        // The listener, then each connection still open (`which` says where it is held).
        polls[0].fd = server.listener;
        polls[0].events = static_cast<short>(count < most ? POLLRDNORM : 0);
        polls[0].revents = 0;
        ULONG polled = 1;
        for (int i = 0; i < count; ++i) {
            if (held[i].socket == INVALID_SOCKET) continue;
            polls[polled].fd = held[i].socket;
            polls[polled].events = static_cast<short>(server.released ? POLLWRNORM : POLLRDNORM);
            polls[polled].revents = 0;
            which[polled++] = i;
        }
        if (WSAPoll(polls, polled, 200) < 0) break;
        for (ULONG k = 1; k < polled; ++k) held[which[k]].ready = polls[k].revents != 0;
        if (polls[0].revents != 0) {
            for (SOCKET socket; count < most && (socket = accept(server.listener, nullptr,
                                                                 nullptr)) != INVALID_SOCKET;) {
                u_long nonBlocking = 1;
                ioctlsocket(socket, FIONBIO, &nonBlocking);
                held[count++] = Held{socket, {}, false, false, 0};
                ++open;
            }
        }
        int requests = 0;
        for (int i = 0; i < count; ++i) {
            Held& connection = held[i];
            if (connection.socket == INVALID_SOCKET) continue;
            bool keep = true;
            if (!server.released && connection.ready) {
                char bytes[512];
                const int got = recv(connection.socket, bytes, sizeof bytes, 0);
                keep = got > 0 || (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK);
                for (int b = 0; b < got && !connection.requestIn; ++b) {
                    std::memmove(connection.tail, connection.tail + 1, 3);
                    connection.tail[3] = bytes[b];
                    connection.requestIn = std::memcmp(connection.tail, "\r\n\r\n", 4) == 0;
                }
            } else if (server.released && connection.ready) {
                const std::size_t total = headSize + server.bodySize;
                while (keep && connection.sent < total) {
                    const char* from = connection.sent < headSize
                                           ? head + connection.sent
                                           : body + (connection.sent - headSize);
                    const std::size_t left = connection.sent < headSize ? headSize - connection.sent
                                                                        : total - connection.sent;
                    const int sent = send(connection.socket, from,
                                          static_cast<int>(left < 65536 ? left : 65536), 0);
                    if (sent > 0) {
                        connection.sent += static_cast<std::size_t>(sent);
                    } else {
                        keep = sent < 0 && WSAGetLastError() == WSAEWOULDBLOCK;
                        break;
                    }
                }
                keep = keep && connection.sent < total;
            }
            if (!keep) {
                closesocket(connection.socket);
                connection.socket = INVALID_SOCKET;
                --open;
            }
            requests += connection.socket != INVALID_SOCKET && connection.requestIn;
        }
        if (!server.released) {
            if (requests > server.requestsIn) server.requestsIn = requests;
            if (requests == most) server.released = 1;
        } else if (open == 0) {
            break;
        }
    }
    for (int i = 0; held != nullptr && i < count; ++i) {
        if (held[i].socket != INVALID_SOCKET) closesocket(held[i].socket);
    }
    std::free(body);
    std::free(which);
    std::free(held);
    std::free(polls);
    return 0;
}

// ---- The host's listener ----

class Recorder final : public HttpListener {
public:
    Recorder() { bodyStarted_ = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Recorder() { CloseHandle(bodyStarted_); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void OnComplete(const char* data, uint32_t length) override
    {
        ++completeCalls;
        completeLength = length;
        wrongWords = 0;
        for (std::uint32_t i = 0; i + 4 <= length; i += 4) {
            std::uint32_t word;
            std::memcpy(&word, data + i, 4);
            wrongWords += word != i;
        }
        terminated = data[length] == '\0';
        stackDepth = StackDepthSoFar();
    }
    void OnProgress(int32_t announcedLength, uint32_t receivedSoFar) override
    {
        if (receivedSoFar < lastReceived) backwards = true;
        lastReceived = receivedSoFar;
        if (announcedLength != 0) {
            lastAnnounced = announcedLength;
            SetEvent(bodyStarted_);
        }
    }
    void OnCancel() override { ++cancelCalls; }

    // True once a progress call came with the announced length: the body's block is reserved.
    bool WaitForBody() const { return WaitForSingleObject(bodyStarted_, kWaitMs) == WAIT_OBJECT_0; }

    int completeCalls = 0;
    int cancelCalls = 0;
    std::uint32_t completeLength = 0;
    std::uint32_t wrongWords = 0;
    bool terminated = false;
    bool backwards = false;
    std::uint32_t lastReceived = 0;
    std::int32_t lastAnnounced = 0;
    std::size_t stackDepth = 0;  // the worker's deepest stack use before OnComplete

private:
    HANDLE bodyStarted_;
};

void MakeUrl(char* url, std::size_t size, const Server& server)
{
    std::snprintf(url, size, "http://127.0.0.1:%u/body", static_cast<unsigned>(server.port));
}

// ---- The cases ----

// An announcement alone takes little: 30 transfers of 4000000000 announced bytes, each stalled
// after its first byte, leave the host most of its free address space and a 64 MiB block.
void Stalled()
{
    constexpr int kTransfers = 30;
    // A worker's stack (the library's 256 KiB, which wine makes 1 MiB, and under wine 1 MiB more
    // for the system's side of the thread) and the first reservation for its body, about 1 MiB.
    constexpr std::size_t kPerTransfer = 5 * kMiB;
    Server server;
    server.announced = 4000000000u;
    server.stall = true;
    CHECK(StartServer(&server));
    char url[64];
    MakeUrl(url, sizeof url, server);
    const FreeSpace before = MeasureFreeSpace();
    PrintFreeSpace("before", before);

    static Recorder recorders[kTransfers];
    HttpHandle* handles[kTransfers];
    for (int i = 0; i < kTransfers; ++i) {
        handles[i] = HttpOpenHandle();
        CHECK(handles[i] != nullptr && HttpRequest(handles[i], url, &recorders[i]) != nullptr);
    }
    for (int i = 0; i < kTransfers; ++i) {
        CHECK(recorders[i].WaitForBody());
        CHECK(recorders[i].lastAnnounced == INT32_MAX);
    }
    const FreeSpace during = MeasureFreeSpace();
    PrintFreeSpace("30 transfers stalled", during);
    void* block = std::malloc(64 * kMiB);
    CHECK(block != nullptr);
    std::free(block);
    CHECK(during.total + kTransfers * kPerTransfer >= before.total);

    for (int i = 0; i < kTransfers; ++i) {
        HttpCloseHandle(handles[i]);
        CHECK(recorders[i].cancelCalls == 1 && recorders[i].completeCalls == 0);
    }
    StopServer(&server);
    const FreeSpace after = MeasureFreeSpace();
    PrintFreeSpace("closed", after);
    CHECK(after.total + 16 * kMiB >= before.total);
}

// A body that the largest free block just holds arrives whole, its block growing in place.
void Deliver(std::size_t bodySize)
{
    Server server;
    server.announced = bodySize;
    CHECK(StartServer(&server));
    char url[64];
    MakeUrl(url, sizeof url, server);
    Recorder recorder;
    HttpHandle* handle = HttpOpenHandle();
    const DWORD start = GetTickCount();
    void* thread = handle != nullptr ? HttpRequest(handle, url, &recorder) : nullptr;
    CHECK(thread != nullptr);
    if (thread != nullptr) CHECK(WaitForSingleObject(thread, 10 * kWaitMs) == WAIT_OBJECT_0);
    std::printf("%u MiB in %.1f s\n", static_cast<unsigned>(bodySize / kMiB),
                (GetTickCount() - start) / 1000.0);
    HttpOutcome outcome{};
    HttpGetOutcome(handle, &outcome);
    if (outcome.failure != BGFETCH_FAILURE_NONE) {
        std::fprintf(stderr, "the transfer failed: %s\n", outcome.text);
    }
    CHECK(recorder.completeCalls == 1);
    CHECK(recorder.completeLength == bodySize);
    CHECK(recorder.wrongWords == 0);
    CHECK(recorder.terminated);
    CHECK(!recorder.backwards);
    CHECK(static_cast<std::size_t>(recorder.lastAnnounced) == bodySize);
    HttpCloseHandle(handle);
    StopServer(&server);
}

// `count` transfers of 256 KiB at once, each on a handle and a worker of its own: the server
// answers none until every request is in, then all bodies arrive, each checked word by word.
void Many(int count)
{
    constexpr std::size_t kBody = 256 << 10;
    HeldServer server;
    server.expected = count;
    server.bodySize = kBody;
    server.listener = ListenOnLoopback(SOMAXCONN, &server.port);
    CHECK(server.listener != INVALID_SOCKET);
    if (server.listener == INVALID_SOCKET) return;
    server.thread = CreateThread(nullptr, kSmallStack, ServeHeld, &server,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    CHECK(server.thread != nullptr);
    char url[64];
    std::snprintf(url, sizeof url, "http://127.0.0.1:%u/body", static_cast<unsigned>(server.port));
    PrintFreeSpace("before", MeasureFreeSpace());

    auto* recorders = new Recorder[static_cast<std::size_t>(count)];
    auto* handles = new HttpHandle*[static_cast<std::size_t>(count)];
    auto* threads = new void*[static_cast<std::size_t>(count)];
    const DWORD start = GetTickCount();
    int started = 0;
    while (started < count) {
        handles[started] = HttpOpenHandle();
        threads[started] = handles[started] != nullptr
                               ? HttpRequest(handles[started], url, &recorders[started])
                               : nullptr;
        if (threads[started] == nullptr) break;
        ++started;
    }
    if (started < count) {
        std::printf("request %d answered null: %d workers running\n", started + 1, started);
        if (handles[started] != nullptr) HttpCloseHandle(handles[started]);
    }
    CHECK(started == count);
    // Released only once every worker is running and has sent its request.
    const DWORD released = GetTickCount();
    while (!server.released && GetTickCount() - released < kWaitMs && started == count) Sleep(10);
    CHECK(server.released);
    PrintFreeSpace("every request in", MeasureFreeSpace());
    std::printf("%d requests held at once after %.1f s\n", static_cast<int>(server.requestsIn),
                (GetTickCount() - start) / 1000.0);
    if (!server.released) server.stopping = 1;

    int delivered = 0;
    std::size_t deepest = 0;
    for (int i = 0; i < started; ++i) {
        CHECK(WaitForSingleObject(threads[i], 5 * kWaitMs) == WAIT_OBJECT_0);
        const Recorder& recorder = recorders[i];
        const bool whole = recorder.completeCalls == 1 && recorder.completeLength == kBody &&
                           recorder.wrongWords == 0 && recorder.terminated;
        delivered += whole;
        if (recorder.stackDepth > deepest) deepest = recorder.stackDepth;
        HttpCloseHandle(handles[i]);
    }
    std::printf("%d of %d bodies delivered whole in %.1f s; deepest worker stack %u bytes\n",
                delivered, count, (GetTickCount() - start) / 1000.0,
                static_cast<unsigned>(deepest));
    CHECK(delivered == count);
    server.stopping = 1;
    if (server.thread != nullptr) {
        CHECK(WaitForSingleObject(server.thread, kWaitMs) == WAIT_OBJECT_0);
        CloseHandle(server.thread);
    }
    closesocket(server.listener);
    delete[] threads;
    delete[] handles;
    delete[] recorders;
}

// The largest body that is worth the test: one that doubling could never hold, since it needs
// the old block and the new one at once.
std::size_t BodyFor(const FreeSpace& space, std::size_t most)
{
    const std::size_t fits = space.largest > 40 * kMiB ? (space.largest - 40 * kMiB) : 0;
    const std::size_t body = (fits < most ? fits : most) & ~(16 * kMiB - 1);
    return body;
}

void Fragmented()
{
    const FreeSpace start = MeasureFreeSpace();
    PrintFreeSpace("start", start);
    const std::size_t body = BodyFor(start, 560 * kMiB);
    CHECK(body > 256 * kMiB);
    if (body <= 256 * kMiB) return;
    {
        Fragments fragments;
        // The largest block 19 MiB above the body (579 MiB for a body of 560 MiB), the others
        // too small for half of it.
        fragments.Cut(body + 19 * kMiB, 64 * kMiB);
        const FreeSpace cut = MeasureFreeSpace();
        PrintFreeSpace("fragmented", cut);
        CHECK(cut.largest >= body + 18 * kMiB && cut.largest <= body + 20 * kMiB);
        Deliver(body);
        // The body's block, grown in steps, is given back whole.
        const FreeSpace after = MeasureFreeSpace();
        PrintFreeSpace("delivered", after);
        CHECK(after.largest + 4 * kMiB >= cut.largest);
    }
}

// The largest body that the largest free block holds, without fragmenting, or `mib` MiB when
// given: run by hand.
void Largest(std::size_t mib)
{
    const FreeSpace start = MeasureFreeSpace();
    PrintFreeSpace("start", start);
    const std::size_t body = mib != 0 ? mib * kMiB : BodyFor(start, 1536 * kMiB);
    CHECK(body > 512 * kMiB);
    if (body > 512 * kMiB) Deliver(body);
}

}  // namespace

int main(int argc, char** argv)
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
    const char* which = argc > 1 ? argv[1] : "";
    if (std::strcmp(which, "stalled") == 0) {
        Stalled();
    } else if (std::strcmp(which, "fragmented") == 0) {
        Fragmented();
    } else if (std::strcmp(which, "many") == 0) {
        Many(argc > 2 ? std::atoi(argv[2]) : kManyAtOnce);
    } else if (std::strcmp(which, "largest") == 0) {
        Largest(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0);
    } else {
        std::fprintf(stderr,
                     "usage: address_space_host stalled|fragmented|many [N]|largest [MiB]\n");
        return 2;
    }
    WSACleanup();
    std::printf("%s: %s\n", which, failures == 0 ? "passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}

// Many HTTPS transfers at once, for a long time: keeps <at-once> transfers of <url> running, each
// on a handle of its own, until <total> have ended, and checks that every one delivered
// <length> bytes. Built against the public header and the shared library only, for Linux and
// Windows, where it is the check that the DLL holds many TLS connections at once under wine.
// Writes one line per failed transfer ("F <class> <text>"), the process's private memory at each
// quarter ("M <ended> <KiB>"), and a summary; exit code 0 when every transfer delivered, 1
// otherwise, 2 on bad usage.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bgfetch.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h.
#include <psapi.h>
#endif

namespace {

// The process's private memory in KiB (its committed private bytes on Windows, its anonymous
// resident memory on Linux); 0 where unknown.
unsigned long PrivateKiB()
{
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (::GetProcessMemoryInfo(::GetCurrentProcess(),
                               reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                               sizeof counters)) {
        // Wine leaves PrivateUsage 0; the commit charge is the same count.
        const SIZE_T bytes =
            counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
        return static_cast<unsigned long>(bytes / 1024);
    }
    return 0;
#else
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    unsigned long kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "RssAnon: %lu", &kib) == 1) break;
    }
    std::fclose(status);
    return kib;
#endif
}

class Listener final : public HttpListener {
public:
    void OnComplete(const char* data, uint32_t size) override
    {
        length = size;
        terminated = data[size] == '\0';
        completed = true;
    }
    void OnProgress(int32_t, uint32_t) override {}
    void OnCancel() override {}

    // Read by the host after the worker has ended.
    bool completed = false;
    bool terminated = false;
    uint32_t length = 0;
};

struct Slot {
    HttpHandle* handle = nullptr;
    void* thread = nullptr;
    Listener listener;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: tls_soak <at-once> <total> <url> <length>\n");
        return 2;
    }
    const long atOnce = std::atol(argv[1]);
    const long total = std::atol(argv[2]);
    const char* url = argv[3];
    const auto length = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    if (atOnce <= 0 || total <= 0) {
        std::fprintf(stderr, "tls_soak: at-once and total must be above 0\n");
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    std::vector<Slot> slots(static_cast<std::size_t>(atOnce));
    long started = 0;
    long ended = 0;
    long delivered = 0;
    long nextReport = total / 4;
    // One host thread keeps every slot busy: a slot whose worker has ended is read, closed and
    // started again while transfers remain.
    while (ended < total) {
        bool moved = false;
        for (Slot& slot : slots) {
            if (slot.thread != nullptr && HttpWaitThread(slot.thread, 0)) {
                HttpOutcome outcome = {};
                HttpGetOutcome(slot.handle, &outcome);
                if (slot.listener.completed && slot.listener.terminated &&
                    slot.listener.length == length) {
                    ++delivered;
                } else {
                    std::printf("F %d %s (delivered %s%u bytes)\n",
                                static_cast<int>(outcome.failure),
                                outcome.text != nullptr ? outcome.text : "(no text)",
                                slot.listener.completed ? "" : "nothing, ",
                                static_cast<unsigned>(slot.listener.length));
                }
                HttpCloseHandle(slot.handle);
                slot.handle = nullptr;
                slot.thread = nullptr;
                ++ended;
                moved = true;
                if (ended >= nextReport) {
                    std::printf("M %ld %lu\n", ended, PrivateKiB());
                    std::fflush(stdout);
                    nextReport += total / 4 > 0 ? total / 4 : 1;
                }
            }
            if (slot.thread == nullptr && started < total) {
                slot.listener = Listener();
                slot.handle = HttpOpenHandle();
                slot.thread = slot.handle != nullptr ? HttpRequest(slot.handle, url, &slot.listener)
                                                     : nullptr;
                ++started;
                moved = true;
                if (slot.thread == nullptr) {
                    std::printf("F - not started\n");
                    HttpCloseHandle(slot.handle);
                    slot.handle = nullptr;
                    ++ended;
                }
            }
        }
        if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("soak: %ld of %ld delivered, %ld at once, in %.1f s\n", delivered, total, atOnce,
                seconds);
    return delivered == total ? 0 : 1;
}

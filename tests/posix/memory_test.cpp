// Running out of memory never ends the host: in a child process whose address space is capped
// and then used up, every call goes on answering (null where it cannot do more), and once memory
// is back a download works again. POSIX only; the Windows suite has its own under wine.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bgfetch.h"
#include "loopback_server.h"
#include "recording_listener.h"

namespace bgfetch {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their shadow memory cannot live under a capped address space
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Everything malloc still gives, in blocks chained through their first word, largest first.
void* TakeAllMemory()
{
    void* chain = nullptr;
    for (std::size_t size = std::size_t{64} << 20; size >= sizeof(void*); size /= 2) {
        while (void* block = std::malloc(size)) {
            *static_cast<void**>(block) = chain;
            chain = block;
        }
    }
    return chain;
}

void GiveMemoryBack(void* chain)
{
    while (chain != nullptr) {
        void* next = *static_cast<void**>(chain);
        std::free(chain);
        chain = next;
    }
}

// The child's work; its exit status says how it went.
int Child()
{
    // What the process has mapped now, and 256 MiB more: room for the test, far below free.
    unsigned long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    if (pages == 0) return 9;
    rlimit cap{};
    cap.rlim_cur = cap.rlim_max =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
        (rlim_t{256} << 20);
    if (setrlimit(RLIMIT_AS, &cap) != 0) return 10;
    test::RecordingListener scratch;
    void* taken = TakeAllMemory();
    int nulls = 0;
    for (int i = 0; i < 200; ++i) {
        HttpHandle* handle = HttpOpenHandle();
        void* thread =
            handle != nullptr ? HttpRequest(handle, "http://127.0.0.1:1/", &scratch) : nullptr;
        if (thread == nullptr) {
            ++nulls;
            // Why, when the handle could be had: memory, or no thread, which never ended.
            const std::int32_t failure = HttpGetOutcome(handle, nullptr);
            if (handle != nullptr && failure != BGFETCH_FAILURE_OUT_OF_MEMORY &&
                failure != BGFETCH_FAILURE_NOT_ENDED) {
                return 14;
            }
        }
        if (thread != nullptr) HttpWaitThread(thread, BGFETCH_WAIT_FOREVER);
        HttpCloseHandle(handle);
    }
    GiveMemoryBack(taken);
    if (nulls == 0) return 11;  // memory never ran out: nothing was tested
    test::LoopbackServer server(
        test::LoopbackServer::Responses({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
    test::RecordingListener listener;
    HttpHandle* handle = HttpOpenHandle();
    void* thread = HttpRequest(handle, server.Url("/").c_str(), &listener);
    if (thread == nullptr) return 12;
    HttpWaitThread(thread, BGFETCH_WAIT_FOREVER);
    HttpCloseHandle(handle);
    return listener.Body() == "ok" ? 0 : 13;
}

TEST(Memory, RunningOutNeverEndsTheHost)
{
    if (kSanitized) GTEST_SKIP() << "sanitizers need more address space than the cap leaves";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(Child());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace bgfetch

// The worker stacks that the library keeps for later requests: a second download runs on the
// stack of the first, and once the library is unloaded none of them is mapped any more. Loads
// the shared library itself, as a host that unloads it would. POSIX only.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bgfetch.h"
#include "loopback_server.h"

namespace bgfetch {
namespace {

// A mapping of this process, as /proc/self/maps gives its range.
struct Range {
    unsigned long low = 0, high = 0;
    bool operator==(const Range& other) const { return low == other.low && high == other.high; }
};

// Whether `address` lies in a mapping of this process, and that mapping's range.
bool Mapped(std::uintptr_t address, Range* range)
{
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return false;
    bool found = false;
    char line[512];
    while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long low = 0, high = 0;
        if (std::sscanf(line, "%lx-%lx", &low, &high) == 2 && low <= address && address < high) {
            found = true;
            *range = {low, high};
        }
    }
    std::fclose(maps);
    return found;
}

// Notes where on its worker's stack OnComplete ran.
class StackNoting final : public HttpListener {
public:
    void OnComplete(const char*, uint32_t) override
    {
        volatile char here = 0;
        stack = reinterpret_cast<std::uintptr_t>(&here);
    }
    void OnProgress(int32_t, uint32_t) override {}
    void OnCancel() override {}
    std::uintptr_t stack = 0;
};

struct Library {
    explicit Library(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    template <class F>
    F Get(const char* name) const
    {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
    void* handle;
};

TEST(Unload, WorkerStacksAreUsedAgainAndUnmappedWithTheLibrary)
{
    test::LoopbackServer server(
        test::LoopbackServer::Responses({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                                         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
    Library library(BGFETCH_SHARED_LIBRARY);
    ASSERT_NE(library.handle, nullptr) << dlerror();
    const auto open = library.Get<HttpOpenHandleFn>("HttpOpenHandle");
    const auto request = library.Get<HttpRequestFn>("HttpRequest");
    const auto close = library.Get<HttpCloseHandleFn>("HttpCloseHandle");
    const auto wait = library.Get<int (*)(void*, uint32_t)>("HttpWaitThread");
    ASSERT_TRUE(open && request && close && wait);

    std::uintptr_t stacks[2] = {};
    for (std::uintptr_t& stack : stacks) {
        StackNoting listener;
        HttpHandle* handle = open();
        void* thread = request(handle, server.Url("/").c_str(), &listener);
        ASSERT_NE(thread, nullptr);
        wait(thread, BGFETCH_WAIT_FOREVER);
        close(handle);
        stack = listener.stack;
        ASSERT_NE(stack, 0u);
    }
    Range first, second;
    ASSERT_TRUE(Mapped(stacks[0], &first)) << "the first worker's stack was not kept";
    ASSERT_TRUE(Mapped(stacks[1], &second));
    EXPECT_EQ(first, second) << "the second worker did not run on the first one's stack";

    ASSERT_EQ(dlclose(library.handle), 0);
    // The address may be mapped again by then, by the run-time's own use of memory, but not as
    // the same mapping.
    Range after;
    EXPECT_FALSE(Mapped(stacks[0], &after) && after == first)
        << "a worker stack outlived the library";
}

}  // namespace
}  // namespace bgfetch

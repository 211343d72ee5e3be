// A host written in C++, built against bgfetch.h and the shared library only. It downloads the
// URL given and prints one line per listener call: "P announced received", "C length hash", "X".
#include <cstdio>
#include <type_traits>

#include "bgfetch.h"

// The header's types for run-time loading are those of the functions it declares.
static_assert(std::is_same_v<HttpOpenHandleFn, decltype(&HttpOpenHandle)>);
static_assert(std::is_same_v<HttpRequestFn, decltype(&HttpRequest)>);
static_assert(std::is_same_v<HttpCloseHandleFn, decltype(&HttpCloseHandle)>);

namespace {

// A base with virtual functions of its own, ahead of HttpListener.
class Named {
public:
    virtual ~Named() = default;
    virtual const char* Name() const { return "trace"; }
};

// The library calls the three operations by their place in HttpListener's table: a class derived
// from it may declare other virtual functions and a virtual destructor ahead of its overrides,
// and have another base first.
class TraceListener final : public Named, public HttpListener {
public:
    ~TraceListener() override = default;
    const char* Name() const override { return "cpp_host"; }
    virtual int Calls() const { return calls; }
    void OnComplete(const char* data, uint32_t length) override
    {
        ++calls;
        // FNV-1a over the body, so the driver can check every byte without it being printed.
        uint32_t hash = 2166136261u;
        for (uint32_t i = 0; i < length; ++i) {
            hash = (hash ^ static_cast<unsigned char>(data[i])) * 16777619u;
        }
        std::printf("C %u %08x %s\n", unsigned(length), unsigned(hash),
                    data[length] == '\0' ? "terminated" : "unterminated");
    }
    void OnProgress(int32_t announced, uint32_t received) override
    {
        ++calls;
        std::printf("P %d %u\n", int(announced), unsigned(received));
    }
    void OnCancel() override
    {
        ++calls;
        std::printf("X\n");
    }
    int calls = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: cpp_host URL\n");
        return 2;
    }
    TraceListener listener;
    HttpHandle* handle = HttpOpenHandle();
    void* thread = handle != nullptr ? HttpRequest(handle, argv[1], &listener) : nullptr;
    if (thread == nullptr || HttpWaitThread(thread, BGFETCH_WAIT_FOREVER) != 1) {
        return 1;
    }
    HttpCloseHandle(handle);
    std::printf("end %d\n", listener.Calls());
    return 0;
}

// A host for the TLS tests, built against the public header and the shared library only, for
// Linux and for Windows alike. Downloads one URL and writes down what it was told: the body of
// OnComplete to <body-file>, and to <trace-file> one line per listener call ("P <announced>
// <received>", "C <length>", "X"), then the outcome ("O <class> <text>").
// With --close-ms N it closes the handle N ms after the request started, and writes
// "S <ms>": the milliseconds HttpCloseHandle took, from its start to its return.
// With --parallel N it makes N transfers of the URL at once, each on a handle of its own, and
// writes for each only "C <length>" (when one came) and its outcome; the body file gets the
// first body, and "E" lines say where another differs from it. With --repeat N it makes the N
// transfers one after another instead, each on a handle of its own, and writes the same.
// Exit code 0 when OnComplete came (to every transfer), 3 when it did not, 2 on bad usage.
// On Windows, with BGFETCH_TEST_STACK_DEPTH naming a file, it appends to it the deepest stack use
// of any thread that ended ("<bytes> <url>"), read as each thread ends, after everything it ran:
// the measure of the stack that the library reserves for each worker.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bgfetch.h"

#if defined(_WIN32)
#include "../windows/stack_depth.h"
#endif

namespace {

#if defined(_WIN32)
volatile LONG deepestStack = 0;

// Called on every thread as it ends, after its entry function has returned (a thread-local
// storage callback of the executable), so that it covers failed transfers too.
void NTAPI NoteStackDepth(PVOID, DWORD reason, PVOID)
{
    if (reason != DLL_THREAD_DETACH) return;
    const LONG depth = static_cast<LONG>(StackDepthSoFar());
    for (LONG seen = deepestStack; depth > seen;) {
        const LONG before = InterlockedCompareExchange(&deepestStack, depth, seen);
        if (before == seen) break;
        seen = before;
    }
}

void ReportStackDepth(const char* url)
{
    const char* path = std::getenv("BGFETCH_TEST_STACK_DEPTH");
    std::FILE* file = path != nullptr && *path != '\0' ? std::fopen(path, "a") : nullptr;
    if (file == nullptr) return;
    std::fprintf(file, "%ld %s\n", static_cast<long>(deepestStack), url);
    std::fclose(file);
}
#else
void ReportStackDepth(const char*) {}
#endif

class TracingListener final : public HttpListener {
public:
    TracingListener(std::FILE* body, std::FILE* trace) : body_(body), trace_(trace) {}

    void OnComplete(const char* data, uint32_t length) override
    {
        std::fprintf(trace_, "C %u\n", length);
        if (data[length] != '\0') std::fprintf(trace_, "E no 0 byte after the body\n");
        if (length != 0 && std::fwrite(data, 1, length, body_) != length) {
            std::fprintf(trace_, "E body not written\n");
        }
        completed_ = true;
    }
    void OnProgress(int32_t announced, uint32_t received) override
    {
        std::fprintf(trace_, "P %d %u\n", announced, received);
    }
    void OnCancel() override { std::fprintf(trace_, "X\n"); }

    bool completed() const { return completed_; }

private:
    std::FILE* body_;
    std::FILE* trace_;
    bool completed_ = false;  // read by the host after the worker has ended
};

// One of several transfers at once: keeps its body, writes nothing while it runs.
class KeepingListener final : public HttpListener {
public:
    void OnComplete(const char* data, uint32_t length) override
    {
        body.assign(data, length);
        completed = true;
    }
    void OnProgress(int32_t, uint32_t) override {}
    void OnCancel() override {}

    std::string body;  // read by the host after the worker has ended
    bool completed = false;
};

// `count` transfers, all at once or (`inTurn`) each after the one before has ended.
int RunSeveral(const char* url, int count, bool inTurn, std::FILE* bodyFile, std::FILE* trace)
{
    std::vector<KeepingListener> listeners(static_cast<std::size_t>(count));
    std::vector<HttpHandle*> handles;
    std::vector<void*> threads;
    for (KeepingListener& listener : listeners) {
        handles.push_back(HttpOpenHandle());
        threads.push_back(HttpRequest(handles.back(), url, &listener));
        if (threads.back() == nullptr) {
            std::fprintf(stderr, "tls_host: no worker thread\n");
            return 2;
        }
        if (inTurn) HttpWaitThread(threads.back(), BGFETCH_WAIT_FOREVER);
    }
    bool all = true;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        HttpWaitThread(threads[i], BGFETCH_WAIT_FOREVER);
        HttpOutcome outcome = {};
        HttpGetOutcome(handles[i], &outcome);
        const KeepingListener& listener = listeners[i];
        if (listener.completed) {
            std::fprintf(trace, "C %u\n", static_cast<unsigned>(listener.body.size()));
        }
        if (listener.body != listeners[0].body) {
            std::fprintf(trace, "E transfer %u delivered other bytes\n", static_cast<unsigned>(i));
        }
        std::fprintf(trace, "O %d %s\n", static_cast<int>(outcome.failure),
                     outcome.text != nullptr ? outcome.text : "");
        all = all && listener.completed;
        HttpCloseHandle(handles[i]);
    }
    std::fwrite(listeners[0].body.data(), 1, listeners[0].body.size(), bodyFile);
    return all ? 0 : 3;
}

}  // namespace

#if defined(_WIN32)
// Between the C run-time's .CRT$XLA and .CRT$XLZ, the executable's list of such callbacks.
extern "C" __attribute__((section(".CRT$XLB"), used))
const PIMAGE_TLS_CALLBACK bgfetchNoteStackDepth = NoteStackDepth;
#endif

int main(int argc, char** argv)
{
    long closeMs = -1;
    long parallel = 0;
    bool inTurn = false;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--close-ms") == 0) {
        closeMs = std::atol(argv[2]);
        first = 3;
    } else if (argc > 2 && (std::strcmp(argv[1], "--parallel") == 0 ||
                            std::strcmp(argv[1], "--repeat") == 0)) {
        parallel = std::atol(argv[2]);
        inTurn = argv[1][2] == 'r';
        first = 3;
    }
    if (argc - first != 3 || parallel < 0 || parallel > 64) {
        std::fprintf(stderr,
                     "usage: tls_host [--close-ms N | --parallel N | --repeat N] <url> <body-file> "
                     "<trace-file>\n");
        return 2;
    }
    std::FILE* body = std::fopen(argv[first + 1], "wb");
    std::FILE* trace = std::fopen(argv[first + 2], "w");
    if (body == nullptr || trace == nullptr) {
        std::perror("tls_host");
        return 2;
    }
    if (parallel > 0) {
        const int result =
            RunSeveral(argv[first], static_cast<int>(parallel), inTurn, body, trace);
        ReportStackDepth(argv[first]);
        std::fclose(body);
        std::fclose(trace);
        return result;
    }
    TracingListener listener(body, trace);
    HttpHandle* handle = HttpOpenHandle();
    void* thread = HttpRequest(handle, argv[first], &listener);
    if (thread == nullptr) {
        std::fprintf(stderr, "tls_host: no worker thread\n");
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    if (closeMs >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(closeMs));
        const Clock::time_point start = Clock::now();
        HttpCloseHandle(handle);  // every call is over once this returns
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        std::fprintf(trace, "S %ld\n", static_cast<long>(took));
    } else {
        HttpWaitThread(thread, BGFETCH_WAIT_FOREVER);
        HttpOutcome outcome = {};
        HttpGetOutcome(handle, &outcome);
        std::fprintf(trace, "O %d %s\n", static_cast<int>(outcome.failure),
                     outcome.text != nullptr ? outcome.text : "");
        HttpCloseHandle(handle);
    }
    const bool completed = listener.completed();
    ReportStackDepth(argv[first]);
    std::fclose(body);
    std::fclose(trace);
    return completed ? 0 : 3;
}

// Unloading the shared library: the worker stacks that the library keeps for later requests (a
// second download runs on the stack of the first, and once the library is unloaded none of them
// is mapped any more); an unload right after a listener closed its own handle, whose worker is
// still ending; and an exit with a transfer running. Loads the shared library itself, as a host
// that unloads it would. POSIX only.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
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

// Answers every connection, one after another on one thread, with `response`, and closes it: a
// server for thousands of short downloads that keeps no thread per connection.
class SerialServer {
public:
    explicit SerialServer(std::string response) : response_(std::move(response))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        url_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
        thread_ = std::thread([this] { Serve(); });
    }
    SerialServer(const SerialServer&) = delete;
    SerialServer& operator=(const SerialServer&) = delete;
    ~SerialServer()
    {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    // Empty when the server could not listen.
    const std::string& url() const { return url_; }

private:
    void Serve()
    {
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 20) != 1) continue;
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) continue;
            std::string request;
            char block[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd readable{connection, POLLIN, 0};
                const ssize_t got = ::poll(&readable, 1, 5000) == 1
                                        ? ::recv(connection, block, sizeof block, 0)
                                        : -1;
                if (got <= 0) break;
                request.append(block, static_cast<std::size_t>(got));
            }
            ::send(connection, response_.data(), response_.size(), MSG_NOSIGNAL);
            ::close(connection);
        }
    }

    std::string response_;
    std::string url_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Closes its own handle from OnComplete, and tells the host when OnCancel, the last call, has
// returned but for its final instructions. The host spins on that word, so that it unloads the
// library as soon after as it may.
class ClosingFromOnComplete final : public HttpListener {
public:
    explicit ClosingFromOnComplete(HttpCloseHandleFn close) : close_(close) {}
    void OnComplete(const char*, uint32_t) override
    {
        volatile char here = 0;
        stack = reinterpret_cast<std::uintptr_t>(&here);
        close_(handle);
    }
    void OnProgress(int32_t, uint32_t) override {}
    void OnCancel() override { cancelled_.store(true); }
    bool WaitForCancel() const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!cancelled_.load()) {
            if (std::chrono::steady_clock::now() > until) return false;
        }
        return true;
    }

    HttpHandle* handle = nullptr;
    std::uintptr_t stack = 0;

private:
    HttpCloseHandleFn close_;
    std::atomic<bool> cancelled_{false};
};

// The host has no thread handle to wait on for a worker that closed its own thread handle, and
// OnCancel is its last sign: the unload that follows at once must wait for that worker to leave
// the library's code, and then unmap its stack like any other.
TEST(Unload, RightAfterAListenerClosedItsOwnHandle)
{
    SerialServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_FALSE(server.url().empty());
    const auto started = std::chrono::steady_clock::now();
    int rounds = 0;
    // Thousands of rounds, or as many as a few seconds hold (a slow sanitizer tree).
    for (; rounds < 3000 && std::chrono::steady_clock::now() - started < std::chrono::seconds(5);
         ++rounds) {
        Library library(BGFETCH_SHARED_LIBRARY);
        ASSERT_NE(library.handle, nullptr) << dlerror();
        const auto open = library.Get<HttpOpenHandleFn>("HttpOpenHandle");
        const auto request = library.Get<HttpRequestFn>("HttpRequest");
        const auto close = library.Get<HttpCloseHandleFn>("HttpCloseHandle");
        ASSERT_TRUE(open && request && close);
        ClosingFromOnComplete listener(close);
        listener.handle = open();
        ASSERT_NE(listener.handle, nullptr);
        ASSERT_NE(request(listener.handle, server.url().c_str(), &listener), nullptr);
        ASSERT_TRUE(listener.WaitForCancel()) << "round " << rounds;
        Range before, after;
        ASSERT_TRUE(Mapped(listener.stack, &before));
        ASSERT_EQ(dlclose(library.handle), 0);
        ASSERT_FALSE(Mapped(listener.stack, &after) && after == before)
            << "round " << rounds << ": the stack of a worker that freed its handle outlived the "
            << "library";
    }
    EXPECT_GE(rounds, 100);
}

// The wait of an unload is only for workers whose handles were closed: a host that exits with a
// transfer still running (here one whose listener never returns) is not held up by it.
TEST(Unload, ExitWithATransferRunningDoesNotWaitForIt)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Forked while this process has no other thread: the child makes its own server and worker.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The listener's first call tells the child's main thread, which tells the parent and
        // exits while the worker stays inside OnProgress.
        struct Stuck final : HttpListener {
            void OnComplete(const char*, uint32_t) override {}
            void OnProgress(int32_t, uint32_t) override
            {
                const char byte = 1;
                if (::write(fd, &byte, 1) != 1) std::_Exit(3);
                for (;;) ::pause();
            }
            void OnCancel() override {}
            int fd = -1;
        } listener;
        int inside[2];
        if (::pipe(inside) != 0) std::_Exit(3);
        listener.fd = inside[1];
        SerialServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
        Library library(BGFETCH_SHARED_LIBRARY);
        const auto open = library.Get<HttpOpenHandleFn>("HttpOpenHandle");
        const auto request = library.Get<HttpRequestFn>("HttpRequest");
        if (server.url().empty() || library.handle == nullptr || !open || !request) std::_Exit(3);
        if (request(open(), server.url().c_str(), &listener) == nullptr) std::_Exit(3);
        char byte = 0;
        if (::read(inside[0], &byte, 1) != 1 || ::write(ready[1], &byte, 1) != 1) std::_Exit(3);
        std::exit(0);  // runs the library's destructors, with the worker inside OnProgress
    }
    ::close(ready[1]);
    char byte = 0;
    pollfd readable{ready[0], POLLIN, 0};
    const bool reached = ::poll(&readable, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    int status = 0;
    pid_t ended = 0;
    const auto started = std::chrono::steady_clock::now();
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(reached) << "the child's transfer never reached its listener";
    ASSERT_NE(ended, 0) << "exit() waited for a transfer that the host never closed";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Kept connections turned on by the environment: a forked child makes a connection of its own
// instead of writing into its parent's, which still serves the parent afterwards; the unload
// closes the idle ones.
TEST(Unload, KeptConnectionsAreTheLoadingProcesssAndGoWithTheLibrary)
{
    std::atomic<int> ended{0};
    std::mutex mutex;
    std::vector<int> requestsOn;  // requests served on each connection, in the order accepted
    test::LoopbackServer server([&](test::ServerConnection& c) {
        std::size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            index = requestsOn.size();
            requestsOn.push_back(0);
        }
        while (!c.ReadRequest().empty()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++requestsOn[index];
            }
            c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
        ++ended;
    });
    ::setenv("BGFETCH_KEEP_CONNECTIONS", "60", 1);
    Library library(BGFETCH_SHARED_LIBRARY);
    ASSERT_NE(library.handle, nullptr) << dlerror();
    const auto open = library.Get<HttpOpenHandleFn>("HttpOpenHandle");
    const auto request = library.Get<HttpRequestFn>("HttpRequest");
    const auto close = library.Get<HttpCloseHandleFn>("HttpCloseHandle");
    const auto wait = library.Get<int (*)(void*, uint32_t)>("HttpWaitThread");
    ASSERT_TRUE(open && request && close && wait);
    // True when the download delivered "ok".
    auto download = [&] {
        StackNoting listener;
        HttpHandle* handle = open();
        void* thread = request(handle, server.Url("/").c_str(), &listener);
        const bool finished = thread != nullptr && wait(thread, 10000) == 1;
        close(handle);
        return finished && listener.stack != 0;
    };
    ASSERT_TRUE(download());  // read the variable at this first request, then kept the connection
    ::unsetenv("BGFETCH_KEEP_CONNECTIONS");

#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot start threads in the child of a process with threads.
    const int children = 0;
#else
    const int children = 1;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::_Exit(download() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
#endif
    ASSERT_TRUE(download());
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The parent's two requests on its first connection, and the child's own connection.
        EXPECT_EQ(requestsOn, (children == 1 ? std::vector<int>{2, 1} : std::vector<int>{2}));
    }
    // The child's went with it; the parent's waits until the unload closes it.
    EXPECT_EQ(ended.load(), children);
    ASSERT_EQ(dlclose(library.handle), 0);
    const auto started = std::chrono::steady_clock::now();
    while (ended.load() != children + 1 &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ended.load(), children + 1);
}

}  // namespace
}  // namespace bgfetch

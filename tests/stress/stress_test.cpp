// Several host threads, each with handles of its own, start, supersede and close transfers at
// random moments, listener calls included, against a server that answers with random framings,
// stalls and resets. Every transfer's calls must be well formed, none may come after the call
// that stopped the transfer has returned, every body delivered must be the one served, every
// stop must return promptly, and no descriptor or thread may be left behind.
// BGFETCH_STRESS_SECONDS sets how long it runs (default 10), BGFETCH_STRESS_SEED its seed.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bgfetch.h"
#include "stress_server.h"

namespace {

using stress::Random;

using Clock = std::chrono::steady_clock;

std::mutex faultMutex;
std::atomic<int> faults{0};

void Fault(const std::string& what)
{
    if (faults++ < 30) {
        std::lock_guard<std::mutex> lock(faultMutex);
        std::fprintf(stderr, "stress: FAULT: %s\n", what.c_str());
    }
}

// One transfer's listener: checks each call as it comes and keeps the order of the calls.
class Transfer final : public HttpListener {
public:
    // `served`: the URL reaches the server, which answers in `framing` with `trouble`.
    Transfer(std::uint32_t seed, std::size_t size, bool served, char framing, char trouble,
             std::uint32_t sleepSeed)
        : seed_(seed),
          size_(size),
          served_(served),
          framing_(framing),
          trouble_(trouble),
          random_(sleepSeed),
          hostThread_(std::this_thread::get_id())
    {
    }

    void OnComplete(const char* data, uint32_t length) override
    {
        Enter("OnComplete");
        calls_ += 'C';
        // Only a body that ends with the connection can be cut short and still be delivered.
        const bool broken = trouble_ == stress::kStallReset || trouble_ == stress::kBreakReset ||
                            trouble_ == stress::kBreakClose;
        const bool prefixWillDo = broken && framing_ == stress::kUntilClose;
        if (!served_ || trouble_ == stress::kNoAnswer || trouble_ == stress::kNotFound ||
            (broken && !prefixWillDo)) {
            Fault(std::string("OnComplete for a response that cannot deliver: ") + framing_ +
                  trouble_);
        } else if ((prefixWillDo ? length > size_ : length != size_) || data[length] != '\0' ||
                   std::memcmp(data, stress::StressBody(seed_), length) != 0) {
            Fault("wrong body: " + std::to_string(length) + " bytes for " + std::to_string(size_) +
                  " (seed " + std::to_string(seed_) + ", " + framing_ + trouble_ + ")");
        }
        if (random_() % 4 == 0) Sleep(random_() % 6);
        Leave();
    }

    void OnProgress(int32_t announced, uint32_t receivedSoFar) override
    {
        Enter("OnProgress");
        calls_ += 'P';
        if (calls_.size() == 1 && (announced != 0 || receivedSoFar != 0)) {
            Fault("first OnProgress not 0, 0");
        }
        // A response begins at 0, 0 (a redirect starts another); within one the count only
        // grows and the announced length, once known, stays.
        if (announced != 0 || receivedSoFar != 0) {
            if (receivedSoFar < lastReceived_ ||
                (lastAnnounced_ != 0 && announced != lastAnnounced_)) {
                Fault("OnProgress went back: " + std::to_string(announced) + "/" +
                      std::to_string(receivedSoFar) + " after " + std::to_string(lastAnnounced_) +
                      "/" + std::to_string(lastReceived_));
            }
        }
        const std::size_t a = static_cast<std::size_t>(announced);
        const bool expected = a == 0 || (a == size_ && framing_ == stress::kContentLength) ||
                              (a == stress::kRedirectBodySize && trouble_ == stress::kRedirect) ||
                              (a == stress::kNotFoundBodySize && trouble_ == stress::kNotFound);
        if (!served_) Fault("OnProgress for a URL that nothing serves");
        if (announced < 0 || !expected) {
            Fault("announced length " + std::to_string(announced) + " for " +
                  std::to_string(size_));
        }
        lastAnnounced_ = announced;
        lastReceived_ = receivedSoFar;
        if (random_() % 64 == 0) Sleep(random_() % 4);
        Leave();
    }

    void OnCancel() override
    {
        Enter("OnCancel");
        calls_ += 'X';
        if (!stopRequested_.load()) Fault("OnCancel for a transfer nobody stopped");
        Leave();
    }

    // Said by the host just before the call that stops the transfer.
    void StopRequested() { stopRequested_.store(true); }

    // The transfer has ended: its worker has, or the stopping call has returned. Checks the order
    // of the calls; from now on any call is a fault. `unstopped`: nobody asked it to stop, so a
    // response without trouble must have been delivered.
    char Finish(bool unstopped = false)
    {
        ended_.store(true);
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t progress = calls_.find_first_not_of('P');
        std::string tail = progress == std::string::npos ? std::string() : calls_.substr(progress);
        if (tail != "" && tail != "C" && tail != "X" && tail != "CX") {
            Fault("calls out of order: " + calls_);
        }
        const bool clean = trouble_ == stress::kNoTrouble || trouble_ == stress::kStall ||
                           trouble_ == stress::kRedirect;
        if (unstopped && served_ && clean && tail != "C") {
            Fault(std::string("not delivered although nothing stopped it: ") + framing_ + trouble_ +
                  " " + calls_);
        }
        if (tail.find('C') != std::string::npos) return 'C';
        if (tail.find('X') != std::string::npos) return 'X';
        return calls_.empty() ? '-' : 'P';
    }

private:
    void Enter(const char* name)
    {
        mutex_.lock();
        if (ended_.load()) Fault(std::string(name) + " after the transfer had ended");
        if (std::this_thread::get_id() == hostThread_)
            Fault(std::string(name) + " on the host's thread");
        if (inCall_++ != 0) Fault(std::string(name) + " while another call ran");
    }
    void Leave()
    {
        --inCall_;
        mutex_.unlock();
    }
    void Sleep(unsigned ms)
    {
        // The lock stays held: calls of one transfer never overlap, so nothing waits on it but
        // a host that would be wrong to.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    const std::uint32_t seed_;
    const std::size_t size_;
    const bool served_;
    const char framing_;
    const char trouble_;
    Random random_;
    const std::thread::id hostThread_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    int inCall_ = 0;
    std::string calls_;
    std::int32_t lastAnnounced_ = 0;
    std::uint32_t lastReceived_ = 0;
};

struct Totals {
    long started = 0, completed = 0, cancelled = 0, progressOnly = 0, silent = 0, nullThreads = 0;
    long waitsEnded = 0, closes = 0;
    std::vector<double> stopMs;
    void Add(const Totals& o)
    {
        started += o.started;
        completed += o.completed;
        cancelled += o.cancelled;
        progressOnly += o.progressOnly;
        silent += o.silent;
        nullThreads += o.nullThreads;
        waitsEnded += o.waitsEnded;
        closes += o.closes;
        stopMs.insert(stopMs.end(), o.stopMs.begin(), o.stopMs.end());
    }
    void Count(char outcome)
    {
        switch (outcome) {
            case 'C':
                ++completed;
                break;
            case 'X':
                ++cancelled;
                break;
            case 'P':
                ++progressOnly;
                break;
            default:
                ++silent;
                break;
        }
    }
};

std::uint16_t RefusedPort()
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

struct Slot {
    HttpHandle* handle = nullptr;
    std::unique_ptr<Transfer> transfer;  // the transfer that may still run on the handle
    void* thread = nullptr;              // its worker, valid until the next call on the handle
};

class Host {
public:
    Host(std::uint32_t seed, std::uint16_t port, std::uint16_t refusedPort, Clock::time_point end)
        : random_(seed), port_(port), refusedPort_(refusedPort), end_(end)
    {
    }

    void Run()
    {
        Slot slots[3];
        for (Slot& slot : slots) slot.handle = HttpOpenHandle();
        while (Clock::now() < end_) {
            Slot& slot = slots[random_() % 3];
            const unsigned action = random_() % 100;
            if (action < 45) {
                Start(slot);
            } else if (action < 55) {
                Close(slot);
                slot.handle = HttpOpenHandle();
            } else if (action < 75) {
                if (slot.thread != nullptr && HttpWaitThread(slot.thread, random_() % 30) == 1 &&
                    slot.transfer) {
                    ++totals.waitsEnded;
                    End(slot, true);
                }
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(random_() % 20000));
            }
        }
        // However the random run went (under a slow sanitizer nearly every transfer is stopped
        // by the next one), each slot ends with a clean transfer that nobody stops: it must be
        // delivered.
        for (Slot& slot : slots) {
            Start(slot, true);
            if (slot.thread != nullptr && HttpWaitThread(slot.thread, BGFETCH_WAIT_FOREVER) == 1) {
                ++totals.waitsEnded;
                End(slot, true);
            }
        }
        for (Slot& slot : slots) Close(slot);
        for (auto& transfer : ended_) transfer->Finish();  // late calls would show here too
    }

    Totals totals;

private:
    // A random URL, or with `clean` a small body with Content-Length and no trouble.
    std::string NextUrl(bool clean, std::uint32_t* seed, std::size_t* size, bool* served,
                        char* framing, char* trouble)
    {
        *seed = random_();
        if (clean) {
            *size = 1000;
            *served = true;
            *framing = stress::kContentLength;
            *trouble = stress::kNoTrouble;
            return "http://127.0.0.1:" + std::to_string(port_) + "/b/" + std::to_string(*seed) +
                   "/1000/" + *framing + *trouble;
        }
        const unsigned kind = random_() % 100;
        if (kind < 30) {
            *size = random_() % 100;
        } else if (kind < 70) {
            *size = random_() % 65536;
        } else if (kind < 96) {
            *size = random_() % (512 * 1024);
        } else {
            *size = random_() % stress::kMaxBodySize;
        }
        *served = true;
        static const char kFramings[] = {stress::kContentLength, stress::kChunked,
                                         stress::kUntilClose};
        *framing = kFramings[random_() % 3];
        // Half of them clean, the other half in some kind of trouble.
        static const char kTroubles[] = {
            stress::kStall,    stress::kStallReset, stress::kBreakReset, stress::kBreakClose,
            stress::kNoAnswer, stress::kNotFound,   stress::kRedirect,   stress::kRedirect};
        *trouble = random_() % 2 == 0 ? stress::kNoTrouble : kTroubles[random_() % 8];
        const std::string path =
            "/b/" + std::to_string(*seed) + "/" + std::to_string(*size) + "/" + *framing + *trouble;
        const unsigned form = random_() % 100;
        if (form < 3) {
            *served = false;
            return "http://127.0.0.1:" + std::to_string(refusedPort_) + path;
        }
        if (form < 5) {
            *served = false;
            return random_() % 2 == 0 ? "" : "http://";
        }
        if (form < 15) return "127.0.0.1:" + std::to_string(port_) + path;        // no scheme
        if (form < 20) return "ftp://127.0.0.1:" + std::to_string(port_) + path;  // replaced
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    void Start(Slot& slot, bool clean = false)
    {
        std::uint32_t seed = 0;
        std::size_t size = 0;
        bool served = false;
        char framing = 0;
        char trouble = 0;
        const std::string url = NextUrl(clean, &seed, &size, &served, &framing, &trouble);
        auto next = std::make_unique<Transfer>(seed, size, served, framing, trouble, random_());
        if (slot.transfer) slot.transfer->StopRequested();
        const Clock::time_point before = Clock::now();
        slot.thread = HttpRequest(slot.handle, url.c_str(), next.get());
        Stopped(slot, before);
        ++totals.started;
        if (slot.thread == nullptr) {
            ++totals.nullThreads;
            totals.Count(next->Finish());
            return;
        }
        slot.transfer = std::move(next);
    }

    void Close(Slot& slot)
    {
        if (slot.transfer) slot.transfer->StopRequested();
        const Clock::time_point before = Clock::now();
        HttpCloseHandle(slot.handle);
        ++totals.closes;
        Stopped(slot, before);
        slot.handle = nullptr;
        slot.thread = nullptr;
    }

    // The call that stopped the slot's transfer has returned: the transfer is over.
    void Stopped(Slot& slot, Clock::time_point before)
    {
        if (!slot.transfer) return;
        totals.stopMs.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - before).count());
        End(slot);
    }

    void End(Slot& slot, bool unstopped = false)
    {
        totals.Count(slot.transfer->Finish(unstopped));
        ended_.push_back(std::move(slot.transfer));
    }

    Random random_;
    const std::uint16_t port_;
    const std::uint16_t refusedPort_;
    const Clock::time_point end_;
    std::vector<std::unique_ptr<Transfer>> ended_;  // kept, so a late call is seen, not a crash
};

int CountEntries(const char* directory)
{
    DIR* dir = ::opendir(directory);
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

void ListDescriptors()
{
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[256] = "";
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0) target[n] = '\0';
        std::fprintf(stderr, "  fd %s -> %s\n", entry->d_name, target);
    }
    ::closedir(dir);
}

// Whatever is still closing (a server connection, a thread on its way out) gets a moment.
bool SettlesTo(int fds, int threads)
{
    const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until) {
        if (CountEntries("/proc/self/fd") <= fds && CountEntries("/proc/self/task") <= threads)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A full transfer before the counts are taken, so what the system keeps once started (the
// resolver's state, a sanitizer's threads) is in both counts.
void WarmUp(std::uint16_t port)
{
    struct Quiet final : HttpListener {
        void OnComplete(const char*, uint32_t) override {}
        void OnProgress(int32_t, uint32_t) override {}
        void OnCancel() override {}
    } quiet;
    for (int i = 0; i < 3; ++i) {
        HttpHandle* handle = HttpOpenHandle();
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/b/1/10/Ln";
        HttpWaitThread(HttpRequest(handle, url.c_str(), &quiet), BGFETCH_WAIT_FOREVER);
        HttpCloseHandle(handle);
    }
    std::thread([] {}).join();
}

}  // namespace

int main()
{
    const char* secondsText = std::getenv("BGFETCH_STRESS_SECONDS");
    const double seconds = secondsText != nullptr ? std::atof(secondsText) : 10.0;
    const char* seedText = std::getenv("BGFETCH_STRESS_SEED");
    const std::uint32_t seed = seedText != nullptr
                                   ? static_cast<std::uint32_t>(std::strtoul(seedText, nullptr, 10))
                                   : static_cast<std::uint32_t>(std::random_device{}());
    constexpr int kHosts = 4;
    constexpr int kMaxStallMs = 3000;  // well below the client's 10 s, well above a prompt stop
    std::printf("stress: %d host threads for %.1f s, seed %u (BGFETCH_STRESS_SEED)\n", kHosts,
                seconds, seed);
    std::fflush(stdout);

    Totals totals;
    int fdsBefore = 0;
    int threadsBefore = 0;
    {
        stress::StressServer server(seed, kMaxStallMs);
        const std::uint16_t refused = RefusedPort();
        WarmUp(server.port());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server closes up
        fdsBefore = CountEntries("/proc/self/fd");
        threadsBefore = CountEntries("/proc/self/task");

        const Clock::time_point end =
            Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        std::vector<std::unique_ptr<Host>> hosts;
        std::vector<std::thread> threads;
        for (int i = 0; i < kHosts; ++i) {
            hosts.push_back(
                std::make_unique<Host>(seed + 7919u * (i + 1), server.port(), refused, end));
        }
        for (auto& host : hosts) threads.emplace_back([&host] { host->Run(); });
        for (std::thread& thread : threads) thread.join();
        for (auto& host : hosts) totals.Add(host->totals);

        if (!SettlesTo(fdsBefore, threadsBefore)) {
            Fault("left behind: " + std::to_string(CountEntries("/proc/self/fd")) +
                  " descriptors (" + std::to_string(fdsBefore) + " before), " +
                  std::to_string(CountEntries("/proc/self/task")) + " threads (" +
                  std::to_string(threadsBefore) + " before)");
            ListDescriptors();
        }
        std::printf("stress: server accepted %ld connections\n", server.connections());
    }

    std::sort(totals.stopMs.begin(), totals.stopMs.end());
    const double median = totals.stopMs.empty() ? 0 : totals.stopMs[totals.stopMs.size() / 2];
    const double worst = totals.stopMs.empty() ? 0 : totals.stopMs.back();
    std::printf(
        "stress: %ld transfers: %ld delivered, %ld cancelled, %ld with progress only, "
        "%ld silent, %ld without a thread; %ld closes, %ld waits that saw the end\n",
        totals.started, totals.completed, totals.cancelled, totals.progressOnly, totals.silent,
        totals.nullThreads, totals.closes, totals.waitsEnded);
    std::printf("stress: %zu stops of a running transfer: median %.2f ms, worst %.2f ms\n",
                totals.stopMs.size(), median, worst);
    // A stop wakes whatever wait the worker is in; waiting out a stall instead would take up to
    // kMaxStallMs. The bound leaves room for a slow sanitizer build on a loaded machine.
    if (worst > 1500) Fault("a stop took " + std::to_string(worst) + " ms");
    if (totals.completed == 0 || totals.cancelled == 0)
        Fault("no delivered or no cancelled transfer");

    const int failed = faults.load();
    std::printf("stress: %d passed, %d failed\n", failed == 0 ? 1 : 0, failed == 0 ? 0 : 1);
    return failed == 0 ? 0 : 1;
}

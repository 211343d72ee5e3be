// A bounded wait for a worker thread lasts its bound whatever the calendar clock says: the
// process's CLOCK_REALTIME is moved a day ahead or back (clock_gettime is interposed for the
// whole program, which is why these tests have one of their own), and a wait of 200 ms for a
// thread that goes on running must still end after about 200 ms, not when the thread ends.
// POSIX only.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/thread.h"

namespace {

std::atomic<long long> realtimeShiftSeconds{0};

}  // namespace

// The C library's clock_gettime, with the calendar clock shifted as the test asks. The
// library, linked into this program, reads its clocks through it.
extern "C" int clock_gettime(clockid_t clock, timespec* time) noexcept
{
    const long result = ::syscall(SYS_clock_gettime, clock, time);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        time->tv_sec += static_cast<time_t>(realtimeShiftSeconds.load());
    }
    return static_cast<int>(result);
}

namespace bgfetch {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A thread that runs until it is let go, or until its own time-out (so that a wait that would
// last until its end cannot hang the test).
struct Sleeper {
    std::mutex mutex;
    std::condition_variable letGo;
    bool go = false;

    static std::uint32_t Run(void* raw)
    {
        auto* self = static_cast<Sleeper*>(raw);
        std::unique_lock<std::mutex> lock(self->mutex);
        self->letGo.wait_for(lock, std::chrono::seconds(5), [self] { return self->go; });
        return 0;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
        letGo.notify_all();
    }
};

TEST(ThreadWait, BoundedWaitIgnoresTheCalendarClock)
{
    constexpr std::uint32_t kBoundMs = 200;
    // Generous for a loaded machine, far below the sleeper's own 5 s.
    constexpr long long kLateByMs = 2500;
    const struct {
        const char* name;
        long long shiftSeconds;
    } cases[] = {
        {"a day ahead", 24 * 3600},
        {"a day back", -24 * 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sleeper sleeper;
        std::atomic<platform::NativeThread> handle{nullptr};
        std::atomic<std::uint32_t> id{0};
        platform::NativeThread thread = platform::StartThread(Sleeper::Run, &sleeper, &handle, &id);
        ASSERT_NE(thread, nullptr);

        realtimeShiftSeconds.store(c.shiftSeconds);
        const auto started = Clock::now();
        const bool ended = platform::WaitThread(thread, kBoundMs);
        const long long tookMs =
            std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
        realtimeShiftSeconds.store(0);

        EXPECT_FALSE(ended) << "the wait lasted until the thread's end";
        EXPECT_GE(tookMs, kBoundMs) << "the wait ended before its bound";
        EXPECT_LT(tookMs, kBoundMs + kLateByMs) << "the wait outlasted its bound";

        sleeper.Release();
        EXPECT_TRUE(platform::WaitThread(thread, platform::kWaitForever));
        platform::CloseThread(thread);
    }
}

}  // namespace
}  // namespace bgfetch

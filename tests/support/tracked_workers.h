// Workers started through the library's own StartThread and counted once their entry has
// returned (from then on a worker touches nothing of the library's, so a test may end), and a
// recording listener that can also act inside OnCancel.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/thread.h"
#include "recording_listener.h"

namespace bgfetch::test {

inline std::atomic<int> returnedWorkers{0};

struct TrackedStart {
    platform::ThreadEntry entry;
    void* parameter;
};

inline std::uint32_t RunTracked(void* raw)
{
    std::unique_ptr<TrackedStart> start(static_cast<TrackedStart*>(raw));
    start->entry(start->parameter);
    ++returnedWorkers;
    return 0;
}

// A ThreadStarter for RequestOnHandle.
inline platform::NativeThread StartTracked(platform::ThreadEntry entry, void* parameter,
                                           std::atomic<platform::NativeThread>* thread,
                                           std::atomic<std::uint32_t>* id)
{
    return platform::StartThread(RunTracked, new TrackedStart{entry, parameter}, thread, id);
}

class CallingListener : public RecordingListener {
public:
    void OnCancel() override
    {
        RecordingListener::OnCancel();
        if (duringCancel) duringCancel();
    }
    std::function<void()> duringCancel;
};

}  // namespace bgfetch::test

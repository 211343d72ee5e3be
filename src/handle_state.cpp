#include "handle_state.h"

namespace bgfetch {

platform::NativeThread HandleState::StartWorker(ThreadStarter start, platform::ThreadEntry entry,
                                                void* parameter)
{
    flags_.store(kBusy);
    return start(entry, parameter, &thread_, &threadId_);
}

platform::NativeThread HandleState::TakeThread()
{
    // Before the wait, so that a worker whose listener closes the handle meanwhile leaves its
    // thread handle, and the rest of the close, to the host's call.
    return thread_.exchange(nullptr);
}

bool HandleState::AskStop()
{
    // One decision against the worker's end (EndUnlessStopped): either this sets the stop while
    // busy, and the worker sees it, or the worker has cleared busy, and nothing is asked.
    std::uint8_t flags = flags_.load();
    while ((flags & kBusy) != 0 && (flags & kStop) == 0) {
        if (flags_.compare_exchange_weak(flags, flags | kStop)) {
            return true;
        }
    }
    return (flags & kBusy) != 0;  // asked already; or ended by itself, and not asked
}

void HandleState::WorkerGone()
{
    threadId_.store(0);
}

bool HandleState::CloseByHost()
{
    Close open = Close::kOpen;
    return closed_.compare_exchange_strong(open, Close::kClosedByHost);
}

bool HandleState::StopAsked() const
{
    return (flags_.load() & kStop) != 0;
}

bool HandleState::CloseByListener()
{
    Close open = Close::kOpen;
    if (!closed_.compare_exchange_strong(open, Close::kClosedByListener)) {
        return false;
    }
    // The worker is inside a listener operation, so still busy: it sees the stop when it returns.
    AskStop();
    return true;
}

bool HandleState::EndUnlessStopped()
{
    std::uint8_t busy = kBusy;
    return flags_.compare_exchange_strong(busy, 0);
}

bool HandleState::EndWorker()
{
    if (closed_.load() == Close::kClosedByListener) {
        platform::NativeThread own = thread_.exchange(nullptr);
        if (own != nullptr) {
            // No host thread waits for this worker, and none will: nothing else ends the close.
            platform::CloseOwnThread(own);
            threadId_.store(0);
            return true;
        }
    }
    EndTransfer();
    return false;
}

void HandleState::EndTransfer()
{
    // The last touch of the record: after it the host side may replace or free it.
    flags_.store(0);
}

void HandleState::AddReference()
{
    references_.fetch_add(1);
}

bool HandleState::DropReferences(std::uint32_t count)
{
    return references_.fetch_sub(count) == count;
}

bool HandleState::CalledByOwnWorker() const
{
    return threadId_.load() == platform::CurrentThreadId();
}

bool HandleState::Busy() const
{
    return (flags_.load() & kBusy) != 0;
}

HandleState::Close HandleState::Closed() const
{
    return closed_.load();
}

HandleState::Worker HandleState::WorkerNow() const
{
    const std::uint8_t flags = flags_.load();
    if ((flags & kStop) != 0) return Worker::kStopAsked;
    const bool held = thread_.load() != nullptr;
    if ((flags & kBusy) == 0) return held ? Worker::kEnded : Worker::kNone;
    return held ? Worker::kRunning : Worker::kNotStarted;
}

std::uint32_t HandleState::References() const
{
    return references_.load();
}

}  // namespace bgfetch

#include "handle_state.h"

namespace bgfetch {

platform::NativeThread HandleState::StartWorker(ThreadStarter start, platform::ThreadEntry entry,
                                                void* parameter)
{
    busy_.store(1);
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
    if (busy_.load() == 0) {
        return false;  // ended by itself: not asked
    }
    stop_.store(1);
    return true;
}

void HandleState::WorkerGone()
{
    threadId_.store(0);
    // A stop asked just as the worker cleared its flags is cleared here.
    stop_.store(0);
}

bool HandleState::CloseByHost()
{
    Close open = Close::kOpen;
    return closed_.compare_exchange_strong(open, Close::kClosedByHost);
}

bool HandleState::StopAsked() const
{
    return stop_.load() != 0;
}

void HandleState::CloseByOwnListener()
{
    Close open = Close::kOpen;
    if (closed_.compare_exchange_strong(open, Close::kClosedByOwnListener)) {
        platform::ExpectOwnClose();
        stop_.store(1);
    }
}

bool HandleState::EndWorker()
{
    if (closed_.load() == Close::kClosedByOwnListener) {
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
    // The last two touches of the record: after them the host side may replace or free it.
    busy_.store(0);
    stop_.store(0);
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
    return busy_.load() != 0;
}

HandleState::Close HandleState::Closed() const
{
    return closed_.load();
}

HandleState::Worker HandleState::WorkerNow() const
{
    if (stop_.load() != 0) return Worker::kStopAsked;
    const bool held = thread_.load() != nullptr;
    if (busy_.load() == 0) return held ? Worker::kEnded : Worker::kNone;
    return held ? Worker::kRunning : Worker::kNotStarted;
}

std::uint32_t HandleState::References() const
{
    return references_.load();
}

}  // namespace bgfetch

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bgfetch.h"
#include "platform/thread.h"

namespace bgfetch::platform {
namespace {

// The handle a host receives: the thread and a record of its end that can be waited on with a
// time-out (pthread_join has none) by any number of waiters, the library included.
struct ThreadRecord {
    pthread_t thread{};
    ThreadEntry entry = nullptr;
    void* parameter = nullptr;
    std::mutex mutex;
    std::condition_variable endedSignal;
    bool ended = false;
};

void* RunThread(void* raw)
{
    auto* record = static_cast<ThreadRecord*>(raw);
    record->entry(record->parameter);
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->ended = true;
    }
    record->endedSignal.notify_all();
    return nullptr;
}

}  // namespace

NativeThread StartThread(ThreadEntry entry, void* parameter, std::uint32_t* id)
{
    auto* record = new (std::nothrow) ThreadRecord;
    if (record == nullptr) {
        return nullptr;
    }
    record->entry = entry;
    record->parameter = parameter;
    if (pthread_create(&record->thread, nullptr, RunThread, record) != 0) {
        delete record;
        return nullptr;
    }
    // pthread_t is opaque; its low 32 bits serve as the identifier the interface reports.
    *id = static_cast<std::uint32_t>(record->thread);
    return record;
}

bool WaitThread(NativeThread thread, std::uint32_t timeoutMs)
{
    auto* record = static_cast<ThreadRecord*>(thread);
    std::unique_lock<std::mutex> lock(record->mutex);
    auto ended = [record] { return record->ended; };
    if (timeoutMs == kWaitForever) {
        record->endedSignal.wait(lock, ended);
        return true;
    }
    return record->endedSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended);
}

void CloseThread(NativeThread thread)
{
    auto* record = static_cast<ThreadRecord*>(thread);
    // The thread has ended or is about to (the library closes only after waiting); joining
    // releases its resources.
    pthread_join(record->thread, nullptr);
    delete record;
}

}  // namespace bgfetch::platform

extern "C" BGFETCH_API int BGFETCH_CALL HttpWaitThread(void* thread, uint32_t timeoutMs)
{
    if (thread == nullptr) {
        return 0;
    }
    return bgfetch::platform::WaitThread(thread, timeoutMs) ? 1 : 0;
}

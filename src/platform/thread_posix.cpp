#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "bgfetch.h"
#include "platform/memory.h"
#include "platform/thread.h"

namespace bgfetch::platform {
namespace {

// The handle a host receives: the thread and a record of its end that can be waited on with a
// time-out (pthread_join has none) by any number of waiters, the library included. The record
// goes with the last of the three that need it: the closer (CloseThread after joining, or the
// thread itself through CloseOwnThread, once it has ended), and each waiter still inside.
struct ThreadRecord : NoThrowNew {
    pthread_t thread{};
    ThreadEntry entry = nullptr;
    void* parameter = nullptr;
    std::uint32_t id = 0;
    std::mutex mutex;
    std::condition_variable endedSignal;
    bool ended = false;
    bool closed = false;
    unsigned waiters = 0;
};

// pthread_t is opaque and need not fit 32 bits: the library numbers threads itself, the ones it
// starts when it starts them and any other when it first asks for its identifier.
std::atomic<std::uint32_t> nextThreadId{1};
thread_local std::uint32_t currentThreadId = 0;

std::uint32_t NewThreadId()
{
    std::uint32_t id = 0;
    while (id == 0) {
        id = nextThreadId.fetch_add(1, std::memory_order_relaxed);
    }
    return id;
}

void* RunThread(void* raw)
{
    auto* record = static_cast<ThreadRecord*>(raw);
    currentThreadId = record->id;
    record->entry(record->parameter);
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->ended = true;
        last = record->closed && record->waiters == 0;
        // Under the lock: once it is released a waiter may free the record.
        record->endedSignal.notify_all();
    }
    if (last) {
        delete record;
    }
    return nullptr;
}

}  // namespace

NativeThread StartThread(ThreadEntry entry, void* parameter, std::atomic<NativeThread>* thread,
                         std::atomic<std::uint32_t>* id)
{
    auto* record = new (std::nothrow) ThreadRecord;
    if (record != nullptr) {
        record->entry = entry;
        record->parameter = parameter;
        record->id = NewThreadId();
        thread->store(record);
        id->store(record->id);
        if (pthread_create(&record->thread, nullptr, RunThread, record) == 0) {
            return record;
        }
        delete record;
    }
    thread->store(nullptr);
    id->store(0);
    return nullptr;
}

bool WaitThread(NativeThread thread, std::uint32_t timeoutMs)
{
    auto* record = static_cast<ThreadRecord*>(thread);
    std::unique_lock<std::mutex> lock(record->mutex);
    ++record->waiters;
    auto ended = [record] { return record->ended; };
    bool result = true;
    if (timeoutMs == kWaitForever) {
        record->endedSignal.wait(lock, ended);
    } else {
        result = record->endedSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended);
    }
    --record->waiters;
    const bool last = record->closed && record->ended && record->waiters == 0;
    lock.unlock();
    if (last) {
        delete record;
    }
    return result;
}

void CloseThread(NativeThread thread)
{
    auto* record = static_cast<ThreadRecord*>(thread);
    // The thread has ended or is about to (the library closes only after waiting); joining
    // releases its resources.
    pthread_join(record->thread, nullptr);
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->closed = true;
        last = record->waiters == 0;
    }
    if (last) {
        delete record;
    }
}

void CloseOwnThread(NativeThread thread)
{
    auto* record = static_cast<ThreadRecord*>(thread);
    // Nobody will join it: its resources go when it ends.
    pthread_detach(pthread_self());
    std::lock_guard<std::mutex> lock(record->mutex);
    record->closed = true;
}

std::uint32_t CurrentThreadId()
{
    if (currentThreadId == 0) {
        currentThreadId = NewThreadId();
    }
    return currentThreadId;
}

Lock::~Lock()
{
    pthread_mutex_destroy(&mutex_);
}

void Lock::Acquire()
{
    pthread_mutex_lock(&mutex_);
}

void Lock::Release()
{
    pthread_mutex_unlock(&mutex_);
}

}  // namespace bgfetch::platform

extern "C" BGFETCH_API int BGFETCH_CALL HttpWaitThread(void* thread, uint32_t timeoutMs)
{
    if (thread == nullptr) {
        return 0;
    }
    return bgfetch::platform::WaitThread(thread, timeoutMs) ? 1 : 0;
}

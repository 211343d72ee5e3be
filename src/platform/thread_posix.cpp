#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "bgfetch.h"
#include "platform/memory.h"
#include "platform/thread.h"

#if defined(__SANITIZE_THREAD__)
#define BGFETCH_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BGFETCH_THREAD_SANITIZER 1
#endif
#endif
#if !defined(BGFETCH_THREAD_SANITIZER)
#define BGFETCH_THREAD_SANITIZER 0
#endif

namespace bgfetch::platform {
namespace {

// A stack of the library's own: the whole mapping, a guard page at its low end. Kept as it is when
// its thread has been joined, so that the next worker runs on pages that are there already
// instead of faulting in a new stack while the host waits in the join.
struct Stack {
    char* base = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
};

struct ThreadRecord;

// The stacks kept for later workers, and the records of threads that closed their own handle,
// which nobody else joins. One for the library; its destructor, run when the library is unloaded
// (or the process ends), gives everything back, so nothing of the library stays mapped. A host
// that opens a handle per download has none open between two of them: emptying the cache then
// would leave nothing to reuse.
class StackCache {
public:
    StackCache() = default;
    StackCache(const StackCache&) = delete;
    StackCache& operator=(const StackCache&) = delete;
    // Waits for the threads that are to close their own handle to do so, joins every thread that
    // did, and unmaps every kept stack.
    ~StackCache();

    // A stack for a new thread; base null without memory.
    Stack Take();
    // The stack of a thread that has been joined: kept, or unmapped when enough are kept.
    void Give(Stack stack);
    // A thread closed its own handle: its record waits here until the thread has ended.
    void AddOrphan(ThreadRecord* record);
    // A thread is to close its own handle: counted until it has, or until its handle has been
    // closed for it after all.
    void ExpectOrphan();
    void SettleExpected();
    // Joins, without waiting, the self-closed threads that have ended, and frees them.
    void ReapOrphans();

private:
    static constexpr std::size_t kKept = 4;  // enough for a few downloads at a time

    // The list of orphans, which the cache then holds no more.
    ThreadRecord* TakeOrphans();

    // The size of a stack the C library would give a thread by default, and its guard.
    void LearnSizes();

    Lock lock_;
    Stack kept_[kKept];
    std::size_t keptCount_ = 0;
    std::size_t stackSize_ = 0;  // usable bytes, above the guard
    std::size_t guardSize_ = 0;
    ThreadRecord* orphans_ = nullptr;
    std::atomic<bool> haveOrphans_{false};
    std::mutex expectedMutex_;
    std::condition_variable settled_;
    std::size_t expected_ = 0;
};

StackCache stacks;

// The handle a host receives: the thread and what is needed to wait for its end with a time-out
// (by joining it: the join that ends first frees its stack) from any number of waiters. The
// record goes with the last of those that need it: the closer (CloseThread, after the join) and
// each waiter still inside. A thread that closes its own handle gives its record to the cache,
// which frees it once the thread has ended and no waiter is left.
struct ThreadRecord : NoThrowNew {
    pthread_t thread{};
    ThreadEntry entry = nullptr;
    void* parameter = nullptr;
    std::uint32_t id = 0;
    Stack stack;
    std::mutex mutex;
    std::condition_variable joinEnded;
    bool joining = false;  // a waiter is inside the join
    bool joined = false;   // the thread is gone and its stack given back
    bool closed = false;
    bool orphan = false;  // closed by the thread itself: the cache frees the record
    // The thread is to close its own handle (ExpectOwnClose). Its own; read by another thread
    // only after the join.
    bool closeExpected = false;
    unsigned waiters = 0;
    ThreadRecord* nextOrphan = nullptr;
};

void StackCache::LearnSizes()
{
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    pthread_attr_t defaults;
    std::size_t size = 0;
    std::size_t guard = 0;
    if (pthread_getattr_default_np(&defaults) == 0) {
        pthread_attr_getstacksize(&defaults, &size);
        pthread_attr_getguardsize(&defaults, &guard);
        pthread_attr_destroy(&defaults);
    }
    if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) {
        size = 8u << 20;
    }
    stackSize_ = (size + page - 1) / page * page;
    guardSize_ = guard < page ? page : (guard + page - 1) / page * page;
}

Stack StackCache::Take()
{
    std::size_t mapped = 0;
    {
        LockGuard guard(lock_);
        if (keptCount_ > 0) {
            return kept_[--keptCount_];
        }
        if (stackSize_ == 0) {
            LearnSizes();
        }
        mapped = stackSize_ + guardSize_;
    }
    void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) {
        return {};
    }
    Stack stack{static_cast<char*>(base), mapped, guardSize_};
    if (::mprotect(stack.base, guardSize_, PROT_NONE) != 0) {
        ::munmap(stack.base, stack.size);
        return {};
    }
    return stack;
}

void StackCache::Give(Stack stack)
{
    {
        LockGuard guard(lock_);
        if (keptCount_ < kKept) {
            kept_[keptCount_++] = stack;
            return;
        }
    }
    ::munmap(stack.base, stack.size);
}

void StackCache::AddOrphan(ThreadRecord* record)
{
    LockGuard guard(lock_);
    record->nextOrphan = orphans_;
    orphans_ = record;
    haveOrphans_.store(true, std::memory_order_relaxed);
}

void StackCache::ExpectOrphan()
{
    std::lock_guard<std::mutex> lock(expectedMutex_);
    ++expected_;
}

void StackCache::SettleExpected()
{
    // Told under the lock: the waiting destructor cannot go on, and end the condition, before
    // this call is done with it.
    std::lock_guard<std::mutex> lock(expectedMutex_);
    if (--expected_ == 0) {
        settled_.notify_all();
    }
}

// pthread_t is opaque and need not fit 32 bits: the library numbers threads itself, the ones it
// starts when it starts them and any other when it first asks for its identifier.
std::atomic<std::uint32_t> nextThreadId{1};
thread_local std::uint32_t currentThreadId = 0;
// The record of a thread that StartThread started, on that thread; null on any other.
thread_local ThreadRecord* currentRecord = nullptr;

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
    currentRecord = record;
    record->entry(record->parameter);
    return nullptr;  // the join that follows tells every waiter
}

// `until` as a time of `clock`, which the system's clock_gettime reads.
timespec DeadlineOn(clockid_t clock, std::chrono::steady_clock::time_point until)
{
    using Clock = std::chrono::steady_clock;
    timespec now{};
    clock_gettime(clock, &now);
    const auto left = until - Clock::now();
    const auto ns = left > Clock::duration::zero()
                        ? std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()
                        : 0;
    const long long total = now.tv_nsec + ns % 1000000000;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(ns / 1000000000 + total / 1000000000);
    deadline.tv_nsec = static_cast<long>(total % 1000000000);
    return deadline;
}

// pthread_join bounded by `until`: 0 once joined, ETIMEDOUT when `until` passed first.
int JoinUntil(pthread_t thread, std::chrono::steady_clock::time_point until)
{
#if BGFETCH_THREAD_SANITIZER
    // ThreadSanitizer does not intercept pthread_clockjoin_np, and would take a thread joined
    // that way for one still running: its tree waits on the calendar clock, the deadline worked
    // out anew at each look, so that a clock set ahead only makes it look again (one set back
    // lengthens the wait, in that tree only).
    const timespec deadline = DeadlineOn(CLOCK_REALTIME, until);
    return pthread_timedjoin_np(thread, nullptr, &deadline);
#else
    // On the monotonic clock, which no setting of the system's time moves.
    const timespec deadline = DeadlineOn(CLOCK_MONOTONIC, until);
    return pthread_clockjoin_np(thread, nullptr, CLOCK_MONOTONIC, &deadline);
#endif
}

enum class JoinWait { Forever, Until, None };

// Joins the record's thread, once: the caller that finds no join under way makes it, outside
// the lock, and the others wait for its end. True once the thread is joined; false when `until`
// passed first (JoinWait::Until) or the thread still runs (JoinWait::None).
bool Join(ThreadRecord* record, std::unique_lock<std::mutex>& lock, JoinWait wait,
          std::chrono::steady_clock::time_point until = {})
{
    using Clock = std::chrono::steady_clock;
    while (!record->joined) {
        if (record->joining) {
            if (wait == JoinWait::None) {
                return false;
            }
            if (wait == JoinWait::Forever) {
                record->joinEnded.wait(lock);
            } else if (record->joinEnded.wait_until(lock, until) == std::cv_status::timeout) {
                return record->joined;
            }
            continue;
        }
        record->joining = true;
        lock.unlock();
        int result = 0;
        if (wait == JoinWait::Forever) {
            result = pthread_join(record->thread, nullptr);
        } else if (wait == JoinWait::None) {
            result = pthread_tryjoin_np(record->thread, nullptr);
        } else {
            result = JoinUntil(record->thread, until);
        }
        if (result == 0) {
            stacks.Give(record->stack);
        }
        lock.lock();
        record->joining = false;
        record->joined = result == 0;
        // Joined, or another waiter's turn to try.
        record->joinEnded.notify_all();
        if (result != 0 &&
            (result != ETIMEDOUT || wait != JoinWait::Until || Clock::now() >= until)) {
            return false;
        }
    }
    return true;
}

ThreadRecord* StackCache::TakeOrphans()
{
    LockGuard guard(lock_);
    ThreadRecord* list = orphans_;
    orphans_ = nullptr;
    haveOrphans_.store(false, std::memory_order_relaxed);
    return list;
}

void StackCache::ReapOrphans()
{
    // Read without the lock: an orphan missed now is found by the next call.
    if (!haveOrphans_.load(std::memory_order_relaxed)) {
        return;
    }
    ThreadRecord* list = TakeOrphans();
    while (list != nullptr) {
        ThreadRecord* record = list;
        list = record->nextOrphan;
        std::unique_lock<std::mutex> lock(record->mutex);
        if (Join(record, lock, JoinWait::None) && record->waiters == 0) {
            lock.unlock();
            delete record;
        } else {
            lock.unlock();
            AddOrphan(record);  // still running, or still waited for: later
        }
    }
}

StackCache::~StackCache()
{
    // A thread that closed its own handle, or is to (its listener did so), has no host thread
    // that would wait for it, and may still run the library's code after its host was told the
    // last listener call: the unload waits until each is gone. They are past their listener's
    // last call or at it, so the wait is short. Threads whose handles the host never closed are
    // not waited for: a host may exit with a transfer running.
    {
        std::unique_lock<std::mutex> lock(expectedMutex_);
        settled_.wait(lock, [this] { return expected_ == 0; });
    }
    ThreadRecord* list = TakeOrphans();
    while (list != nullptr) {
        ThreadRecord* record = list;
        list = record->nextOrphan;
        std::unique_lock<std::mutex> lock(record->mutex);
        Join(record, lock, JoinWait::Forever);
        // A host still waiting on the thread handle keeps its record (it should have no need).
        const bool last = record->waiters == 0;
        lock.unlock();
        if (last) {
            delete record;
        }
    }
    for (std::size_t i = 0; i < keptCount_; ++i) {
        ::munmap(kept_[i].base, kept_[i].size);
    }
    keptCount_ = 0;
}

}  // namespace

NativeThread StartThread(ThreadEntry entry, void* parameter, std::atomic<NativeThread>* thread,
                         std::atomic<std::uint32_t>* id)
{
    stacks.ReapOrphans();
    auto* record = new (std::nothrow) ThreadRecord;
    if (record != nullptr) {
        record->entry = entry;
        record->parameter = parameter;
        record->id = NewThreadId();
        record->stack = stacks.Take();
        const Stack& stack = record->stack;
        pthread_attr_t attributes;
        if (stack.base != nullptr && pthread_attr_init(&attributes) == 0) {
            thread->store(record);
            id->store(record->id);
            const bool started =
                pthread_attr_setstack(&attributes, stack.base + stack.guard,
                                      stack.size - stack.guard) == 0 &&
                pthread_create(&record->thread, &attributes, RunThread, record) == 0;
            pthread_attr_destroy(&attributes);
            if (started) {
                return record;
            }
        }
        if (record->stack.base != nullptr) {
            stacks.Give(record->stack);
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
    const bool result =
        timeoutMs == kWaitForever
            ? Join(record, lock, JoinWait::Forever)
            : Join(record, lock, JoinWait::Until,
                   std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
    --record->waiters;
    const bool last = record->closed && record->joined && record->waiters == 0 && !record->orphan;
    lock.unlock();
    if (last) {
        delete record;
    }
    return result;
}

void CloseThread(NativeThread thread)
{
    auto* record = static_cast<ThreadRecord*>(thread);
    // The thread has ended or is about to (the library closes only after waiting); the join
    // releases it and gives back its stack.
    std::unique_lock<std::mutex> lock(record->mutex);
    Join(record, lock, JoinWait::Forever);
    record->closed = true;
    const bool expected = record->closeExpected;
    const bool last = record->waiters == 0;
    lock.unlock();
    if (last) {
        delete record;
    }
    if (expected) {
        // It was to close its own handle, and a host's call took the handle first: ended now.
        stacks.SettleExpected();
    }
}

void CloseOwnThread(NativeThread thread)
{
    auto* record = static_cast<ThreadRecord*>(thread);
    // Nobody closes it: the cache joins it once it has ended.
    bool expected = false;
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->closed = true;
        record->orphan = true;
        expected = record->closeExpected;
    }
    // In this order: an unload that finds nothing expected finds the orphan.
    stacks.AddOrphan(record);
    if (expected) {
        stacks.SettleExpected();
    }
}

void ExpectOwnClose()
{
    ThreadRecord* record = currentRecord;
    if (record == nullptr || record->closeExpected) {
        return;
    }
    record->closeExpected = true;
    stacks.ExpectOrphan();
}

std::uint32_t CurrentThreadId()
{
    if (currentThreadId == 0) {
        currentThreadId = NewThreadId();
    }
    return currentThreadId;
}

namespace {

thread_local void* threadValue = nullptr;

}  // namespace

void SetThreadValue(void* value)
{
    threadValue = value;
}

void* ThreadValue()
{
    return threadValue;
}

std::uint32_t CurrentProcessId()
{
    return static_cast<std::uint32_t>(::getpid());
}

namespace {

std::atomic<void (*)()> atUnload{nullptr};

// Runs the registered release as the library's static objects go.
struct UnloadRelease {
    ~UnloadRelease()
    {
        if (void (*release)() = atUnload.exchange(nullptr)) release();
    }
} unloadRelease;

}  // namespace

void RunAtUnload(void (*release)())
{
    atUnload.store(release);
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

Condition::~Condition()
{
    pthread_cond_destroy(&condition_);
}

void Condition::WaitMs(Lock& lock, std::uint32_t timeoutMs)
{
    // The condition waits on the calendar clock; a jump of it only ends a wait early or late,
    // and every caller looks at the time it has left.
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += static_cast<time_t>(timeoutMs / 1000);
    until.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&condition_, &lock.mutex_, &until);
}

void Condition::WakeAll()
{
    pthread_cond_broadcast(&condition_);
}

}  // namespace bgfetch::platform

extern "C" BGFETCH_API int BGFETCH_CALL HttpWaitThread(void* thread, uint32_t timeoutMs)
{
    if (thread == nullptr) {
        return 0;
    }
    return bgfetch::platform::WaitThread(thread, timeoutMs) ? 1 : 0;
}

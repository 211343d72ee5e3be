#include "process_settings.h"

#include <atomic>
#include <new>

#include "base/numbers.h"
#include "platform/memory.h"
#include "platform/proxy_settings.h"
#include "platform/thread.h"

namespace bgfetch {
namespace {

constexpr std::int32_t kUndecided = -1;

// The settings and the pool, under one lock, so a change and a request's look never cross. Made
// at the first use and released as the library is unloaded, before its static objects go: a
// static lock could be gone by then.
struct KeptState : platform::NoThrowNew {
    platform::Lock lock;
    std::int32_t keepSeconds = kUndecided;
    std::int32_t resumeAttempts = kUndecided;
    http::ConnectionPool* pool = nullptr;
};

std::atomic<KeptState*> state{nullptr};

// Run as the library is unloaded, when no request runs any more: every idle connection is closed
// before TLS and the network go.
void Release()
{
    KeptState* released = state.exchange(nullptr);
    if (released != nullptr) {
        delete released->pool;
        delete released;
    }
}

KeptState* State()
{
    KeptState* existing = state.load(std::memory_order_acquire);
    if (existing != nullptr) {
        return existing;
    }
    auto* made = new (std::nothrow) KeptState;
    if (made == nullptr) {
        return nullptr;
    }
    if (!state.compare_exchange_strong(existing, made)) {
        delete made;  // another thread's came first
        return existing;
    }
    platform::RunAtUnload(Release);
    return made;
}

// A number of 0 to `max` from the environment variable `name`; anything else (unset, not a
// number, too large) is 0: the setting stays off.
std::int32_t FromEnvironment(const char* name, std::int32_t max)
{
    char text[16];
    std::uint64_t value = 0;
    if (platform::ReadEnvironmentVariable(name, text, sizeof text) != platform::SettingRead::Set ||
        !ParseDecimal(text, static_cast<std::uint64_t>(max), &value)) {
        return 0;
    }
    return static_cast<std::int32_t>(value);
}

// Under the lock: each setting the host has not made is read from the environment, once.
void Decide(KeptState* kept)
{
    if (kept->keepSeconds == kUndecided) {
        kept->keepSeconds = FromEnvironment("BGFETCH_KEEP_CONNECTIONS", kMaxKeepSeconds);
    }
    if (kept->resumeAttempts == kUndecided) {
        kept->resumeAttempts = FromEnvironment("BGFETCH_RESUME", kMaxResumeAttempts);
    }
}

}  // namespace

bool SetKeepSeconds(std::int32_t seconds)
{
    KeptState* kept = seconds >= 0 && seconds <= kMaxKeepSeconds ? State() : nullptr;
    if (kept == nullptr) {
        return false;
    }
    const platform::LockGuard guard(kept->lock);
    kept->keepSeconds = seconds;
    if (kept->pool != nullptr) kept->pool->SetIdleSeconds(static_cast<std::uint32_t>(seconds));
    return true;
}

bool SetResumeAttempts(std::int32_t attempts)
{
    KeptState* kept = attempts >= 0 && attempts <= kMaxResumeAttempts ? State() : nullptr;
    if (kept == nullptr) {
        return false;
    }
    const platform::LockGuard guard(kept->lock);
    kept->resumeAttempts = attempts;
    return true;
}

std::uint32_t ResumeAttempts()
{
    KeptState* kept = State();
    if (kept == nullptr) {
        return 0;
    }
    const platform::LockGuard guard(kept->lock);
    Decide(kept);
    return static_cast<std::uint32_t>(kept->resumeAttempts);
}

http::ConnectionPool* KeptConnections()
{
    KeptState* kept = State();
    if (kept == nullptr) {
        return nullptr;
    }
    const platform::LockGuard guard(kept->lock);
    Decide(kept);
    if (kept->keepSeconds == 0) {
        return nullptr;
    }
    if (kept->pool == nullptr) {
        // Made with the setting of now; SetKeepSeconds passes every later change on.
        kept->pool = new (std::nothrow) http::ConnectionPool();
        if (kept->pool == nullptr) return nullptr;
        kept->pool->SetIdleSeconds(static_cast<std::uint32_t>(kept->keepSeconds));
    }
    return kept->pool;
}

}  // namespace bgfetch

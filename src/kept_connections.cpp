#include "kept_connections.h"

#include <atomic>
#include <new>

#include "base/numbers.h"
#include "platform/memory.h"
#include "platform/proxy_settings.h"
#include "platform/thread.h"

namespace bgfetch {
namespace {

constexpr std::int32_t kUndecided = -1;

// The setting and the pool, under one lock, so a change and a request's look never cross. Made
// at the first use and released as the library is unloaded, before its static objects go: a
// static lock could be gone by then.
struct KeptState : platform::NoThrowNew {
    platform::Lock lock;
    std::int32_t keepSeconds = kUndecided;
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

// BGFETCH_KEEP_CONNECTIONS=SECONDS; anything else (unset, not a number, too large) keeps none.
std::int32_t SecondsFromEnvironment()
{
    char text[16];
    std::uint64_t seconds = 0;
    if (platform::ReadEnvironmentVariable("BGFETCH_KEEP_CONNECTIONS", text, sizeof text) !=
            platform::SettingRead::Set ||
        !ParseDecimal(text, kMaxKeepSeconds, &seconds)) {
        return 0;
    }
    return static_cast<std::int32_t>(seconds);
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

http::ConnectionPool* KeptConnections()
{
    KeptState* kept = State();
    if (kept == nullptr) {
        return nullptr;
    }
    const platform::LockGuard guard(kept->lock);
    if (kept->keepSeconds == kUndecided) {
        kept->keepSeconds = SecondsFromEnvironment();
    }
    if (kept->keepSeconds == 0) {
        return nullptr;
    }
    if (kept->pool == nullptr) {
        kept->pool = new (std::nothrow) http::ConnectionPool();
        if (kept->pool == nullptr) return nullptr;
    }
    kept->pool->SetIdleSeconds(static_cast<std::uint32_t>(kept->keepSeconds));
    return kept->pool;
}

}  // namespace bgfetch

#include "kept_connections.h"

#include <new>

#include "base/numbers.h"
#include "platform/proxy_settings.h"
#include "platform/thread.h"

namespace bgfetch {
namespace {

constexpr std::int32_t kUndecided = -1;

// The setting and the pool, under one lock, so a change and a request's look never cross.
platform::Lock lock;
std::int32_t keepSeconds = kUndecided;
http::ConnectionPool* pool = nullptr;

// Run as the library is unloaded: every idle connection is closed before TLS and the network go.
void ReleasePool()
{
    http::ConnectionPool* released = nullptr;
    {
        const platform::LockGuard guard(lock);
        released = pool;
        pool = nullptr;
    }
    delete released;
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
    if (seconds < 0 || seconds > kMaxKeepSeconds) {
        return false;
    }
    const platform::LockGuard guard(lock);
    keepSeconds = seconds;
    if (pool != nullptr) pool->SetIdleSeconds(static_cast<std::uint32_t>(seconds));
    return true;
}

http::ConnectionPool* KeptConnections()
{
    const platform::LockGuard guard(lock);
    if (keepSeconds == kUndecided) {
        keepSeconds = SecondsFromEnvironment();
    }
    if (keepSeconds == 0) {
        return nullptr;
    }
    if (pool == nullptr) {
        pool = new (std::nothrow) http::ConnectionPool();
        if (pool == nullptr) return nullptr;
        platform::RunAtUnload(ReleasePool);
    }
    pool->SetIdleSeconds(static_cast<std::uint32_t>(keepSeconds));
    return pool;
}

}  // namespace bgfetch

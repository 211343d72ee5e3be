#include "http/connection_pool.h"

#include <chrono>
#include <utility>

namespace bgfetch::http {
namespace {

std::uint64_t SteadyMs()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Whether an idle connection can carry a request: nothing came on it while it stood idle. A
// receive that may not wait tells: a close, a reset or bytes of a response nobody asked for all
// end it, while a TLS layer takes in what is its own (a session ticket) and still has nothing.
bool StillIdle(platform::Transport& connection)
{
    char byte;
    std::size_t received = 0;
    return connection.IsOpen() &&
           connection.Receive(&byte, 1, 0, &received).kind == Failure::TimedOut;
}

}  // namespace

ConnectionPool::ConnectionPool(const PoolLimits& limits, Clock now)
    : limits_(limits), now_(now != nullptr ? now : SteadyMs), process_(platform::CurrentProcessId())
{
    if (limits_.total > kMaxTotal) limits_.total = kMaxTotal;
}

ConnectionPool::~ConnectionPool()
{
    Clear();
}

void ConnectionPool::SetIdleSeconds(std::uint32_t seconds)
{
    {
        const platform::LockGuard guard(lock_);
        idleMs_ = seconds < UINT32_MAX / 1000 ? seconds * 1000 : UINT32_MAX;
    }
    if (seconds == 0) Clear();
}

std::uint32_t ConnectionPool::NumberConnection()
{
    const platform::LockGuard guard(lock_);
    return ++numbered_;
}

void ConnectionPool::DropStale(std::uint64_t now, Dropped* dropped)
{
    const std::uint32_t process = platform::CurrentProcessId();
    const bool inherited = process != process_;
    process_ = process;
    for (Entry& entry : entries_) {
        if (!entry.connection) continue;
        if (inherited) {
            // The parent's: its sockets are shared with it, and its TLS sessions are its own.
            entry.connection->Abandon();
        } else if (now < entry.expiresAtMs) {
            continue;
        }
        dropped->Add(std::move(entry.connection));
    }
}

ConnectionPool::Entry* ConnectionPool::Oldest(const ConnectionKey* key)
{
    Entry* oldest = nullptr;
    for (Entry& entry : entries_) {
        if (entry.connection && (key == nullptr || SameConnection(entry.key, *key)) &&
            (oldest == nullptr || entry.keptAtMs < oldest->keptAtMs)) {
            oldest = &entry;
        }
    }
    return oldest;
}

ConnectionPool::Taken ConnectionPool::Take(const ConnectionKey& key)
{
    for (;;) {
        Taken taken;
        Dropped dropped;
        {
            const platform::LockGuard guard(lock_);
            const std::uint64_t now = now_();
            DropStale(now, &dropped);
            Entry* newest = nullptr;
            for (Entry& entry : entries_) {
                if (entry.connection && SameConnection(entry.key, key) &&
                    (newest == nullptr || entry.keptAtMs >= newest->keptAtMs)) {
                    newest = &entry;
                }
            }
            if (newest != nullptr) {
                taken.connection = std::move(newest->connection);
                taken.number = newest->number;
                taken.idleMs = now - newest->keptAtMs;
            }
        }
        dropped.CloseAll();
        if (!taken.connection || StillIdle(*taken.connection)) {
            return taken;
        }
        taken.connection->Close();
    }
}

void ConnectionPool::Keep(const ConnectionKey& key, std::unique_ptr<platform::Transport> connection,
                          std::uint32_t number, std::uint32_t serverIdleMs)
{
    if (!connection) return;
    Dropped dropped;
    {
        const platform::LockGuard guard(lock_);
        const std::uint64_t now = now_();
        DropStale(now, &dropped);
        std::uint32_t idleMs = idleMs_;
        if (serverIdleMs != 0 && serverIdleMs < idleMs) idleMs = serverIdleMs;
        if (idleMs == 0 || limits_.perKey == 0 || limits_.total == 0) {
            dropped.Add(std::move(connection));
        } else {
            std::size_t ofKey = 0;
            std::size_t inAll = 0;
            for (const Entry& entry : entries_) {
                if (!entry.connection) continue;
                ++inAll;
                if (SameConnection(entry.key, key)) ++ofKey;
            }
            // The oldest makes room: of the key when the key is full, else of the pool.
            Entry* slot = nullptr;
            if (ofKey >= limits_.perKey) {
                slot = Oldest(&key);
            } else if (inAll >= limits_.total) {
                slot = Oldest(nullptr);
            }
            if (slot != nullptr) {
                dropped.Add(std::move(slot->connection));
            } else {
                for (Entry& entry : entries_) {
                    if (!entry.connection) {
                        slot = &entry;
                        break;
                    }
                }
            }
            slot->key = key;
            slot->connection = std::move(connection);
            slot->number = number;
            slot->keptAtMs = now;
            slot->expiresAtMs = now + idleMs;
        }
    }
    dropped.CloseAll();
}

void ConnectionPool::Clear()
{
    Dropped dropped;
    {
        const platform::LockGuard guard(lock_);
        DropStale(0, &dropped);
        for (Entry& entry : entries_) {
            if (entry.connection) dropped.Add(std::move(entry.connection));
        }
    }
    dropped.CloseAll();
}

std::size_t ConnectionPool::IdleCount() const
{
    const platform::LockGuard guard(lock_);
    std::size_t count = 0;
    for (const Entry& entry : entries_) {
        if (entry.connection) ++count;
    }
    return count;
}

}  // namespace bgfetch::http

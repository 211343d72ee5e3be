// Idle connections kept for the next request to the same place (RFC 9112 9.3), for every
// client of the process: a connection that carried a whole response and may carry another waits
// here, and the next request with the same ConnectionKey takes it instead of connecting. Keyed by
// scheme, host name, port and proxy, so a connection never serves two host names, even on one
// address. Bounded in count and in idle time; one that changed while idle is dropped before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "http/connector.h"
#include "platform/memory.h"
#include "platform/thread.h"
#include "platform/transport.h"

namespace bgfetch::http {

struct PoolLimits {
    std::size_t perKey = 4;  // idle connections for one key
    std::size_t total = 16;  // idle connections in all
};

class ConnectionPool : public platform::NoThrowNew {
public:
    static constexpr std::size_t kMaxTotal = 16;
    // Milliseconds on a steady clock; tests give one of their own.
    using Clock = std::uint64_t (*)();

    explicit ConnectionPool(const PoolLimits& limits = PoolLimits{}, Clock now = nullptr);
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;
    // Closes every idle connection.
    ~ConnectionPool();

    // How long a connection may stand idle, in seconds; 0 keeps none from now on and closes
    // those held. Callable from any thread.
    void SetIdleSeconds(std::uint32_t seconds);

    // A number for a new connection, for the trace: 1, 2, 3...
    std::uint32_t NumberConnection();

    struct Taken {
        std::unique_ptr<platform::Transport> connection;  // null: none was kept
        std::uint32_t number = 0;
        std::uint64_t idleMs = 0;  // how long it stood idle
    };
    // The idle connection for `key` that was kept last, taken out of the pool; none when there
    // is none that can still carry a request. On the way, every connection past its idle time,
    // and one the server closed or wrote to while it stood idle, is closed; in a forked child,
    // every connection of the parent is let go without a word to its peer.
    Taken Take(const ConnectionKey& key);

    // Keeps `connection` idle for `key`, for the idle time or `serverIdleMs` (what the server
    // said it keeps it open for; 0: nothing said), whichever is shorter. The oldest connection
    // of the key, or of the pool, is closed when a bound is reached. Closed at once while the
    // idle time is 0.
    void Keep(const ConnectionKey& key, std::unique_ptr<platform::Transport> connection,
              std::uint32_t number, std::uint32_t serverIdleMs);

    // Closes every idle connection.
    void Clear();
    std::size_t IdleCount() const;

private:
    struct Entry {
        ConnectionKey key;
        std::unique_ptr<platform::Transport> connection;  // null: the entry is free
        std::uint32_t number = 0;
        std::uint64_t keptAtMs = 0;
        std::uint64_t expiresAtMs = 0;
    };
    // Connections taken out under the lock, to be closed after it.
    struct Dropped {
        std::unique_ptr<platform::Transport> connections[kMaxTotal + 1];  // and the one given
        std::size_t count = 0;
        void Add(std::unique_ptr<platform::Transport> connection)
        {
            connections[count++] = std::move(connection);
        }
        // Outside the lock: a TLS close_notify goes out on the way. One abandoned has nothing
        // left to send it on.
        void CloseAll()
        {
            for (std::size_t i = 0; i < count; ++i) {
                connections[i]->Close();
                connections[i].reset();
            }
            count = 0;
        }
    };

    // Under the lock: moves every entry past its time, and all of a parent process's, out.
    void DropStale(std::uint64_t now, Dropped* dropped);
    // Under the lock: the oldest entry in use, of `key` or (null) of any.
    Entry* Oldest(const ConnectionKey* key);

    PoolLimits limits_;
    Clock now_;
    mutable platform::Lock lock_;
    Entry entries_[kMaxTotal];
    std::uint32_t idleMs_ = 0;
    std::uint32_t numbered_ = 0;
    std::uint32_t process_ = 0;  // the process whose connections the entries are
};

}  // namespace bgfetch::http

// The process's settings, off until the host asks: kept connections (how long an idle one waits,
// and the one pool that every handle's requests share while they are kept) and resumed downloads
// (how many times a broken transfer is resumed). Each is set by HttpSetOption or, for a host built
// before it, by an environment variable read at the first request; a call wins whenever it comes.
// What they hold lives until the library is unloaded, which closes the idle connections.
#pragma once

#include <cstdint>

#include "http/connection_pool.h"

namespace bgfetch {

// The longest idle time a host may set: a day.
constexpr std::int32_t kMaxKeepSeconds = 86400;
// The most resume attempts a host may set for one transfer.
constexpr std::int32_t kMaxResumeAttempts = 100;

// HttpSetOption's kept connections: the seconds an idle connection waits, 0 for none (those
// waiting are closed). False, changing nothing, for a value out of 0..kMaxKeepSeconds. Any thread.
bool SetKeepSeconds(std::int32_t seconds);

// HttpSetOption's resumed downloads: the attempts per transfer, 0 for none. False, changing
// nothing, for a value out of 0..kMaxResumeAttempts. Any thread.
bool SetResumeAttempts(std::int32_t attempts);

// The pool for a request's connections, or null while connections are not kept (or no memory is
// left for a pool). The first look at the settings reads the environment
// (BGFETCH_KEEP_CONNECTIONS, BGFETCH_RESUME) for each one a host has not set. Any thread.
http::ConnectionPool* KeptConnections();

// The resume attempts for a transfer that starts now; 0: none.
std::uint32_t ResumeAttempts();

}  // namespace bgfetch

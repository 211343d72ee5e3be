// The process's kept connections: whether the host keeps them, for how long, and the one pool
// that every handle's requests share while it does. Off until the host asks: HttpSetOption, or
// for a host built before it, the environment variable BGFETCH_KEEP_CONNECTIONS read at the first
// request. The pool lives until the library is unloaded, which closes what it holds.
#pragma once

#include <cstdint>

#include "http/connection_pool.h"

namespace bgfetch {

// The longest idle time a host may set: a day.
constexpr std::int32_t kMaxKeepSeconds = 86400;

// HttpSetOption's kept connections: the seconds an idle connection waits, 0 for none (those
// waiting are closed). False, changing nothing, for a value out of 0..kMaxKeepSeconds. Wins over
// the environment, before the first request or after it. Any thread.
bool SetKeepSeconds(std::int32_t seconds);

// The pool for a request's connections, or null while connections are not kept (or no memory is
// left for a pool). The first call reads the environment, unless a host set the option before.
// Any thread.
http::ConnectionPool* KeptConnections();

}  // namespace bgfetch

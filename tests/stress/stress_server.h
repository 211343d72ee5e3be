// A loopback HTTP server for the stress test: one thread polls every connection. A request for
// "/b/<seed>/<size>/<framing><trouble>" is answered with the body StressBody(seed) in that
// framing, sent in pieces of random sizes with short pauses, and with that trouble at a random
// place of the response.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

namespace stress {

// Random numbers of exactly 32 bits, so they convert without a cast.
using Random = std::independent_bits_engine<std::mt19937, 32, std::uint32_t>;

// The largest body the server serves.
constexpr std::size_t kMaxBodySize = 4 * 1024 * 1024;
// The body for `seed`: kMaxBodySize bytes, of which a request takes the first <size>. Cut from
// one block of random bytes made once, so no transfer costs its server or its checker the work.
const char* StressBody(std::uint32_t seed);

// Framings.
constexpr char kContentLength = 'L';
constexpr char kChunked = 'C';
constexpr char kUntilClose = 'E';
// Troubles.
constexpr char kNoTrouble = 'n';
constexpr char kStall = 's';       // a pause, then the rest
constexpr char kStallReset = 'r';  // a pause, then a reset
constexpr char kBreakReset = 'b';  // broken off by a reset
constexpr char kBreakClose = 'c';  // broken off by closing
constexpr char kNoAnswer = 'x';    // reset or closed before any answer
constexpr char kNotFound = 'f';    // a 404
constexpr char kRedirect = 'd';    // a 301, 302 or 303 to the same body without trouble

// The sizes of the bodies of the answers that are not the one asked for.
constexpr std::size_t kRedirectBodySize = 5;  // "moved"
constexpr std::size_t kNotFoundBodySize = 9;  // "not found"

class StressServer {
public:
    // `maxStallMs`: the longest pause in an answer; below the client's time-out, so a transfer
    // that nobody stops still ends.
    explicit StressServer(std::uint32_t seed, int maxStallMs);
    StressServer(const StressServer&) = delete;
    StressServer& operator=(const StressServer&) = delete;
    // Closes every connection and the listening socket and waits for the thread.
    ~StressServer();

    std::uint16_t port() const { return port_; }
    long connections() const { return accepted_.load(); }

private:
    void Run();

    std::uint32_t seed_;
    int maxStallMs_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<long> accepted_{0};
    std::thread thread_;
};

}  // namespace stress

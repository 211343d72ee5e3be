// The one time-out rule of the socket transports: a deadline starts when a connect attempt, a
// send or a receive starts, and starts again whenever bytes move. A wait that wakes up without
// progress (an interrupted call, an event that changes nothing) goes on against the same
// deadline, so it never extends the bound; a slow transfer that keeps moving never times out.
#pragma once

#include <chrono>
#include <cstdint>

namespace bgfetch::platform {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(std::uint32_t timeoutMs)
        : timeout_(std::chrono::milliseconds(timeoutMs)), end_(Clock::now() + timeout_)
    {
    }

    // Bytes moved: the full time-out counts again from now.
    void Restart() { end_ = Clock::now() + timeout_; }
    bool Passed() const { return Clock::now() >= end_; }

    // The milliseconds left, rounded up so that a wait of that length never ends before the
    // deadline, and at most `cap` (what the system's wait call can take); 0 once passed.
    std::uint32_t LeftMs(std::uint32_t cap) const
    {
        const Clock::duration left = end_ - Clock::now();
        if (left <= Clock::duration::zero()) {
            return 0;
        }
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return static_cast<std::uint64_t>(ms) >= cap ? cap : static_cast<std::uint32_t>(ms);
    }

private:
    Clock::duration timeout_;
    Clock::time_point end_;
};

}  // namespace bgfetch::platform

// Polls a condition until it holds or a bound has passed: for tests that wait on another
// thread's progress without sleeping a fixed time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace bgfetch::test {

// False when `bound` passed first.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::steady_clock::duration bound = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace bgfetch::test

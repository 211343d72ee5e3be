// Wakes a transport from another thread after a delay, as a stopping host would.
#pragma once

#include <chrono>
#include <thread>

#include "platform/transport.h"

namespace bgfetch::test {

class Waker {
public:
    Waker(platform::Transport& transport, std::chrono::milliseconds delay)
        : thread_([&transport, delay] {
              std::this_thread::sleep_for(delay);
              transport.Wake();
          })
    {
    }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    ~Waker() { thread_.join(); }

private:
    std::thread thread_;
};

}  // namespace bgfetch::test

// A listener that records every call, checks the order of calls a transfer may make, and flags
// any call made after the host was promised there would be none.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bgfetch.h"

namespace bgfetch::test {

struct ListenerCall {
    char kind;  // 'P' OnProgress, 'C' OnComplete, 'X' OnCancel
    std::int32_t announced = 0;
    std::uint32_t received = 0;
    long sequence = 0;  // order among the calls of all listeners that share a counter
};

class RecordingListener : public HttpListener {
public:
    explicit RecordingListener(std::atomic<long>* sequence = nullptr) : sequence_(sequence) {}

    void OnComplete(const char* data, std::uint32_t length) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            body_.assign(data, length);
            terminated_ = data[length] == '\0';
        }
        Record({'C', 0, length});
        if (duringComplete) duringComplete();
    }
    void OnProgress(std::int32_t announced, std::uint32_t received) override
    {
        Record({'P', announced, received});
        if (duringProgress) duringProgress();
    }
    void OnCancel() override { Record({'X'}); }

    // From now on every call is a fault.
    void Seal() { sealed_ = true; }
    bool CalledAfterSeal() const { return calledAfterSeal_; }

    std::vector<ListenerCall> Calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::string Kinds() const
    {
        std::string kinds;
        for (const ListenerCall& c : Calls()) kinds += c.kind;
        return kinds;
    }
    std::string Body() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return body_;
    }
    bool BodyTerminated() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return terminated_;
    }
    // Progress calls, then at most one OnComplete, then at most one OnCancel, which is last.
    bool WellFormed() const
    {
        std::string kinds = Kinds();
        std::size_t i = kinds.find_first_not_of('P');
        if (i == std::string::npos) return true;
        std::string tail = kinds.substr(i);
        return tail == "C" || tail == "X" || tail == "CX";
    }
    // Waits until `count` calls have been made (or a few seconds have passed).
    bool WaitForCalls(std::size_t count) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return calls_.size() >= count; });
    }

    // Run on the worker thread inside OnComplete / OnProgress, after the call is recorded.
    std::function<void()> duringComplete;
    std::function<void()> duringProgress;

private:
    void Record(ListenerCall call)
    {
        if (sealed_) calledAfterSeal_ = true;
        if (sequence_ != nullptr) call.sequence = (*sequence_)++;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(call);
        }
        changed_.notify_all();
    }

    std::atomic<long>* sequence_;
    std::atomic<bool> sealed_{false};
    std::atomic<bool> calledAfterSeal_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ListenerCall> calls_;
    std::string body_;
    bool terminated_ = false;
};

}  // namespace bgfetch::test

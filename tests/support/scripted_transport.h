// A transport that plays a script instead of touching the network, so the client's receive loop
// and every progress point can be checked byte for byte; and the base that makes a test transport
// the client's connector.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/connector.h"
#include "platform/transport.h"

namespace bgfetch::test {

// A test transport that is also the client's connector, so that `HttpClient client(std::move(t))`
// runs every connection the client opens over this one object, as over one socket that connects
// again: a script spans a redirect's new connection and one log shows every connection. The
// client owns it; each connection's transport is a stand-in that passes every call on to it.
class ReconnectingTransport : public platform::Transport, public http::Connector {
public:
    std::unique_ptr<platform::Transport> MakeTransport(const http::ConnectionKey& key) override
    {
        keys_.push_back(key);
        return std::make_unique<StandIn>(*this);
    }
    // The key of each connection the client asked for, in turn.
    const std::vector<http::ConnectionKey>& keys() const { return keys_; }

private:
    class StandIn final : public platform::Transport {
    public:
        explicit StandIn(platform::Transport& to) : to_(to) {}
        platform::IoStatus Connect(const char* host, std::uint16_t port,
                                   std::uint32_t timeoutMs) override
        {
            return to_.Connect(host, port, timeoutMs);
        }
        platform::IoStatus Send(const char* data, std::size_t size,
                                std::uint32_t timeoutMs) override
        {
            return to_.Send(data, size, timeoutMs);
        }
        bool Connecting() const override { return to_.Connecting(); }
        platform::IoStatus Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                                   std::size_t* received) override
        {
            return to_.Receive(buffer, capacity, timeoutMs, received);
        }
        void Close() override { to_.Close(); }
        bool IsOpen() const override { return to_.IsOpen(); }
        void Wake() override { to_.Wake(); }
        void SetTrace(platform::Trace* trace) override { to_.SetTrace(trace); }
        const char* PeerAddress() const override { return to_.PeerAddress(); }
        const char* SystemReason() const override { return to_.SystemReason(); }
        platform::TlsProblem TlsFailure() const override { return to_.TlsFailure(); }

    private:
        platform::Transport& to_;
    };

    std::vector<http::ConnectionKey> keys_;
};

// What the client did with the transport; shared, since the client owns the transport.
struct TransportLog {
    std::vector<std::pair<std::string, std::uint16_t>> connects;
    std::vector<std::string> sends;
    std::vector<std::size_t> receiveCapacities;
    int closes = 0;
    std::string Sent() const
    {
        std::string all;
        for (const std::string& s : sends) all += s;
        return all;
    }
};

class ScriptedTransport final : public ReconnectingTransport {
public:
    using IoStatus = platform::IoStatus;

    explicit ScriptedTransport(std::shared_ptr<TransportLog> log = nullptr)
        : log_(log ? std::move(log) : std::make_shared<TransportLog>())
    {
    }

    // The next receives deliver these bytes: one receive per call, split further only where the
    // client asks for less.
    ScriptedTransport& Deliver(std::string bytes)
    {
        steps_.push_back({IoStatus::Ok, std::move(bytes)});
        return *this;
    }
    // The next receive ends with this status (Closed: the peer ended the connection).
    ScriptedTransport& Then(IoStatus status)
    {
        steps_.push_back({status, std::string()});
        return *this;
    }
    // Results of the next connects, in turn; Ok once they are used up.
    ScriptedTransport& ConnectResult(IoStatus status)
    {
        connectResults_.push_back(status);
        return *this;
    }
    ScriptedTransport& SendResult(IoStatus status)
    {
        sendResults_.push_back(status);
        return *this;
    }
    // What a TlsFailed status of the script stands for, as a TLS transport would say it.
    ScriptedTransport& TlsProblemIs(platform::TlsProblem problem)
    {
        tlsProblem_ = problem;
        return *this;
    }
    platform::TlsProblem TlsFailure() const override { return tlsProblem_; }
    // Each connect leaves its connection under way, for the first send to finish.
    ScriptedTransport& LeaveConnecting()
    {
        leaveConnecting_ = true;
        return *this;
    }
    const std::shared_ptr<TransportLog>& log() const { return log_; }

    IoStatus Connect(const char* host, std::uint16_t port, std::uint32_t) override
    {
        log_->connects.emplace_back(host, port);
        IoStatus status = Pop(&connectResults_);
        open_ = status == IoStatus::Ok;
        connecting_ = open_ && leaveConnecting_;
        return status;
    }
    IoStatus Send(const char* data, std::size_t size, std::uint32_t) override
    {
        IoStatus status = Pop(&sendResults_);
        if (status == IoStatus::Ok) {
            log_->sends.emplace_back(data, size);
            connecting_ = false;
        }
        return status;
    }
    bool Connecting() const override { return connecting_; }
    IoStatus Receive(char* buffer, std::size_t capacity, std::uint32_t,
                     std::size_t* received) override
    {
        log_->receiveCapacities.push_back(capacity);
        *received = 0;
        if (woken_) return IoStatus::Woken;
        if (steps_.empty()) return IoStatus::Closed;
        Step& step = steps_.front();
        if (step.status != IoStatus::Ok) {
            IoStatus status = step.status;
            steps_.pop_front();
            return status;
        }
        std::size_t n = std::min(capacity, step.bytes.size() - step.taken);
        std::memcpy(buffer, step.bytes.data() + step.taken, n);
        step.taken += n;
        if (step.taken == step.bytes.size()) steps_.pop_front();
        *received = n;
        return n == 0 ? IoStatus::Closed : IoStatus::Ok;
    }
    void Close() override
    {
        if (open_) ++log_->closes;
        open_ = false;
    }
    bool IsOpen() const override { return open_; }
    void Wake() override { woken_ = true; }

private:
    struct Step {
        IoStatus status;
        std::string bytes;
        std::size_t taken = 0;  // bytes already received
    };
    static IoStatus Pop(std::deque<IoStatus>* results)
    {
        if (results->empty()) return IoStatus::Ok;
        IoStatus status = results->front();
        results->pop_front();
        return status;
    }

    std::shared_ptr<TransportLog> log_;
    std::deque<Step> steps_;
    std::deque<IoStatus> connectResults_;
    std::deque<IoStatus> sendResults_;
    bool open_ = false;
    bool leaveConnecting_ = false;
    bool connecting_ = false;
    platform::TlsProblem tlsProblem_ = platform::TlsProblem::None;
    std::atomic<bool> woken_{false};
};

}  // namespace bgfetch::test

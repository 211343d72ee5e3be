// A transport that plays a script instead of touching the network, so the client's receive loop
// and every progress point can be checked byte for byte; and the base that makes a test transport
// the client's network.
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

// What a scripted peer does at a step: each call turns it into the fault a socket would give for
// it (Failed is ConnectFailed in Open, SendFailed in Send, ReceiveFailed in Receive).
enum class IoStatus {
    Ok,
    Closed,       // the peer ended the connection in order (FIN)
    NotResolved,  // Open: the name did not resolve
    Failed,       // the system reported an error; a reset among them
    TimedOut,
    Woken,      // a stop
    TlsFailed,  // the TLS layer refused: the failure set with TlsFailureIs
};

// A test transport that is also the client's network, so that `HttpClient client(std::move(t))`
// runs every connection the client opens over this one object, as over one socket that connects
// again: a script spans a redirect's new connection and one log shows every connection. The
// client owns it; each connection's socket is a stand-in that passes every call on to it, and its
// TLS is none at all: the script's bytes are what TLS would hand over.
class ReconnectingTransport : public platform::Transport, public http::Network {
public:
    std::unique_ptr<platform::Transport> NewSocket(const http::ConnectionKey& key) override
    {
        keys_.push_back(key);
        return std::make_unique<StandIn>(*this);
    }
    std::unique_ptr<platform::Transport> NewTls(std::unique_ptr<platform::Transport> lower) override
    {
        return std::make_unique<NoTls>(std::move(lower));
    }
    // The key of each connection the client asked for, in turn.
    const std::vector<http::ConnectionKey>& keys() const { return keys_; }

    // A layer that passes everything through and opens at once.
    class NoTls final : public platform::LayeredTransport {
    public:
        using LayeredTransport::LayeredTransport;
        Fault Open(const Endpoint&, std::uint32_t) override { return Fault(); }
    };

private:
    class StandIn final : public platform::Transport {
    public:
        explicit StandIn(platform::Transport& to) : to_(to) {}
        Fault Open(const Endpoint& peer, std::uint32_t timeoutMs) override
        {
            return to_.Open(peer, timeoutMs);
        }
        Fault Send(const char* data, std::size_t size, std::uint32_t timeoutMs) override
        {
            return to_.Send(data, size, timeoutMs);
        }
        Fault Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                      std::size_t* received) override
        {
            return to_.Receive(buffer, capacity, timeoutMs, received);
        }
        void Close() override { to_.Close(); }
        bool IsOpen() const override { return to_.IsOpen(); }
        void Wake() override { to_.Wake(); }
        void SetTrace(platform::Trace* trace) override { to_.SetTrace(trace); }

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
    // Results of the next opens, in turn; Ok once they are used up.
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
    // What a TlsFailed status of the script stands for, as a TLS layer would say it.
    ScriptedTransport& TlsFailureIs(Failure failure)
    {
        tlsFailure_ = failure;
        return *this;
    }
    const std::shared_ptr<TransportLog>& log() const { return log_; }

    Fault Open(const Endpoint& peer, std::uint32_t) override
    {
        log_->connects.emplace_back(std::string(peer.Bare()), peer.port);
        const IoStatus status = Pop(&connectResults_);
        open_ = status == IoStatus::Ok;
        return FaultOf(status, Failure::ConnectFailed);
    }
    Fault Send(const char* data, std::size_t size, std::uint32_t) override
    {
        const IoStatus status = Pop(&sendResults_);
        if (status == IoStatus::Ok) {
            log_->sends.emplace_back(data, size);
        }
        return FaultOf(status, Failure::SendFailed);
    }
    Fault Receive(char* buffer, std::size_t capacity, std::uint32_t, std::size_t* received) override
    {
        log_->receiveCapacities.push_back(capacity);
        *received = 0;
        if (woken_) return Failure::Stopped;
        if (steps_.empty()) return Failure::ConnectionClosed;
        Step& step = steps_.front();
        if (step.status != IoStatus::Ok) {
            const IoStatus status = step.status;
            steps_.pop_front();
            return FaultOf(status, Failure::ReceiveFailed);
        }
        std::size_t n = std::min(capacity, step.bytes.size() - step.taken);
        std::memcpy(buffer, step.bytes.data() + step.taken, n);
        step.taken += n;
        if (step.taken == step.bytes.size()) steps_.pop_front();
        *received = n;
        return n == 0 ? Failure::ConnectionClosed : Failure::None;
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
    // The fault a call answers for `status`; `failed` is what a system error means for it.
    Fault FaultOf(IoStatus status, Failure failed) const
    {
        switch (status) {
            case IoStatus::Ok:
                return Failure::None;
            case IoStatus::Closed:
                return Failure::ConnectionClosed;
            case IoStatus::NotResolved:
                return Failure::NotResolved;
            case IoStatus::Failed:
                return failed;
            case IoStatus::TimedOut:
                return Failure::TimedOut;
            case IoStatus::Woken:
                return Failure::Stopped;
            case IoStatus::TlsFailed:
                return tlsFailure_;
        }
        return failed;
    }

    std::shared_ptr<TransportLog> log_;
    std::deque<Step> steps_;
    std::deque<IoStatus> connectResults_;
    std::deque<IoStatus> sendResults_;
    bool open_ = false;
    Failure tlsFailure_ = Failure::TlsHandshakeFailed;
    std::atomic<bool> woken_{false};
};

}  // namespace bgfetch::test

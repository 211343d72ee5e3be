// The seam between the HTTP client and the network: one connection as a stack of layers (a socket,
// perhaps a tunnel through a proxy, perhaps TLS), each opened over the ones beneath it, each call
// bounded by a time-out that starts with the call (with each connect attempt) and starts again
// whenever bytes move. Every call answers a Fault: none, or what went wrong with its words, in the
// kinds of base/failure.h, so that nothing above a layer reinterprets what it said. The client's
// whole receive loop runs over it, so tests drive it with scripted bytes and the library with
// sockets; a layer sends and receives through the one below it, so waking and the time-outs stay
// the socket's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/endpoint.h"
#include "base/failure.h"
#include "platform/deadline.h"
#include "platform/memory.h"
#include "platform/thread.h"
#include "platform/trace_line.h"

namespace bgfetch::platform {

class Transport : public NoThrowNew {
public:
    virtual ~Transport() = default;

    // Opens this layer to `peer` over the layers beneath it, which are open already: a socket
    // resolves a name and connects to one of its addresses, a tunnel asks its proxy for one to
    // `peer`, TLS makes its handshake with `peer`. Stopped as soon as a Wake comes.
    virtual Fault Open(const Endpoint& peer, std::uint32_t timeoutMs) = 0;
    // Sends all `size` bytes; TimedOut only after `timeoutMs` without a byte taken.
    virtual Fault Send(const char* data, std::size_t size, std::uint32_t timeoutMs) = 0;
    // Receives at most `capacity` (> 0) bytes within `timeoutMs`, setting `*received` above 0
    // when there is no fault. An orderly end of the stream is ConnectionClosed, with nothing
    // received: whether that ends a response or cuts it short is the response's framing's to say.
    virtual Fault Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                          std::size_t* received) = 0;
    virtual void Close() = 0;
    // Closes without a word to the peer: for a connection whose other end belongs to another
    // process as well (a fork's parent), where a TLS close_notify would end the parent's session.
    // What is left of the layers may then only be destroyed.
    virtual void Abandon() { Close(); }
    virtual bool IsOpen() const = 0;
    // Callable from any thread at any moment: the wait in progress, and every later one, ends
    // with Stopped. Name resolution alone cannot be woken; a Wake during it ends the Open as soon
    // as the resolver returns.
    virtual void Wake() = 0;
    // Lines for the trace: each address a socket tries, with its result; a tunnel's exchange; the
    // TLS handshake. Null: none.
    virtual void SetTrace(Trace* trace) { (void)trace; }
};

// A layer over another, which it owns: everything but what the layer changes passes through to
// the one below, as curl's connection filters pass what they do not handle to the next.
class LayeredTransport : public Transport {
public:
    explicit LayeredTransport(std::unique_ptr<Transport> lower) : lower_(std::move(lower)) {}

    Fault Send(const char* data, std::size_t size, std::uint32_t timeoutMs) override
    {
        return lower_->Send(data, size, timeoutMs);
    }
    Fault Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                  std::size_t* received) override
    {
        return lower_->Receive(buffer, capacity, timeoutMs, received);
    }
    void Close() override { lower_->Close(); }
    void Abandon() override { lower_->Abandon(); }
    bool IsOpen() const override { return lower_->IsOpen(); }
    void Wake() override { lower_->Wake(); }
    void SetTrace(Trace* trace) override
    {
        trace_ = trace;
        lower_->SetTrace(trace);
    }

protected:
    Transport& lower() { return *lower_; }
    const Transport& lower() const { return *lower_; }
    Trace* trace() const { return trace_; }

private:
    std::unique_ptr<Transport> lower_;
    Trace* trace_ = nullptr;
};

// Where a stop from another thread finds the connection in use. The worker arms it with the
// transport whose waits a stop must end (and disarms it before that transport goes); Stop, from
// any thread, wakes what is armed and every transport armed after it.
class StopSignal {
public:
    StopSignal() = default;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Any thread.
    void Stop()
    {
        const LockGuard guard(lock_);
        stopped_ = true;
        if (armed_ != nullptr) armed_->Wake();
        stopping_.WakeAll();
    }
    // The worker, between two attempts: waits `ms`, or until a Stop. True when stopped.
    bool Pause(std::uint32_t ms)
    {
        const Deadline deadline(ms);
        const LockGuard guard(lock_);
        while (!stopped_ && !deadline.Passed()) {
            stopping_.WaitMs(lock_, deadline.LeftMs(UINT32_MAX));
        }
        return stopped_;
    }
    // The worker: `transport` (null: none) is the one a stop wakes from now on; woken at once
    // after a Stop. The lock makes the change and a concurrent Stop follow one another, so a stop
    // never reaches a transport after it was disarmed.
    void Arm(Transport* transport)
    {
        const LockGuard guard(lock_);
        armed_ = transport;
        if (stopped_ && armed_ != nullptr) armed_->Wake();
    }
    bool Stopped() const
    {
        const LockGuard guard(lock_);
        return stopped_;
    }

private:
    mutable Lock lock_;
    Condition stopping_;
    bool stopped_ = false;
    Transport* armed_ = nullptr;
};

}  // namespace bgfetch::platform

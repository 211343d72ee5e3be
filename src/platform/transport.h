// The seam between the HTTP client and the network: connect, send, receive, close, each bounded
// by a time-out that starts with the call (with each connect attempt) and starts again whenever
// bytes move. One object carries one connection at a time. The client's whole receive loop runs
// over it, so tests drive it with scripted bytes and the library with sockets; a transport that
// wraps another (TLS over a socket) sends and receives through the one below it, so waking and
// the time-outs stay the lower one's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/memory.h"
#include "platform/trace_line.h"

namespace bgfetch::platform {

enum class IoStatus {
    Ok,           // done; a receive delivered at least one byte
    Closed,       // the peer ended the connection in order (FIN): a receive that got nothing
    NotResolved,  // connect: the host name did not resolve
    Failed,       // the system reported an error; a reset connection (RST) among them
    TimedOut,     // no progress within the time-out
    Woken,        // Wake() was called: the transfer is being stopped
    TlsFailed,    // the TLS layer refused the peer or the connection: TlsFailure() says why
};

// Why a TLS transport failed (IoStatus::TlsFailed). The words of each are the client's; the
// transport's SystemReason adds the TLS library's own, where it has some.
enum class TlsProblem {
    None,
    NotBuilt,           // this build has no TLS: nothing was connected
    Handshake,          // the handshake failed for a reason other than those below
    OldProtocol,        // the server offers only TLS 1.1 or older
    Expired,            // the certificate (or one of its chain) is outside its validity period
    NameMismatch,       // the certificate is not for the host asked for
    SelfSigned,         // the server's own certificate is self-signed and not trusted
    UnknownIssuer,      // no trusted root is reached: an unknown issuer, or a missing intermediate
    CertificateOther,   // the certificate was refused for another reason (revoked, wrong usage...)
    Truncated,          // the connection ended without the server's close_notify
    Record,             // a record after the handshake could not be read or written
};

class Transport : public NoThrowNew {
public:
    virtual ~Transport() = default;

    // Resolves `host` for any address family and tries each address in the order returned, each
    // attempt bounded by `timeoutMs`, until one connects. NotResolved when the name does not
    // resolve; Woken as soon as a Wake comes; otherwise the outcome of the last attempt. The
    // last address's connection may still be under way when this answers Ok (see Connecting).
    virtual IoStatus Connect(const char* host, std::uint16_t port, std::uint32_t timeoutMs) = 0;
    // Sends all `size` bytes; fails with TimedOut only after `timeoutMs` without a byte taken.
    // The first send on a connection still under way waits for it within the same time-out.
    virtual IoStatus Send(const char* data, std::size_t size, std::uint32_t timeoutMs) = 0;
    // True from a Connect that left its connection under way until a send finds it made: a Send
    // that fails meanwhile is the connect's failure, and PeerAddress names the address.
    virtual bool Connecting() const { return false; }
    // Receives at most `capacity` (> 0) bytes within `timeoutMs`. Ok sets `*received` above 0;
    // Closed (an orderly end only) and every other status set it to 0.
    virtual IoStatus Receive(char* buffer, std::size_t capacity, std::uint32_t timeoutMs,
                             std::size_t* received) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // Callable from any thread at any moment: the wait in progress, and every later one, ends
    // with Woken. Name resolution alone cannot be woken; a Wake during it ends the Connect as
    // soon as it returns.
    virtual void Wake() = 0;

    // Lines for the trace: each address a connect tries, with its result. Null: none.
    virtual void SetTrace(Trace* trace) { (void)trace; }
    // Words about the last failure, for the outcome a host may ask for: the address of the last
    // connect attempt that failed ("127.0.0.1:8080") and the system's reason for the last call
    // that failed ("Connection refused"). Empty where unknown.
    virtual const char* PeerAddress() const { return ""; }
    virtual const char* SystemReason() const { return ""; }
    // After IoStatus::TlsFailed: why. None for every other result, and for a plain transport.
    virtual TlsProblem TlsFailure() const { return TlsProblem::None; }
};

}  // namespace bgfetch::platform

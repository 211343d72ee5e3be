// Where a handle's worker and its close stand, and the only code that moves them.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/thread.h"

namespace bgfetch {

using ThreadStarter = platform::NativeThread (*)(platform::ThreadEntry entry, void* parameter,
                                                 std::atomic<platform::NativeThread>* thread,
                                                 std::atomic<std::uint32_t>* id);

// Where a handle's worker and its close stand, and the only code that moves them. No lock: the
// host's calls and the running worker share one byte of two flags, `busy` and `stop`, moved with
// compare-exchange so that a host's stop and the worker's end are one decision (either the stop
// is set while busy, and the worker sees it, or busy is cleared first, and no stop is asked); the
// thread handle is taken out with an exchange, so that the worker and a host call never both
// close it; everything else passes between the threads with the thread's start and its end.
//
// The worker, as the flags and the thread handle show it (WorkerNow()):
//
//   Worker        busy stop thread handle  meaning
//   kNone         0    0    none           no request yet, or its worker was waited for
//   kRunning      1    0    held           a transfer is in hand
//   kStopAsked    1    1    held or taken  asked to stop: by a host call, which has taken the
//                                          thread handle out to wait for it, or by a close from
//                                          a listener (its own, or one its worker waits for)
//   kEnded        0    0    held           the worker finished by itself; the next call closes
//                                          its thread handle without waiting
//   kNotStarted   1    0    none           no thread could be created for the latest request
//
// The close: kOpen, then kClosedByHost or kClosedByListener, never back.
//
// Who may move which state, and when. "Host" is an exported call that waits for the worker: on a
// host thread, or from a listener on another handle; it holds a reference and the call lock.
// "Worker" is the worker's thread, its listener's calls included.
//
//   transition          by      from -> to
//   StartWorker         host    kNone, kNotStarted -> kRunning (busy set first), or kNotStarted
//                               when no thread is created
//   TakeThread          host    the thread handle goes to the call, which waits for the thread
//   AskStop             host    kRunning -> kStopAsked; only while busy
//   WorkerGone          host    after its wait and CloseThread: -> kNone
//   EndUnlessStopped    worker  kRunning -> kEnded, its last touch of the record; refused once a
//                               stop is asked
//   EndWorker           worker  kStopAsked -> kEnded, after OnCancel: its last touch. Once a
//                               listener closed the handle it takes the thread handle instead,
//                               unless a host call has it, closes it itself and drops the host's
//                               reference
//   CloseByHost         host    kOpen -> kClosedByHost
//   CloseByListener     worker  kOpen -> kClosedByListener, and kRunning -> kStopAsked, while the
//                               worker is inside a listener operation: by its own listener, or by
//                               another worker's that it waits for in a call (handle.cpp tells)
//
// The rules that follow: a listener's HttpRequest for its own handle answers null (its stop
// would wait for the thread it runs on), and its HttpCloseHandle only asks the stop and leaves
// the rest of the close to its worker's end; so do a listener's calls on another handle whose
// worker waits, through a chain of such calls, for the caller's own worker. A host's HttpRequest
// supersedes: it takes the thread handle, asks a stop while busy, waits, and starts anew unless a
// listener closed the handle meanwhile. A host's HttpCloseHandle closes an open handle, then stops
// and waits in the same way, and the host's reference goes. Whoever drops the last reference frees
// the record.
class HandleState {
public:
    enum class Worker : std::uint8_t { kNone, kRunning, kStopAsked, kEnded, kNotStarted };
    enum class Close : std::uint8_t { kOpen, kClosedByHost, kClosedByListener };

    HandleState() = default;
    HandleState(const HandleState&) = delete;
    HandleState& operator=(const HandleState&) = delete;

    // Host. Sets busy, then starts the thread with `start`, which stores its handle and
    // identifier before it runs. The thread's handle; null when none was created.
    platform::NativeThread StartWorker(ThreadStarter start, platform::ThreadEntry entry,
                                       void* parameter);
    // Host. The thread handle, taken out before the wait; null when there is none.
    platform::NativeThread TakeThread();
    // Host. Asks the worker to stop if it still has its transfer in hand: true when the stop is
    // asked (now or before), and the worker will then see it; false when the worker had ended.
    bool AskStop();
    // Host. The thread it took has ended and its handle is closed.
    void WorkerGone();
    // Host. True for the call that closes an open handle; false when it was closed already.
    bool CloseByHost();

    // Worker. Whether a stop was asked: by the host, or by a close from a listener.
    bool StopAsked() const;
    // A listener, while the worker is inside a listener operation: its own, or another worker's
    // whose call this worker waits for. Closes an open handle and asks the stop; the worker ends
    // the close. True when it closed the handle.
    bool CloseByListener();
    // Worker, after its last listener call. Ends the transfer (its last touch of the record) and
    // answers true, unless a stop was asked: false, and the worker tells its listener and ends
    // with EndWorker.
    bool EndUnlessStopped();
    // Worker, its last step after a stop. True when a listener closed the handle and no host call
    // has taken the thread handle: the worker has closed it itself, and the host's reference is
    // left for it to drop. False otherwise, and then it has called EndTransfer.
    bool EndWorker();

    // An exported call of a host thread under way. The host's own reference is there from the
    // start.
    void AddReference();
    // True when these were the last references: the caller frees the record.
    bool DropReferences(std::uint32_t count);

    // True when the calling thread is the handle's worker, that is, inside one of its listener's
    // operations.
    bool CalledByOwnWorker() const;
    // Whether the worker still has its transfer in hand. Once false, the worker has written its
    // outcome and touches nothing more of the request.
    bool Busy() const;
    Close Closed() const;
    // A snapshot for tests: exact while nothing moves the state.
    Worker WorkerNow() const;
    std::uint32_t References() const;

private:
    // Worker: busy and stop cleared together.
    void EndTransfer();

    // kBusy: set by the host before it starts a worker; cleared by the worker as its last action.
    // kStop: set while busy, by the host or a close from a listener, to stop the transfer; cleared
    // with busy.
    static constexpr std::uint8_t kBusy = 1;
    static constexpr std::uint8_t kStop = 2;
    std::atomic<std::uint8_t> flags_{0};
    // Stored before the worker runs; taken out by whoever closes it.
    std::atomic<platform::NativeThread> thread_{nullptr};
    // Read without the lock, to tell a listener's call for its own handle; 0 once the thread
    // handle is closed.
    std::atomic<std::uint32_t> threadId_{0};
    std::atomic<Close> closed_{Close::kOpen};
    // One for the host until its close has taken effect, and one for each exported call of a host
    // thread under way.
    std::atomic<std::uint32_t> references_{1};
};

}  // namespace bgfetch

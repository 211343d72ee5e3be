#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/trace_sink.h"

namespace bgfetch::platform {
namespace {

// The trace's descriptor, chosen once before any line; never closed: the process ends it.
int traceFd = -1;
// A FIFO's reader may go away: writing then raises SIGPIPE, which is kept from the host.
bool traceIsPipe = false;
bool gaveUp = false;  // under the trace's own lock, as every write

// One write, with SIGPIPE held back on this thread and, when this write raised it, taken away
// again, so that the host's own handling of the signal never sees the trace's.
ssize_t WriteWithoutSigpipe(const char* data, std::size_t size)
{
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t written = ::write(traceFd, data, size);
    const int error = errno;
    if (written < 0 && error == EPIPE && !wasPending) {
        const timespec now = {0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

}  // namespace

bool OpenTraceSink(const char* setting)
{
    if (std::strcmp(setting, "stderr") == 0 || std::strcmp(setting, "1") == 0) {
        traceFd = STDERR_FILENO;
        return true;
    }
    // O_NONBLOCK: opening a FIFO without a reader fails at once (ENXIO) instead of waiting for
    // one, and a full FIFO refuses a line instead of holding a worker. A file ignores it.
    traceFd =
        ::open(setting, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (traceFd < 0) {
        return false;
    }
    struct stat status {};
    traceIsPipe = ::fstat(traceFd, &status) == 0 && S_ISFIFO(status.st_mode);
    return true;
}

bool WriteTraceSink(const char* line, std::size_t size)
{
    if (gaveUp) {
        return false;
    }
    // O_APPEND places each write at the end as a whole; a short write goes on where it stopped.
    // A FIFO takes a line of up to PIPE_BUF bytes whole or not at all. A line that would have to
    // wait ends the trace rather than be dropped: a trace with lines missing from its middle
    // would tell a wrong story, and the reader is behind or gone.
    while (size > 0) {
        const ssize_t written =
            traceIsPipe ? WriteWithoutSigpipe(line, size) : ::write(traceFd, line, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EPIPE)) {
            gaveUp = true;
            return false;
        }
        if (written <= 0) return true;
        line += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace bgfetch::platform

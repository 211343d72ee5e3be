#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/trace_sink.h"

namespace bgfetch::platform {
namespace {

// The trace's descriptor, chosen once before any line; never closed: the process ends it.
int traceFd = -1;

}  // namespace

bool OpenTraceSink(const char* setting)
{
    if (std::strcmp(setting, "stderr") == 0 || std::strcmp(setting, "1") == 0) {
        traceFd = STDERR_FILENO;
        return true;
    }
    traceFd = ::open(setting, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    return traceFd >= 0;
}

void WriteTraceSink(const char* line, std::size_t size)
{
    // O_APPEND places each write at the end as a whole; a short write goes on where it stopped.
    while (size > 0) {
        const ssize_t written = ::write(traceFd, line, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        line += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace bgfetch::platform

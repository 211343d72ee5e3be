#include <windows.h>

#include <cstring>

#include "platform/trace_sink.h"

namespace bgfetch::platform {
namespace {

// The trace's destination, chosen once before any line.
HANDLE traceFile = INVALID_HANDLE_VALUE;
bool toDebugger = false;

}  // namespace

bool OpenTraceSink(const char* setting)
{
    if (std::strcmp(setting, "stderr") == 0 || std::strcmp(setting, "1") == 0) {
        traceFile = ::GetStdHandle(STD_ERROR_HANDLE);
        return traceFile != nullptr && traceFile != INVALID_HANDLE_VALUE;
    }
    if (std::strcmp(setting, "debug") == 0) {
        toDebugger = true;
        return true;
    }
    // Appending: each write goes to the end of the file, whoever else writes to it. A new file
    // takes the access rights that its directory passes on. Opening a named pipe never waits (all
    // instances busy fails at once), but its handle would wait in every write for a reader that is
    // behind: only a disk file is taken.
    HANDLE file = ::CreateFileA(setting, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        return false;
    }
    traceFile = file;
    return true;
}

bool WriteTraceSink(const char* line, std::size_t size)
{
    if (toDebugger) {
        ::OutputDebugStringA(line);  // the line is NUL-terminated
        return true;
    }
    DWORD written = 0;
    ::WriteFile(traceFile, line, static_cast<DWORD>(size), &written, nullptr);
    return true;
}

}  // namespace bgfetch::platform

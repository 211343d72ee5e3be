#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "file_system.h"

namespace bgfetch::tool {
namespace {

int ErrnoOf(DWORD error)
{
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        default:
            return EIO;
    }
}

}  // namespace

FilePlace PlaceOf(const std::string& path)
{
    FilePlace place;
    place.path = path;
    // NUL, CON, a named pipe: what is there is opened and asked what kind of file it is.
    HANDLE handle = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        DWORD type = GetFileType(handle);
        place.inPlace = type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
        place.exists = true;
        BY_HANDLE_FILE_INFORMATION information{};
        place.hardLinked = type == FILE_TYPE_DISK &&
                           GetFileInformationByHandle(handle, &information) != 0 &&
                           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                           information.nNumberOfLinks > 1;
        CloseHandle(handle);
    }
    return place;
}

namespace {

// A stream over `fd` (or null when `fd` is not a descriptor, with errno kept); without one the
// descriptor is closed and a file `created` (when not null) is removed again.
std::FILE* StreamOf(int fd, const char* created)
{
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) {
        int error = errno;
        _close(fd);
        if (created != nullptr) DeleteFileA(created);
        errno = error;
    }
    return file;
}

}  // namespace

std::FILE* CreateNewFile(const std::string& path)
{
    return StreamOf(_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE),
                    path.c_str());
}

std::FILE* OpenExisting(const std::string& path)
{
    // A file with the read-only attribute is refused here (EACCES), as a replacement would be.
    return StreamOf(_open(path.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT), nullptr);
}

int TruncateFile(std::FILE* file)
{
    return _chsize(_fileno(file), 0) == 0 ? 0 : errno;
}

bool PathExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void CopyPermissions(const std::string&, const std::string&) {}

int MoveOver(const std::string& from, const std::string& to)
{
    // rename() refuses an existing target on Windows; MoveFileEx replaces it in one step.
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) {
        return 0;
    }
    return ErrnoOf(GetLastError());
}

void FailWritesBeyondFileSizeLimit() {}

}  // namespace bgfetch::tool

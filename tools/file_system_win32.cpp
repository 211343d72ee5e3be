#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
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

void FileHold::Release()
{
    if (descriptor_ != kNone) {
        CloseHandle(reinterpret_cast<HANDLE>(descriptor_));
        descriptor_ = kNone;
    }
}

namespace {

constexpr int kHoldTries = 8;  // a name that comes and goes meanwhile is looked at again

// A file that a killed run could have left: a plain file on disk with one name, not a link.
bool MayTakeOver(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION information{};
    return GetFileType(handle) == FILE_TYPE_DISK &&
           GetFileInformationByHandle(handle, &information) != 0 &&
           (information.dwFileAttributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
           information.nNumberOfLinks == 1;
}

}  // namespace

std::FILE* CreateHeldFile(const std::string& path, FileHold* hold)
{
    for (int attempt = 0; attempt < kHoldTries; ++attempt) {
        // Shared for deletion only: the run renames or removes it while it holds it, and no other
        // run opens it for writing until its last handle is closed (the run ended).
        HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        const bool made = handle != INVALID_HANDLE_VALUE;
        if (!made) {
            const DWORD error = GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
                errno = ErrnoOf(error);
                return nullptr;
            }
            handle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (handle == INVALID_HANDLE_VALUE) {
                if (GetLastError() == ERROR_FILE_NOT_FOUND) continue;  // removed meanwhile
                errno = EEXIST;  // held by a live run (a sharing violation), or no file
                return nullptr;
            }
            if (!MayTakeOver(handle) || SetFilePointer(handle, 0, nullptr, FILE_BEGIN) != 0 ||
                SetEndOfFile(handle) == 0) {
                CloseHandle(handle);
                errno = EEXIST;
                return nullptr;
            }
        }
        HANDLE held = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &held, 0, FALSE,
                            DUPLICATE_SAME_ACCESS) == 0) {
            errno = ErrnoOf(GetLastError());
            CloseHandle(handle);
            if (made) DeleteFileA(path.c_str());
            return nullptr;
        }
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
        if (fd < 0) {
            CloseHandle(handle);
            CloseHandle(held);
            if (made) DeleteFileA(path.c_str());
            errno = EMFILE;
            return nullptr;
        }
        // Without a stream the descriptor is closed, and a file made here removed (once the hold
        // below is closed too).
        std::FILE* file = StreamOf(fd, made ? path.c_str() : nullptr);
        if (file == nullptr) {
            const int error = errno;
            CloseHandle(held);
            errno = error != 0 ? error : EIO;
            return nullptr;
        }
        *hold = FileHold(reinterpret_cast<std::intptr_t>(held));
        return file;
    }
    errno = EEXIST;
    return nullptr;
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

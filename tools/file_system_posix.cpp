#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "file_system.h"

namespace bgfetch::tool {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on a path's links

// The target of the link `path`, as a path that is valid from the current directory.
bool ReadLink(const std::string& path, std::string* target)
{
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            return false;
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            target->assign(buffer.data(), static_cast<std::size_t>(length));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    std::size_t slash = path.rfind('/');
    if (!target->empty() && (*target)[0] != '/' && slash != std::string::npos) {
        target->insert(0, path.substr(0, slash + 1));
    }
    return true;
}

}  // namespace

FilePlace PlaceOf(const std::string& path)
{
    FilePlace place;
    std::string current = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        // /dev/stdout and /dev/fd/N lead here: names of open descriptors, which another file
        // put in their place would not reach.
        if (current.compare(0, 6, "/proc/") == 0) {
            place.inPlace = true;
            return place;
        }
        struct stat status {};
        if (lstat(current.c_str(), &status) != 0) {
            place.path = current;  // nothing there yet: a new file
            return place;
        }
        if (!S_ISLNK(status.st_mode)) {
            place.inPlace = !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
            place.path = current;
            place.exists = true;
            place.hardLinked = S_ISREG(status.st_mode) && status.st_nlink > 1;
            return place;
        }
        std::string target;
        if (!ReadLink(current, &target)) {
            break;
        }
        current = target;
    }
    // A loop of links, or one that cannot be read: opening it reports why, and nothing is removed.
    place.inPlace = true;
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
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        int error = errno;
        close(fd);
        if (created != nullptr) unlink(created);
        errno = error;
    }
    return file;
}

}  // namespace

std::FILE* CreateNewFile(const std::string& path)
{
    return StreamOf(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666),
                    path.c_str());
}

void FileHold::Release()
{
    if (descriptor_ != kNone) {
        close(static_cast<int>(descriptor_));
        descriptor_ = kNone;
    }
}

namespace {

constexpr int kHoldTries = 8;  // a name that comes and goes meanwhile is looked at again

// The same file as `path` names now: not removed nor replaced since `fd` was opened.
bool StillNamed(int fd, const std::string& path)
{
    struct stat held {};
    struct stat named {};
    return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A file that a killed run of this user's could have left: plain, with one name, its own.
bool MayTakeOver(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
           status.st_uid == geteuid();
}

}  // namespace

std::FILE* CreateHeldFile(const std::string& path, FileHold* hold)
{
    for (int attempt = 0; attempt < kHoldTries; ++attempt) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        const bool made = fd >= 0;
        if (!made) {
            if (errno != EEXIST) {
                return nullptr;
            }
            // Never through a link, and never waiting for a FIFO's reader.
            fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT) continue;  // removed meanwhile: made anew
                errno = EEXIST;
                return nullptr;
            }
        }
        // A live run holds its file's lock until the file is renamed or removed. A file just made
        // that another run locked first (taking it for a stale one) is that run's now.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const bool unsupported = errno != EWOULDBLOCK;
            if (!made || !unsupported) {
                close(fd);
                errno = EEXIST;
                return nullptr;
            }
            // A file system without locks: a new file is written unheld; none is taken over.
        }
        if (!StillNamed(fd, path)) {
            close(fd);  // renamed or removed by its run before the lock was had: look again
            continue;
        }
        if (!made && (!MayTakeOver(fd) || ftruncate(fd, 0) != 0)) {
            close(fd);
            errno = EEXIST;
            return nullptr;
        }
        const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (held < 0) {
            const int error = errno;
            close(fd);
            if (made) unlink(path.c_str());
            errno = error;
            return nullptr;
        }
        // Without a stream the descriptor is closed, and a file made here removed.
        std::FILE* file = StreamOf(fd, made ? path.c_str() : nullptr);
        if (file == nullptr) {
            const int error = errno;
            close(held);
            errno = error;
            return nullptr;
        }
        *hold = FileHold(held);
        return file;
    }
    errno = EEXIST;
    return nullptr;
}

std::FILE* OpenExisting(const std::string& path)
{
    return StreamOf(open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC), nullptr);
}

int TruncateFile(std::FILE* file)
{
    return ftruncate(fileno(file), 0) == 0 ? 0 : errno;
}

bool PathExists(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;  // a dangling link takes the name too
}

void CopyPermissions(const std::string& from, const std::string& to)
{
    struct stat status {};
    if (stat(from.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        chmod(to.c_str(), status.st_mode & 07777);
    }
}

int MoveOver(const std::string& from, const std::string& to)
{
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void FailWritesBeyondFileSizeLimit()
{
    signal(SIGXFSZ, SIG_IGN);
}

}  // namespace bgfetch::tool

#include <fcntl.h>
#include <signal.h>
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

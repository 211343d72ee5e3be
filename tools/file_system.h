// What the tool needs from the file system to replace a file only once a whole body is written,
// one implementation file per system (file_system_posix.cpp, file_system_win32.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace bgfetch::tool {

// Where a body written to `path` goes.
struct FilePlace {
    // A device, a pipe, a socket or a name that the system gives an open descriptor
    // (/dev/stdout): written straight to, never replaced and never removed.
    bool inPlace = false;
    // Otherwise the file that `path` leads to once symbolic links are followed, existing or not,
    // so that replacing it keeps the links.
    std::string path;
    bool exists = false;
    // A file with more than one name (hard links): replacing it would part it from the others.
    bool hardLinked = false;
};
FilePlace PlaceOf(const std::string& path);

// Creates `path` for writing in binary, only when nothing has that name: null with errno set
// otherwise (EEXIST when the name is taken).
std::FILE* CreateNewFile(const std::string& path);

// What keeps a temporary file held while a run writes it and until it is renamed or removed: a
// second descriptor (a handle on Windows) of the same open file, which keeps the lock (on Windows
// the sharing mode) after the stream is closed. Move-only; released once.
class FileHold {
public:
    FileHold() = default;
    explicit FileHold(std::intptr_t descriptor) : descriptor_(descriptor) {}
    FileHold(FileHold&& other) noexcept : descriptor_(other.descriptor_)
    {
        other.descriptor_ = kNone;
    }
    FileHold& operator=(FileHold&& other) noexcept
    {
        if (this != &other) {
            Release();
            descriptor_ = other.descriptor_;
            other.descriptor_ = kNone;
        }
        return *this;
    }
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;
    ~FileHold() { Release(); }
    void Release();

private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t descriptor_ = kNone;
};

// Creates the temporary file `path` for writing in binary, held (see FileHold) for as long as
// `*hold` is; or takes over a stale one: a file of that name that no run holds (a run killed
// before it could remove it), a plain file of this user's with one name, which is emptied. Null
// with errno set otherwise: EEXIST when a live run holds the name, or something else has it (a
// directory, a link), so that the next name is tried.
std::FILE* CreateHeldFile(const std::string& path, FileHold* hold);

// Opens the existing `path` for writing in binary without truncating it, as the system's own
// permission check decides (a file without write permission is refused, except for a user whom
// the system lets write anything): null with errno set when it cannot be.
std::FILE* OpenExisting(const std::string& path);

// Empties a file opened with OpenExisting, before it is written from its start. 0, or an errno
// value.
int TruncateFile(std::FILE* file);

// True when something has the name `path`.
bool PathExists(const std::string& path);

// Gives `to` the permissions of `from` when `from` is an existing file; nothing otherwise.
void CopyPermissions(const std::string& from, const std::string& to);

// Renames `from` to `to`, replacing what `to` names, in one step. 0, or an errno value.
int MoveOver(const std::string& from, const std::string& to);

// Writes beyond a file-size limit fail (EFBIG) instead of ending the process, so that the tool can
// clean up and report them.
void FailWritesBeyondFileSizeLimit();

}  // namespace bgfetch::tool

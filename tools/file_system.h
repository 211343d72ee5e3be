// What the tool needs from the file system to replace a file only once a whole body is written,
// one implementation file per system (file_system_posix.cpp, file_system_win32.cpp).
#pragma once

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

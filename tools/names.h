// The names that the tool gives the files of several URLs: pure functions, tested from a table.
#pragma once

#include <string>

namespace bgfetch::tool {

// The name a body is saved under when several URLs are given: the last segment of the path,
// without query or fragment, percent-decoded as wget does; "index.html" when there is none.
// The name always stays in the current directory and names a file on every system: "." and ".."
// give "index.html", a byte that no file system takes in a name ('/', '\', a control byte, one
// of Windows' reserved characters, also when decoded) becomes '_', as does a trailing '.' or
// ' ' (which Windows drops), and a Windows device name (CON, NUL, COM1, "nul.txt", ...) gets a
// '_' in front.
std::string NameFromUrl(const std::string& url);

// `name` for 0, "name.N" for N.
std::string NumberedName(const std::string& name, int index);

}  // namespace bgfetch::tool

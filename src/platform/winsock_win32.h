// The process's start of Winsock, shared by the socket transport and the DLL's unload.
#pragma once

namespace bgfetch::platform {

// Starts Winsock 2.0 unless a start-up has already succeeded; false when it failed.
bool StartNetwork();
// Undoes the one successful start-up, if there was one. Called once, when the DLL is unloaded.
void ReleaseNetwork();

}  // namespace bgfetch::platform

// The end of the process's start of Winsock (StartNetwork, in socket.h), for the DLL's unload.
#pragma once

namespace bgfetch::platform {

// Undoes the one successful start-up, if there was one. Called once, when the DLL is unloaded.
void ReleaseNetwork();

}  // namespace bgfetch::platform

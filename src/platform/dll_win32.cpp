// The DLL's entry. Loading runs nothing of the library's own and thread start and end are
// ignored; unloading releases Winsock if a transport started it.
#include <windows.h>

#include "platform/winsock_win32.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID reserved)
{
    // With `reserved` set the process is ending: other threads are already gone and Winsock must
    // not be called from here any more.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        bgfetch::platform::ReleaseNetwork();
    }
    return TRUE;
}

// The DLL's entry. Loading runs nothing of the library's own; unloading releases Winsock if a
// transport started it. Each worker thread holds a reference to the DLL until its last
// instruction (thread_win32.cpp), so the unload comes with the host's FreeLibrary or, when a
// worker whose listener closed its own handle is still ending then, on that worker's thread as it
// ends.
#include <windows.h>

#include "platform/winsock_win32.h"

#if defined(BGFETCH_NO_THREAD_CALLBACKS)
// mingw-w64's DLL start-up code (dllcrt2.o) calls the run-time's thread-local storage initialiser
// through this pointer, and its reference to it is what links the run-time's tlssup.o: the DLL's
// thread-local storage directory, whose two callbacks the loader runs at the start and the end of
// every thread of the process. Defined here as null, that object and the directory stay out, and
// DisableThreadLibraryCalls below can take effect, so that nothing of the DLL runs when the host's
// threads start and end. What the callbacks would do is not needed here: there are no
// thread-local variables with initialisers, and the second callback would only free the emulated
// thread-local data of a thread that threw a C++ exception (the C++ run-time's exception state, a
// few dozen bytes, now left to the process).
extern "C" const PIMAGE_TLS_CALLBACK __dyn_tls_init_callback = nullptr;
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        // No DLL_THREAD_ATTACH and DLL_THREAD_DETACH calls for the host's threads. Refused (and
        // harmless) when the DLL has a thread-local storage directory, as the build with
        // winpthread does.
        ::DisableThreadLibraryCalls(module);
    }
    // With `reserved` set the process is ending: other threads are already gone and Winsock must
    // not be called from here any more.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        bgfetch::platform::ReleaseNetwork();
    }
    return TRUE;
}

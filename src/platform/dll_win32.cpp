// The DLL's entry. Loading runs nothing of the library's own; unloading releases what outlives
// the handles (kept connections), what TLS kept for the process (secur32 and its credentials) and
// Winsock, if a transport started them. Each
// worker thread holds a reference to the DLL until its last instruction (thread_win32.cpp), so the
// unload comes with the host's FreeLibrary or, when a worker whose listener closed its own handle
// is still ending then, on that worker's thread as it ends.
#include <windows.h>

#include <atomic>

#include "platform/thread.h"
#include "platform/tls_backend.h"
#include "platform/winsock_win32.h"

#if defined(BGFETCH_NO_THREAD_CALLBACKS)
// The DLL's start-up code refers to this pointer, and that reference is what links in the
// run-time's thread-local storage directory. Defined here as null, the directory stays out, so
// that DisableThreadLibraryCalls below takes effect and nothing of the DLL runs when the host's
// threads start and end. The library needs none of the directory's callbacks: it has no
// thread-local variables with initialisers.
extern "C" const PIMAGE_TLS_CALLBACK __dyn_tls_init_callback = nullptr;
#endif

namespace bgfetch::platform {
namespace {

std::atomic<void (*)()> atUnload{nullptr};

}  // namespace

// Gives back the TLS slot of ThreadValue (thread_win32.cpp).
void ReleaseThreadValues();

void RunAtUnload(void (*release)())
{
    atUnload.store(release);
}

}  // namespace bgfetch::platform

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
        if (void (*release)() = bgfetch::platform::atUnload.exchange(nullptr)) release();
        bgfetch::platform::ReleaseTlsBackend();
        bgfetch::platform::ReleaseNetwork();
        bgfetch::platform::ReleaseThreadValues();
    }
    return TRUE;
}

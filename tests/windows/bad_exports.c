/* Stand-ins for bgfetch.dll, each built with one fault that the export check must report. Built
 * with FAULT_TLS alone it has the right exports, and only the thread-local storage directory that
 * mingw-w64's start-up code brings. */
#include <stddef.h>

#if defined(FAULT_DECORATED)
#define OPEN_CALL __stdcall /* exported as HttpOpenHandle@0 */
#else
#define OPEN_CALL __cdecl
#endif

#if defined(FAULT_ORDINALS)
#define EXPORTED /* names and ordinals come from bad_ordinals.def */
#else
#define EXPORTED __declspec(dllexport)
#endif

#if defined(FAULT_IMPORT)
#include <pthread.h>
#endif

EXPORTED void* OPEN_CALL HttpOpenHandle(void)
{
    return NULL;
}

EXPORTED void* __cdecl HttpRequest(void* handle, const char* url, void* listener)
{
    (void)url;
    (void)listener;
    return handle;
}

EXPORTED void __cdecl HttpCloseHandle(void* handle)
{
    (void)handle;
#if defined(FAULT_IMPORT)
    (void)pthread_self(); /* from libwinpthread-1.dll */
#endif
}

EXPORTED int __cdecl HttpGetOutcome(void* handle, void* outcome)
{
    (void)handle;
    (void)outcome;
    return 0;
}

EXPORTED int __cdecl HttpCheckUrl(const char* url, char* why, unsigned size)
{
    (void)url;
    (void)why;
    return (int)size;
}

EXPORTED int __cdecl HttpSetOption(int option, int value)
{
    return option + value;
}

EXPORTED int __cdecl HttpGetBodyCount(void* handle, void* received, void* length)
{
    (void)received;
    (void)length;
    return handle != NULL;
}

#if defined(FAULT_EXTRA)
EXPORTED int __cdecl HttpWaitThread(void* thread, unsigned timeoutMs)
{
    (void)thread;
    return (int)timeoutMs;
}
#endif

// The library's exported functions. No exception leaves them: running out of memory gives the
// null result a host expects for a failure.
#include <new>

#include "bgfetch.h"
#include "handle.h"

extern "C" {

BGFETCH_API HttpHandle* BGFETCH_CALL HttpOpenHandle(void)
{
    return new (std::nothrow) HttpHandle;
}

BGFETCH_API void* BGFETCH_CALL HttpRequest(HttpHandle* handle, const char* url,
                                           HttpListener* listener)
{
    try {
        return bgfetch::ExportedRequest(handle, url, listener, bgfetch::platform::StartThread);
    } catch (...) {
        return nullptr;
    }
}

BGFETCH_API void BGFETCH_CALL HttpCloseHandle(HttpHandle* handle)
{
    try {
        bgfetch::ExportedClose(handle);
    } catch (...) {
    }
}

}  // extern "C"

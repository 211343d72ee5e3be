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
    if (handle == nullptr) {
        return nullptr;
    }
    try {
        return bgfetch::StartRequest(handle, url, listener, bgfetch::platform::StartThread);
    } catch (...) {
        return nullptr;
    }
}

BGFETCH_API void BGFETCH_CALL HttpCloseHandle(HttpHandle* handle)
{
    if (handle == nullptr) {
        return;
    }
    bgfetch::StopWorker(handle);
    delete handle;
}

}  // extern "C"

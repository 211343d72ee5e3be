// The library's exported functions. No exception leaves them: running out of memory gives the
// null result a host expects for a failure.
#include <new>

#include "bgfetch.h"
#include "handle.h"
#include "http/failure.h"
#include "process_settings.h"
#include "normalise_url.h"

extern "C" {

BGFETCH_API HttpHandle* BGFETCH_CALL HttpOpenHandle(void)
{
    // Runs before On() is asked, so that the very first open can already be traced.
    bgfetch::trace::Start();
    HttpHandle* handle = new (std::nothrow) HttpHandle;
    if (bgfetch::trace::On())
        bgfetch::trace::Write(handle, 0, handle ? "open" : "open: out of memory");
    return handle;
}

BGFETCH_API void* BGFETCH_CALL HttpRequest(HttpHandle* handle, const char* url,
                                           HttpListener* listener)
{
    try {
        // Null also comes back without an exception, for instance when the handle's own listener
        // makes the call.
        return bgfetch::RequestOnHandle(handle, url, listener, bgfetch::platform::StartThread);
    } catch (...) {
        return nullptr;
    }
}

BGFETCH_API void BGFETCH_CALL HttpCloseHandle(HttpHandle* handle)
{
    // Written before the close, because CloseRequestHandle may free the record behind the handle.
    if (handle != nullptr && bgfetch::trace::On()) bgfetch::trace::Write(handle, 0, "close");
    try {
        bgfetch::CloseRequestHandle(handle);
    } catch (...) {
    }
}

BGFETCH_API int32_t BGFETCH_CALL HttpGetOutcome(HttpHandle* handle, HttpOutcome* outcome)
{
    try {
        return bgfetch::GetOutcome(handle, outcome);
    } catch (...) {
        // The same answer as for a null handle; the BGFETCH_FAILURE_* values start at 0, so -1
        // cannot be mistaken for one.
        return -1;
    }
}

BGFETCH_API int32_t BGFETCH_CALL HttpGetBodyCount(HttpHandle* handle, uint64_t* received,
                                                  int64_t* length)
{
    try {
        return bgfetch::GetBodyCount(handle, received, length);
    } catch (...) {
        return -1;
    }
}

BGFETCH_API int32_t BGFETCH_CALL HttpCheckUrl(const char* url, char* why, uint32_t size)
{
    bgfetch::http::HostRefusal refusal;
    const bgfetch::Failure failure = bgfetch::CheckRequestUrl(url, &refusal);
    if (why != nullptr && size != 0) {
        why[0] = '\0';
        if (failure != bgfetch::Failure::None) {
            // The words HttpGetOutcome gives: a refused name is named, with IDNA's reason.
            bgfetch::http::OutcomeFacts facts;
            facts.host = refusal.host;
            facts.systemReason = refusal.reason;
            bgfetch::http::DescribeFailure(failure, facts, why, size);
        }
    }
    return bgfetch::http::FailureClass(failure);
}

BGFETCH_API int32_t BGFETCH_CALL HttpSetOption(int32_t option, int32_t value)
{
    switch (option) {
        case BGFETCH_OPTION_KEEP_CONNECTIONS:
            return bgfetch::SetKeepSeconds(value) ? 1 : 0;
        case BGFETCH_OPTION_RESUME:
            return bgfetch::SetResumeAttempts(value) ? 1 : 0;
        default:
            return 0;
    }
}

}  // extern "C"

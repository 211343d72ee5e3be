/*
 * bgfetch: background HTTP/1.1 downloads.
 *
 * A host opens a handle, starts a GET on it with a URL and a listener of its own, and closes the
 * handle when it is done:
 *
 *     HttpHandle* handle = HttpOpenHandle();
 *     void* thread = HttpRequest(handle, "example.org/file", &listener);
 *     HttpWaitThread(thread, BGFETCH_WAIT_FOREVER);   // or carry on and look again later
 *     HttpCloseHandle(handle);
 *
 * Each request runs on a worker thread of its own. Every listener operation is called on that
 * worker thread, never on the thread that called HttpRequest. On Windows that thread's stack is a
 * reservation of 256 KiB, whatever the executable's default, so that a 32-bit host can run
 * thousands of transfers at once; the library's own calls took at most 53 KiB of it when
 * measured, and a listener operation should keep within 128 KiB.
 *
 * Rules a host keeps:
 *  - Make the calls on one handle from one thread at a time. Calls that overlap all the same take
 *    turns (each waits for the one before it, in no order that the host chooses); distinct handles
 *    are independent and may be used from different threads at once.
 *  - A listener stays valid until the transfer started with it has ended: until its worker thread
 *    has ended, or until the next HttpRequest or HttpCloseHandle on the same handle has returned.
 *  - A listener operation does not wait (with HttpWaitThread, or on anything of the host's) for a
 *    thread that may be inside HttpRequest, HttpCloseHandle, HttpGetOutcome or HttpGetBodyCount
 *    for the operation's own handle, whether a host thread or another worker: those calls wait
 *    for the worker on which the operation runs. The library's own calls made from a listener
 *    never wait for that worker: not for its own handle (see each function), and not for another
 *    handle whose worker waits for it (see "Calls between listeners" below).
 *  - A handle passed to HttpCloseHandle is never used again.
 *
 * What is reported: progress while a response arrives, the whole body of a response whose final
 * status is 200 (after any redirect followed), and the end of a transfer that the host stopped.
 * A failed transfer (bad URL, name not resolved, connection failed, broken response, a status
 * other than 200) makes no call of its own; the host sees the worker thread end without
 * OnComplete. A host that does not wait for the worker polls HttpWaitThread(thread, 0), or asks
 * HttpGetOutcome, which answers BGFETCH_FAILURE_NOT_ENDED until the transfer has ended.
 *
 * Usable from C and C++. On 32-bit Windows the functions are cdecl and the listener operations
 * thiscall, as a C++ compiler for that platform calls virtual member functions.
 */
#ifndef BGFETCH_H
#define BGFETCH_H

#include <stdint.h>

/* BGFETCH_VERSION_MAJOR, _MINOR, _PATCH and _STRING: the version of this header and of the
 * library built with it, in a header that the build makes and installs beside this one. */
#include "bgfetch_version.h"

#if defined(_WIN32)
#define BGFETCH_CALL __cdecl
#if defined(BGFETCH_STATIC)
#define BGFETCH_API
#elif defined(BGFETCH_BUILDING)
#define BGFETCH_API __declspec(dllexport)
#else
#define BGFETCH_API __declspec(dllimport)
#endif
#if defined(_M_IX86) || defined(__i386__)
#define BGFETCH_THISCALL __thiscall
#else
#define BGFETCH_THISCALL
#endif
#else
#define BGFETCH_CALL
#define BGFETCH_API __attribute__((visibility("default")))
#define BGFETCH_THISCALL
#endif

/* HttpWaitThread's time-out for a wait without limit. */
#define BGFETCH_WAIT_FOREVER 0xFFFFFFFFu

#ifdef __cplusplus
extern "C" {
#endif

/* A request handle. Opaque: the host holds a pointer and never looks inside. */
typedef struct HttpHandle HttpHandle;

#ifdef __cplusplus
}

/*
 * The host's listener. Implement the three operations; the library calls them through this
 * class's table of virtual operations by position. A class derived from it may declare other
 * virtual functions, a virtual destructor or another base: the compiler keeps these three where
 * this class puts them. Only a host that lays out the table itself (from C) puts them first, in
 * this order. The library never creates, copies or destroys the object. Operations must not
 * throw.
 */
class HttpListener {
public:
    /* The body of a response with final status 200, whole, in one call. `data` holds `length`
     * bytes followed by one 0 byte; the body may itself contain 0 bytes. The buffer is the
     * library's and valid only until this call returns. Called at most once per transfer, after
     * every OnProgress. */
    virtual void OnComplete(const char* data, uint32_t length) = 0;

    /* Progress of the current response, after a completed receive, before its bytes are counted:
     * `announcedLength` is the response's Content-Length as a decimal number (0 until the header
     * block is in, without one, or when it does not begin with digits); `receivedSoFar` counts the
     * bytes of the current response (status line, headers and body as received) that arrived
     * before the receive being reported. The first call of each response, and of each response
     * after a followed redirect, reports 0 and 0. No calls are made while a chunked body arrives.
     * While it runs, nothing is received. */
    virtual void OnProgress(int32_t announcedLength, uint32_t receivedSoFar) = 0;

    /* A transfer that the host stopped (by a new HttpRequest on the handle, or HttpCloseHandle)
     * has ended, whatever became of it. Always the last call of its transfer; may come while the
     * host's thread waits inside HttpRequest or HttpCloseHandle for this very worker.
     *
     * The worker ends each transfer once, after its last other call: HttpGetOutcome says
     * BGFETCH_FAILURE_NOT_ENDED until then, and the thread handle is signalled a moment after.
     * A stop that comes before that end, even after OnComplete or after the last OnProgress of a
     * transfer that failed, is seen: OnCancel follows, and inside it HttpGetOutcome says
     * BGFETCH_FAILURE_STOPPED (statusCode as the transfer left it). A stop that comes after it
     * asks nothing: no OnCancel, and the outcome stays what the transfer came to (OnComplete, or
     * nothing, was its last call). So every transfer that HttpRequest or HttpCloseHandle stops
     * while HttpGetOutcome would still say BGFETCH_FAILURE_NOT_ENDED gets OnCancel (before that
     * call returns, unless it is one that does not wait: see "Calls between listeners"); none
     * that had ended gets it. */
    virtual void OnCancel() = 0;

protected:
    ~HttpListener() = default;
};

extern "C" {
#else

/*
 * The listener for C hosts: a pointer to a table of three operations, laid out as a C++ compiler
 * lays out the class above. Each entry receives the listener itself first. On 32-bit Windows mark
 * the functions BGFETCH_THISCALL.
 */
typedef struct HttpListener HttpListener;
#if defined(__GNUC__) && !defined(__clang__)
/* GCC gives these pointers the thiscall convention as asked, but warns (-Wattributes) that it is
 * meant for member functions. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
#endif
typedef struct HttpListenerVtbl {
    void(BGFETCH_THISCALL* OnComplete)(HttpListener* self, const char* data, uint32_t length);
    void(BGFETCH_THISCALL* OnProgress)(HttpListener* self, int32_t announcedLength,
                                       uint32_t receivedSoFar);
    void(BGFETCH_THISCALL* OnCancel)(HttpListener* self);
} HttpListenerVtbl;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
struct HttpListener {
    const HttpListenerVtbl* vtbl;
};

#endif

/* Opens a handle. No thread and no network activity start. Null when out of memory. */
BGFETCH_API HttpHandle* BGFETCH_CALL HttpOpenHandle(void);

/*
 * Starts a background GET of `url` on `handle` and returns at once with the worker thread's
 * handle, or null when no thread could be created, memory ran out (the listener then hears
 * nothing) or `listener` is null (a transfer still running is stopped first, as below). A null
 * `handle` gives null and does nothing else. Running out of memory never ends the process: the
 * call answers null, a running transfer that cannot allocate ends without OnComplete, and later
 * calls work again once memory is back.
 *
 * A transfer still running on the handle is first stopped and waited for: its listener may get
 * OnCancel meanwhile, and every call of the old transfer is over before this returns. The wait has
 * no time-out.
 *
 * `url` is copied, so its buffer may change as soon as this returns; null counts as "". It is a
 * byte string in the process's multibyte code page, and made to begin with "http://" or
 * "https://": without a usable scheme "http://" goes in front, "https://" is kept, another scheme
 * is replaced ("ftp://h/f" becomes "http://h/f"). An https URL is fetched over TLS 1.2 or newer,
 * the server's certificate checked against the system's trust store and the host; a redirect
 * may lead from http to https, never back. The proxy that the environment names (http_proxy,
 * https_proxy, all_proxy, no_proxy), or on Windows the user's Internet Settings, is used. A URL
 * with user information ("user:pw@h/f") is refused: its transfer fails before any name look-up
 * or connection. A host name in any script is looked up, sent in the Host line and to TLS (SNI,
 * the certificate's check) as its A-labels, by UTS #46 non-transitional processing (IDNA 2008) as
 * curl and the browsers do: on Windows its bytes are read in the process's ANSI code page,
 * elsewhere as UTF-8, and percent escapes in it as UTF-8 ("b%C3%BCcher.example", German
 * "Buecher" with u-umlaut, goes out as "xn--bcher-kva.example"). An ASCII host is used exactly
 * as written; only a label of it that begins with "xn--" is checked to be a valid A-label. A name
 * that IDNA refuses (an emoji, invalid Punycode) fails before any look-up, as
 * BGFETCH_FAILURE_BAD_URL with the reason. The trace and the outcome's text show both forms, the
 * host as written and then its A-labels in parentheses.
 *
 * The returned thread handle remains the library's: never close it. It can be waited on (see
 * HttpWaitThread) until the next HttpRequest or HttpCloseHandle on the same handle, which closes
 * it; it becomes signalled when the worker has ended.
 *
 * Called from a listener operation for its own handle, it returns null at once and changes
 * nothing: the transfer under way goes on. So it does for another handle whose worker waits for
 * the caller's (see "Calls between listeners").
 */
BGFETCH_API void* BGFETCH_CALL HttpRequest(HttpHandle* handle, const char* url,
                                           HttpListener* listener);

/* Stops a running transfer (as HttpRequest does), waits for its worker, and frees the handle.
 * When it returns, no listener operation for the handle runs any more (but see below for a call
 * from a listener). Null is ignored.
 *
 * Called from a listener operation for its own handle, it stops the transfer without waiting and
 * returns; the worker frees the handle and closes its own thread handle as it ends, after
 * OnCancel, which still comes last. The host then no longer waits on that thread handle, and an
 * HttpRequest of the host's that was waiting for this worker returns null: the close stands. So
 * it does for another handle whose worker waits for the caller's (see below). */
BGFETCH_API void BGFETCH_CALL HttpCloseHandle(HttpHandle* handle);

/*
 * Calls between listeners. A listener operation may call HttpRequest, HttpCloseHandle,
 * HttpGetOutcome and HttpGetBodyCount for handles other than its own; each then waits as a host
 * thread's call does, for that handle's other calls and for its worker. Such a call does not wait
 * when the handle's worker is itself inside one of these calls, made from its listener, on the
 * caller's own handle, or on a handle whose worker is inside one on the caller's, and so on
 * around: the wait would come back to the caller's own worker. When two listeners close each
 * other's handles, or three one another's in a ring, the close that comes last is such a call.
 * Made so:
 *  - HttpCloseHandle stops the handle's transfer and returns at once, as a close from that
 *    handle's own listener does: the handle's worker frees it as it ends, after OnCancel, which
 *    comes (unless that listener is inside OnCancel already) and is its listener's last call. A
 *    handle that another call was closing already is left to that call.
 *  - HttpRequest returns null and changes nothing; the transfer under way goes on.
 *  - HttpGetOutcome and HttpGetBodyCount give BGFETCH_FAILURE_NOT_ENDED: that transfer has not
 *    ended.
 * The host may rely on this: once the closed handle's listener has returned from that OnCancel
 * (or from the OnCancel it was in already), it gets no further call, and the handle is not to be
 * used again; the other calls of the ring return as their waits end, as usual. A wait that the
 * library does not make (HttpWaitThread, or on the host's own locks) is not seen: a listener does
 * not wait that way for another worker whose listener may be inside a call on its handle.
 */

/* The exports' types, for a host that loads the library at run time and looks them up by name
 * (GetProcAddress, dlsym) or, on Windows, by ordinal (1 HttpCloseHandle, 2 HttpOpenHandle,
 * 3 HttpRequest):
 *     HttpRequestFn request = (HttpRequestFn)GetProcAddress(module, "HttpRequest");  */
typedef HttpHandle*(BGFETCH_CALL* HttpOpenHandleFn)(void);
typedef void*(BGFETCH_CALL* HttpRequestFn)(HttpHandle* handle, const char* url,
                                           HttpListener* listener);
typedef void(BGFETCH_CALL* HttpCloseHandleFn)(HttpHandle* handle);

/*
 * ---- Why a transfer ended: an addition for hosts that ask ------------------------------------
 *
 * The three functions above say nothing of why a transfer failed, and hosts built against them
 * see exactly what they always saw. A host that wants the reason asks for it with HttpGetOutcome
 * once the worker has ended (its thread handle is signalled, or OnComplete or OnCancel has
 * returned), and before the next HttpRequest or HttpCloseHandle on that handle. Exported by name
 * everywhere, and by ordinal 4 from the Windows DLL.
 *
 * For any host, without rebuilding it, the environment variable BGFETCH_TRACE turns on a trace,
 * read once, at the first HttpOpenHandle: "stderr" or "1" writes to standard error, "debug" (on
 * Windows) to the debugger's output, any other value names a file to append to (made new, it is
 * the owner's alone; a sink that cannot take a line at once ends the trace); unset, empty or
 * "0", nothing is traced. One line per event, each with the time since the trace began, the
 * handle and the request's number: the URL as given and as normalised, each address tried, the
 * request and response heads (cookie and credential values hidden), the framing, each redirect,
 * a summary of the body and the outcome. BGFETCH_TRACE_PROGRESS=1 adds a line per progress call.
 * Control bytes are written "\xNN", so no text of a server or a URL can break or forge a line.
 */

/* What became of a transfer: HttpOutcome's `failure`.
 * Through a proxy (docs/https-and-proxies.md says which one is chosen) the classes are the same:
 * a proxy setting that names no usable proxy (a scheme other than http://, user information, a
 * bad port) is BGFETCH_FAILURE_BAD_URL, and nothing is connected; a proxy that does not take the
 * connection, or that answers a CONNECT with a status other than 2xx and 407,
 * BGFETCH_FAILURE_CONNECT_FAILED; a 407 of the proxy's, to a request or to a CONNECT,
 * BGFETCH_FAILURE_STATUS_NOT_200 (proxy authentication is not spoken). After a refused CONNECT,
 * statusCode is the proxy's status. The text of each names the proxy ("proxy 127.0.0.1:3128
 * refused the connection (connection refused)"). */
enum {
    BGFETCH_FAILURE_NONE = 0,               /* the body was delivered to OnComplete */
    BGFETCH_FAILURE_BAD_URL = 1,            /* the URL, or a redirect's Location, was refused */
    BGFETCH_FAILURE_NAME_NOT_RESOLVED = 2,  /* the host name did not resolve */
    BGFETCH_FAILURE_CONNECT_FAILED = 3,     /* no address of the host took the connection */
    BGFETCH_FAILURE_TIMED_OUT = 4,          /* a network wait passed its 10 s */
    BGFETCH_FAILURE_CONNECTION_CLOSED = 5,  /* the connection ended, or broke, too early */
    BGFETCH_FAILURE_MALFORMED_RESPONSE = 6, /* the response broke the protocol's rules */
    BGFETCH_FAILURE_RESPONSE_TOO_LARGE = 7, /* beyond what the library holds */
    BGFETCH_FAILURE_TOO_MANY_REDIRECTS = 8, /* more than 20 in a row */
    BGFETCH_FAILURE_STATUS_NOT_200 = 9,     /* a whole response came, with another status */
    BGFETCH_FAILURE_STOPPED = 10,           /* the host stopped it; OnCancel came */
    BGFETCH_FAILURE_OUT_OF_MEMORY = 11,     /* the library could not allocate what it needed */
    BGFETCH_FAILURE_NOT_ENDED = 12,         /* no transfer has ended on the handle yet */
    BGFETCH_FAILURE_BAD_ARGUMENT = 13,      /* HttpRequest was given no listener: not started */
    BGFETCH_FAILURE_TLS = 14,               /* no TLS connection: the handshake or a record
                                               failed, or the build has no TLS */
    BGFETCH_FAILURE_CERTIFICATE = 15        /* the server's certificate was refused: expired,
                                               not for the host, or not from a trusted root */
};

typedef struct HttpOutcome {
    int32_t failure;    /* one of BGFETCH_FAILURE_* */
    int32_t statusCode; /* the final response's status; 0 when no response came */
    /* A short English text: the status and its words ("404 Not Found"), or the failure and its
     * cause ("connection refused (127.0.0.1:1)", "name not resolved (example.test)", "no data
     * for 10 s", "21 redirects"). A control byte (below 0x20, or 0x7F) that a server or a URL
     * put in it is written "\xNN" (two lower-case hex digits), so it is safe to print; bytes of
     * 0x80 and above stay. The library's, valid until the next HttpRequest or HttpCloseHandle on
     * the handle. */
    const char* text;
} HttpOutcome;

/* Fills `*outcome` (when not null) with the outcome of the latest transfer on `handle`, and
 * returns its `failure`. While that transfer runs (OnProgress included), and before any, the
 * failure is BGFETCH_FAILURE_NOT_ENDED; inside OnComplete it is BGFETCH_FAILURE_NONE, inside
 * OnCancel BGFETCH_FAILURE_STOPPED. After an HttpRequest that answered null for want of memory,
 * BGFETCH_FAILURE_OUT_OF_MEMORY (one that could not create its thread leaves it not ended); after
 * one given a null listener, BGFETCH_FAILURE_BAD_ARGUMENT. A null handle gives -1. */
BGFETCH_API int32_t BGFETCH_CALL HttpGetOutcome(HttpHandle* handle, HttpOutcome* outcome);
typedef int32_t(BGFETCH_CALL* HttpGetOutcomeFn)(HttpHandle* handle, HttpOutcome* outcome);

/* How much of the final response's body came, exactly, for the latest transfer on `handle`:
 * returns the same `failure` as HttpGetOutcome, at the same times (BGFETCH_FAILURE_NOT_ENDED
 * while the transfer runs, OnProgress included; -1 for a null handle), and fills `*received` and
 * `*length` when they are not null. `*received` is the body's bytes that arrived: for a 200, the
 * bytes in hand (a chunked body's data, without its framing), with those that earlier attempts of
 * a resumed download brought; for a body that is not kept (a 404's, a redirect's), the bytes of
 * it that were read. `*length` is the whole body's length as the response announced it, by its
 * Content-Length or, for a resumed download, the complete length of its Content-Range (0 for a
 * response that has no body, such as a 204); -1 when it was not announced (chunked, or ended by
 * the close). Before the final response's head has come, and until a transfer has ended, 0 and
 * -1. So a 200 whose connection broke tells how much is missing: `*length - *received`. A
 * transfer that was stopped keeps the count of what came before the stop. Exported by name
 * everywhere, and by ordinal 7 from the Windows DLL. */
BGFETCH_API int32_t BGFETCH_CALL HttpGetBodyCount(HttpHandle* handle, uint64_t* received,
                                                  int64_t* length);
typedef int32_t(BGFETCH_CALL* HttpGetBodyCountFn)(HttpHandle* handle, uint64_t* received,
                                                  int64_t* length);

/* Whether HttpRequest would start a transfer for `url`, by the very rules it applies, without
 * starting anything or touching the network: BGFETCH_FAILURE_NONE, or BGFETCH_FAILURE_BAD_URL
 * (BGFETCH_FAILURE_OUT_OF_MEMORY when the URL could not even be held). When `why` is not null,
 * the words HttpGetOutcome would give for the refusal are written there, cut short to `size`
 * bytes with their 0 byte ("" for a URL that is taken): for a host name that IDNA refuses, "bad
 * URL: the host NAME is not a valid international name: REASON". A URL that is taken may still
 * fail once its transfer runs (its name may not resolve, a redirect may be refused). Callable
 * from any thread. Exported by name everywhere, and by ordinal 5 from the Windows DLL. */
BGFETCH_API int32_t BGFETCH_CALL HttpCheckUrl(const char* url, char* why, uint32_t size);
typedef int32_t(BGFETCH_CALL* HttpCheckUrlFn)(const char* url, char* why, uint32_t size);

/*
 * ---- Settings for the whole process: an addition ----------------------------------------------
 *
 * HttpSetOption(option, value) sets one of them for every handle of the process, from any thread,
 * at any time, and answers 1 when the option and its value were taken, 0 (changing nothing) for an
 * unknown option or a value out of its range. A setting takes effect from the next request on.
 * Exported by name everywhere, and by ordinal 6 from the Windows DLL.
 *
 * BGFETCH_OPTION_KEEP_CONNECTIONS: the seconds, 0 to 86400, that a connection may stand idle
 * between two requests; 0 (the default) keeps none. While it is above 0, a connection on which a
 * whole response came, and which the server let stay open (HTTP/1.1 without "Connection: close",
 * or HTTP/1.0 with "keep-alive"), waits for the next request with the same scheme, host name, port
 * and proxy, from any handle, which takes it instead of connecting; and TLS sessions are resumed
 * when a new connection is made to a host and port that had one. A connection waits for at most
 * the seconds set, or for what the server's "Keep-Alive: timeout=" says if that is shorter; at most
 * 4 wait per host and 16 in all, the oldest closed first to make room. One that the server
 * closed or wrote to while it waited is closed instead of used; a request whose reused connection
 * fails before the first byte of the response is sent once more on a new connection. Idle
 * connections are closed when their time is up and a request looks for one, when the option is
 * set to 0, and when the library is unloaded; a forked child never uses its parent's. Setting 0
 * closes those that wait. A connection is never shared between two host names, even on one
 * address.
 *
 * For a host built before HttpSetOption, the environment variable BGFETCH_KEEP_CONNECTIONS=SECONDS
 * sets the same, read at the process's first request unless HttpSetOption came first; a call of
 * HttpSetOption wins over it whenever it comes. A value that is not a number of 0 to 86400 keeps
 * none. With kept connections on, the trace says which connection each request uses ("connection
 * 1 to example.org:443", "connection 1 to example.org:443 reused, idle 0.2 s").
 *
 * BGFETCH_OPTION_RESUME: how many times, 0 to 100, a transfer is resumed after its connection
 * broke; 0 (the default) resumes none, and a broken transfer fails as it always did. A transfer
 * is resumed when the connection of its 200 response ends, breaks or is silent for the time-out
 * before the body is whole (by its Content-Length or last chunk; a TLS close without
 * close_notify; for a body ended by the close, a reset or a silence), and the response named a
 * validator that proves the same entity: a strong ETag, or a Last-Modified at least a second
 * before its Date (and no "Accept-Ranges: none"). The library then asks the same URL (without
 * walking the redirects again) on a new connection for the rest ("Range: bytes=N-" with
 * "If-Range: VALIDATOR", N the body bytes held), after a pause of 1 s, doubled for each attempt
 * in a row that brought nothing, at most 30 s; a stop or a close ends a pause at once. A 206 whose
 * Content-Range starts at N and runs to the same complete length continues the body; a 200
 * means the entity changed, and its body is delivered instead, from its first byte; any other
 * answer ends the transfer with the break's words and why the answer could not continue it. An
 * attempt that brings body bytes gives back every attempt. Either way OnComplete gets the whole
 * body in one call, byte for byte. While a transfer resumes, OnProgress keeps the whole body's
 * announced length, and its count goes on from where it was, counting each answer's header block
 * as the first response's was counted, so that it never goes back; only a 200 that starts the
 * body over starts the count over, with its own announced length. The outcome's text says how
 * many resumes were made ("200 OK, after 1 resume", "connection broken: connection reset by
 * peer, after 2 resumes"), and the trace each resume and why it was needed. For a host built
 * before HttpSetOption, the environment variable BGFETCH_RESUME=ATTEMPTS sets the same, as for
 * kept connections.
 */
enum {
    BGFETCH_OPTION_KEEP_CONNECTIONS = 1, /* seconds an idle connection waits; 0: none kept */
    BGFETCH_OPTION_RESUME = 2            /* resume attempts per transfer; 0: none */
};
BGFETCH_API int32_t BGFETCH_CALL HttpSetOption(int32_t option, int32_t value);
typedef int32_t(BGFETCH_CALL* HttpSetOptionFn)(int32_t option, int32_t value);

#if defined(_WIN32)
/* On Windows the thread handle is the system's: wait on it as on any other. */
__declspec(dllimport) unsigned long __stdcall WaitForSingleObject(void* object,
                                                                  unsigned long milliseconds);
static __inline int HttpWaitThread(void* thread, uint32_t timeoutMs)
{
    return WaitForSingleObject(thread, timeoutMs) == 0;
}
#else
/*
 * Waits for the worker thread that HttpRequest returned to end: 1 once it has ended, 0 when
 * `timeoutMs` passed first; BGFETCH_WAIT_FOREVER waits without limit. Valid for a thread handle
 * as long as the host may wait on it (until the next HttpRequest or HttpCloseHandle on its
 * handle). Not called from that thread's own listener operations.
 */
BGFETCH_API int BGFETCH_CALL HttpWaitThread(void* thread, uint32_t timeoutMs);
typedef int(BGFETCH_CALL* HttpWaitThreadFn)(void* thread, uint32_t timeoutMs);
#endif

#ifdef __cplusplus
}
#endif

#endif /* BGFETCH_H */

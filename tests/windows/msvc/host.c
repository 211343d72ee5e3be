/*
 * A host as Microsoft's tools build it, for the Windows package: compiled for the MSVC ABI
 * (clang-cl --target=i686-pc-windows-msvc), linked with /SAFESEH against the package's
 * bgfetch.lib, and run against its bgfetch.dll. No C run-time or SDK is at hand, so it is
 * freestanding: its own entry point, the few kernel32 functions it uses declared here, output
 * through WriteFile.
 *
 *   host.exe 127.0.0.1:PORT     downloads PORT's /file.bin (must be delivered) and
 *                               /gone?status=404 (must not), and asks HttpGetOutcome about each
 *
 * Prints the delivered body's length and FNV-1a hash for the caller to compare, and last
 * "msvc_host: all N checks held" when every check held.
 */
#include <stdint.h>

#include "bgfetch.h"

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) char* __stdcall GetCommandLineA(void);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

/* What the compiler may call for copies and clears even when the code makes none. */
void* memset(void* target, int value, size_t size);
void* memcpy(void* target, const void* source, size_t size);
void* memset(void* target, int value, size_t size)
{
    volatile unsigned char* bytes = (volatile unsigned char*)target;
    while (size-- > 0) *bytes++ = (unsigned char)value;
    return target;
}
void* memcpy(void* target, const void* source, size_t size)
{
    volatile unsigned char* to = (volatile unsigned char*)target;
    const unsigned char* from = (const unsigned char*)source;
    while (size-- > 0) *to++ = *from++;
    return target;
}

enum { kWaitMs = 30000 };

/* ---- Output: one line at a time into a fixed buffer ---- */

static char line[256];
static unsigned lineLength = 0;

static void Put(const char* text)
{
    while (*text != '\0' && lineLength < sizeof line - 1) line[lineLength++] = *text++;
}

static void PutNumber(uint32_t value, unsigned base, unsigned minDigits)
{
    char digits[12];
    unsigned count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0 || count < minDigits);
    while (count > 0 && lineLength < sizeof line - 1) line[lineLength++] = digits[--count];
}

static void EndLine(void)
{
    unsigned long written = 0;
    line[lineLength++] = '\n';
    WriteFile(GetStdHandle((unsigned long)-11 /* STD_OUTPUT_HANDLE */), line, lineLength,
              &written, 0);
    lineLength = 0;
}

static unsigned checks = 0;
static unsigned failures = 0;

static void Check(int holds, const char* what)
{
    ++checks;
    if (!holds) {
        ++failures;
        Put("msvc_host: check failed: ");
        Put(what);
        EndLine();
    }
}

/* ---- The listener: a C table of thiscall entries, as MSVC lays out HttpListener's ---- */

typedef struct Recorder {
    HttpListener base;
    uint32_t completions;
    uint32_t cancels;
    uint32_t progressCalls;
    uint32_t length;
    uint32_t hash;
} Recorder;

static void BGFETCH_THISCALL OnComplete(HttpListener* self, const char* data, uint32_t length)
{
    Recorder* recorder = (Recorder*)self;
    uint32_t hash = 2166136261u; /* FNV-1a, 32 bits */
    uint32_t i;
    for (i = 0; i < length; ++i) {
        hash = (hash ^ (unsigned char)data[i]) * 16777619u;
    }
    ++recorder->completions;
    recorder->length = length;
    recorder->hash = hash;
}

static void BGFETCH_THISCALL OnProgress(HttpListener* self, int32_t announcedLength,
                                        uint32_t receivedSoFar)
{
    (void)announcedLength;
    (void)receivedSoFar;
    ++((Recorder*)self)->progressCalls;
}

static void BGFETCH_THISCALL OnCancel(HttpListener* self)
{
    ++((Recorder*)self)->cancels;
}

static const HttpListenerVtbl kRecorderTable = {OnComplete, OnProgress, OnCancel};

/* ---- The run ---- */

/* The first argument of the command line, or "" (the program's name may be quoted). */
static const char* FirstArgument(void)
{
    const char* at = GetCommandLineA();
    if (*at == '"') {
        for (++at; *at != '\0' && *at != '"'; ++at) {
        }
        if (*at == '"') ++at;
    } else {
        while (*at != '\0' && *at != ' ' && *at != '\t') ++at;
    }
    while (*at == ' ' || *at == '\t') ++at;
    return at;
}

/* `base` followed by `path` in `url`, which holds `size` bytes; 0 when it does not fit. */
static int JoinUrl(char* url, unsigned size, const char* base, const char* path)
{
    unsigned length = 0;
    while (*base != '\0' && *base != ' ' && length < size) url[length++] = *base++;
    while (*path != '\0' && length < size) url[length++] = *path++;
    if (length >= size) return 0;
    url[length] = '\0';
    return 1;
}

/* One GET on `handle`, waited for: the recorder's counts and the outcome's failure and status. */
static int32_t Fetch(HttpHandle* handle, const char* url, Recorder* recorder, HttpOutcome* outcome)
{
    void* thread;
    recorder->base.vtbl = &kRecorderTable;
    recorder->completions = recorder->cancels = recorder->progressCalls = 0;
    recorder->length = recorder->hash = 0;
    thread = HttpRequest(handle, url, &recorder->base);
    Check(thread != 0, "HttpRequest started a worker");
    if (thread == 0) return -1;
    Check(HttpWaitThread(thread, kWaitMs), "the worker ended in time");
    return HttpGetOutcome(handle, outcome);
}

static int Run(void)
{
    const char* base = FirstArgument();
    char url[160];
    Recorder recorder;
    HttpOutcome outcome;
    HttpHandle* handle;

    Check(*base != '\0', "a 127.0.0.1:PORT argument");
    if (*base == '\0') return 1;
    Check(HttpGetOutcome(0, 0) == -1, "HttpGetOutcome(null) is -1");
    handle = HttpOpenHandle();
    Check(handle != 0, "HttpOpenHandle");
    if (handle == 0) return 1;
    Check(HttpGetOutcome(handle, &outcome) == BGFETCH_FAILURE_NOT_ENDED &&
              outcome.failure == BGFETCH_FAILURE_NOT_ENDED && outcome.statusCode == 0,
          "a new handle's outcome is NOT_ENDED");

    if (JoinUrl(url, sizeof url, base, "/file.bin")) {
        Check(Fetch(handle, url, &recorder, &outcome) == BGFETCH_FAILURE_NONE,
              "the 200's failure is NONE");
        Check(outcome.statusCode == 200, "the 200's status");
        Check(recorder.completions == 1 && recorder.cancels == 0, "OnComplete once, no OnCancel");
        Check(recorder.progressCalls > 0, "OnProgress was called");
        Put("msvc_host: body ");
        PutNumber(recorder.length, 10, 1);
        Put(" bytes, fnv1a ");
        PutNumber(recorder.hash, 16, 8);
        EndLine();
    }
    if (JoinUrl(url, sizeof url, base, "/gone?status=404")) {
        Check(Fetch(handle, url, &recorder, &outcome) == BGFETCH_FAILURE_STATUS_NOT_200,
              "the 404's failure is STATUS_NOT_200");
        Check(outcome.statusCode == 404, "the 404's status");
        Check(outcome.text != 0 && outcome.text[0] == '4', "the 404's text");
        Check(recorder.completions == 0 && recorder.cancels == 0, "no OnComplete for a 404");
    }
    HttpCloseHandle(handle);

    if (failures != 0) {
        Put("msvc_host: ");
        PutNumber(failures, 10, 1);
        Put(" of ");
        PutNumber(checks, 10, 1);
        Put(" checks failed");
        EndLine();
        return 1;
    }
    Put("msvc_host: all ");
    PutNumber(checks, 10, 1);
    Put(" checks held");
    EndLine();
    return 0;
}

/* The entry point (/ENTRY:HostMain): no run-time to return to. */
void __cdecl HostMain(void)
{
    ExitProcess((unsigned int)Run());
}

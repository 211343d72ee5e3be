/*
 * Reads bgfetch.dll's version resource back through the system's own functions
 * (GetFileVersionInfo, VerQueryValue), as Explorer's Details tab does, and checks it against the
 * version that bgfetch_version.h was made with. The DLL is the one beside this program. Exit
 * code 0, and a last line "version_host: all N checks held", when every check held.
 */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "bgfetch_version.h"

/* Looks up the DLL's path and loads its whole version block into one buffer; if either step fails,
   the run ends with exit code 1 before anything is counted. After that each comparison goes
   through Check, which updates the two counters here and returns, so one run reports every
   mismatch instead of stopping at the first. At the end the failure count alone picks the exit
   code. */
static int checks = 0;
static int failures = 0;

static void Check(int holds, const char* what, const char* detail)
{
    ++checks;
    if (!holds) {
        ++failures;
        fprintf(stderr, "version_host: check failed: %s%s%s\n", what, *detail ? ": " : "", detail);
    }
}

/* The path of bgfetch.dll in this program's own directory. */
static int DllBesideProgram(char* path, DWORD size)
{
    DWORD length = GetModuleFileNameA(NULL, path, size);
    char* slash;
    /* A path that does not fit is cut off and reported with a length equal to size, so that case
       is refused along with the plain failure, 0. */
    if (length == 0 || length >= size) {
        return 0;
    }
    slash = strrchr(path, '\\');
    /* The sizeof counts the terminating null: for C:\t\x.exe the kept prefix is 5 characters, and
       5 + 12 = 17 bytes must fit. */
    if (slash == NULL || (size_t)(slash + 1 - path) + sizeof "bgfetch.dll" > size) {
        return 0;
    }
    memcpy(slash + 1, "bgfetch.dll", sizeof "bgfetch.dll");
    return 1;
}

int main(void)
{
    /* The strings of the US English, Unicode table; null for "present and not empty". */
    static const struct {
        const char* name;
        const char* expected;
    } strings[] = {
        {"CompanyName", "bgfetch"},
        {"ProductName", "bgfetch"},
        {"OriginalFilename", "bgfetch.dll"},
        {"InternalName", "bgfetch"},
        {"FileVersion", BGFETCH_VERSION_STRING},
        {"ProductVersion", BGFETCH_VERSION_STRING},
        {"FileDescription", NULL},
        {"LegalCopyright", NULL},
    };
    /* VerQueryValueA hands back pointers into this buffer, so it must stay unchanged while they
       are in use, and nothing is freed. */
    static char data[16384];
    /* Packed as the resource holds it, two 16-bit parts to a DWORD: 1.2.3 gives 0x00010002 here
       and 0x00030000 below, the fourth part being 0. */
    const DWORD versionMs = ((DWORD)BGFETCH_VERSION_MAJOR << 16) | BGFETCH_VERSION_MINOR;
    const DWORD versionLs = (DWORD)BGFETCH_VERSION_PATCH << 16;
    char path[MAX_PATH];
    DWORD ignored = 0;
    DWORD size;
    VS_FIXEDFILEINFO* fixed = NULL;
    WORD* translation = NULL;
    UINT length = 0;
    size_t i;

    if (!DllBesideProgram(path, sizeof path)) {
        fprintf(stderr, "version_host: no path for bgfetch.dll\n");
        return 1;
    }
    size = GetFileVersionInfoSizeA(path, &ignored);
    if (size == 0 || size > sizeof data || !GetFileVersionInfoA(path, 0, size, data)) {
        fprintf(stderr, "version_host: %s has no version resource (error %lu)\n", path,
                (unsigned long)GetLastError());
        return 1;
    }

    Check(VerQueryValueA(data, "\\", (void**)&fixed, &length) && length >= sizeof *fixed,
          "the fixed file information", "");
    /* Tested again because Check does not stop the run. Without the block the five checks inside
       are skipped, and the total is 10 instead of 15. */
    if (fixed != NULL && length >= sizeof *fixed) {
        Check(fixed->dwSignature == VS_FFI_SIGNATURE, "its signature", "");
        Check(fixed->dwFileVersionMS == versionMs && fixed->dwFileVersionLS == versionLs,
              "FILEVERSION is " BGFETCH_VERSION_STRING ".0", "");
        Check(fixed->dwProductVersionMS == versionMs && fixed->dwProductVersionLS == versionLs,
              "PRODUCTVERSION is " BGFETCH_VERSION_STRING ".0", "");
        Check(fixed->dwFileType == VFT_DLL, "FILETYPE is VFT_DLL", "");
        Check(fixed->dwFileFlags == 0, "no flags (not a debug, pre-release or patched build)", "");
    }

    /* Four bytes are exactly one language and code page pair, so a second translation fails too.
       1200 is 0x04b0, which makes the pair the 040904b0 in the string queries below. */
    Check(VerQueryValueA(data, "\\VarFileInfo\\Translation", (void**)&translation, &length) &&
              length == 4 && translation[0] == 0x0409 && translation[1] == 1200,
          "one translation: US English, Unicode", "");

    for (i = 0; i < sizeof strings / sizeof strings[0]; ++i) {
        char query[96];
        char* value = NULL;
        length = 0;
        snprintf(query, sizeof query, "\\StringFileInfo\\040904b0\\%s", strings[i].name);
        if (!VerQueryValueA(data, query, (void**)&value, &length) || value == NULL) {
            /* A missing string still counts as one check, so each table entry adds exactly one to
               the total. */
            Check(0, strings[i].name, "missing");
        } else if (strings[i].expected == NULL) {
            Check(value[0] != '\0', strings[i].name, "empty");
        } else {
            Check(strcmp(value, strings[i].expected) == 0, strings[i].name, value);
        }
    }

    if (failures != 0) {
        fprintf(stderr, "version_host: %d of %d checks failed\n", failures, checks);
        return 1;
    }
    printf("version_host: all %d checks held (%s)\n", checks, BGFETCH_VERSION_STRING);
    return 0;
}

#!/usr/bin/env python3
"""Reads a DLL's export and import tables with objdump and fails unless they are what hosts of
bgfetch.dll rely on: exactly HttpCloseHandle, HttpOpenHandle and HttpRequest, undecorated, at
ordinals 1, 2 and 3, and the additions HttpGetOutcome at 4, HttpCheckUrl at 5, HttpSetOption
at 6 and HttpGetBodyCount at 7, imports from system DLLs only, and no thread-local storage directory
(whose callbacks the loader would run at every thread's start and end; --allow-tls for the
build with winpthread, which needs its own). With --objects, also checks that the library's own
objects define the three as cdecl functions (a stdcall or fastcall definition carries an @ in its
symbol).

Usage: check_exports.py [--objdump TOOL] [--nm TOOL] [--objects LIBRARY] [--allow-tls] DLL
"""
import argparse
import re
import subprocess
import sys

EXPECTED = {1: "HttpCloseHandle", 2: "HttpOpenHandle", 3: "HttpRequest", 4: "HttpGetOutcome",
            5: "HttpCheckUrl", 6: "HttpSetOption", 7: "HttpGetBodyCount"}
# DLLs that every Windows system has; anything from the toolchain (libgcc_s_*, libstdc++-6,
# libwinpthread-1 and the like) would have to be shipped with the DLL.
SYSTEM_DLLS = {"kernel32.dll", "ws2_32.dll", "msvcrt.dll", "ntdll.dll", "user32.dll",
               "advapi32.dll",  # the registry: the user's proxy settings
               "ucrtbase.dll", "kernelbase.dll",
               "secur32.dll", "crypt32.dll"}  # Schannel and the certificate stores, for TLS
SYSTEM_PATTERNS = [re.compile(r"api-ms-win-.*\.dll"), re.compile(r"ext-ms-win-.*\.dll")]


def Run(command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def ExportProblems(dump):
    problems = []
    if "There is an export table" not in dump:
        return ["no export table"]
    base = re.search(r"^Ordinal Base\s+(\d+)", dump, re.M)
    count = re.search(r"^\s*Export Address Table\s+([0-9a-fA-F]+)\s*$", dump, re.M)
    names = dump.split("[Ordinal/Name Pointer] Table", 1)
    if base is None or count is None or len(names) != 2:
        return ["export table not understood"]
    base = int(base.group(1))
    if int(count.group(1), 16) != len(EXPECTED):
        problems.append("export address table has %d entries, not %d"
                        % (int(count.group(1), 16), len(EXPECTED)))
    if "Forwarder RVA" in dump:
        problems.append("an export is forwarded to another DLL")
    found = {}
    for line in names[1].splitlines():
        entry = re.match(r"^\s+\[\s*(\d+)\]\s+(\S+)\s*$", line)
        if entry is None:
            if found and line.strip():
                break
            continue
        found[entry.group(2)] = int(entry.group(1)) + base
    for name, ordinal in sorted(found.items()):
        if re.search(r"[@?]|^_", name):
            problems.append("decorated export name: %s" % name)
        elif name not in EXPECTED.values():
            problems.append("unexpected export: %s" % name)
        elif EXPECTED.get(ordinal) != name:
            problems.append("wrong ordinal: %s is %d" % (name, ordinal))
    for ordinal, name in EXPECTED.items():
        if name not in found:
            problems.append("missing export: %s (ordinal %d)" % (name, ordinal))
    return problems


def ImportProblems(dump):
    problems = []
    for dll in re.findall(r"^\s*DLL Name:\s*(\S+)", dump, re.M):
        lower = dll.lower()
        if lower not in SYSTEM_DLLS and not any(p.fullmatch(lower) for p in SYSTEM_PATTERNS):
            problems.append("import from a non-system DLL: %s" % dll)
    return problems


def TlsProblems(dump):
    entry = re.search(r"^Entry 9 ([0-9a-fA-F]+) ([0-9a-fA-F]+) Thread Storage Directory", dump, re.M)
    if entry is None:
        return ["data directories not understood"]
    if int(entry.group(1), 16) != 0:
        return ["thread-local storage directory: callbacks at every thread's start and end"]
    return []


def ObjectProblems(symbols):
    problems = []
    for name in EXPECTED.values():
        # i386 COFF: cdecl `_Name`, stdcall `_Name@n`, fastcall `@Name@n`.
        if not re.search(r"^[0-9a-fA-F]+ T _%s$" % name, symbols, re.M):
            problems.append("%s is not defined as a cdecl function in the library's objects"
                            % name)
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    parser.add_argument("--nm", default="i686-w64-mingw32-nm")
    parser.add_argument("--objects")
    parser.add_argument("--allow-tls", action="store_true")
    parser.add_argument("dll")
    arguments = parser.parse_args()
    dump = Run([arguments.objdump, "-p", arguments.dll])
    if not re.search(r"file format pei-i386", dump):
        problems = ["not a 32-bit x86 DLL"]
    else:
        problems = ExportProblems(dump) + ImportProblems(dump)
        if not arguments.allow_tls:
            problems += TlsProblems(dump)
    if arguments.objects:
        problems += ObjectProblems(Run([arguments.nm, "-g", arguments.objects]))
    for problem in problems:
        print("check_exports: %s: %s" % (arguments.dll, problem))
    if problems:
        return 1
    print("check_exports: %s: seven exports at ordinals 1-7, system imports only%s"
          % (arguments.dll, "" if arguments.allow_tls else ", no thread callbacks"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

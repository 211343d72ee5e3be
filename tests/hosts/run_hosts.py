#!/usr/bin/env python3
"""Runs the C and C++ hosts against a loopback server and checks what their listeners heard.
Also checks that the shared library exports its interface and nothing else.

usage: run_hosts.py [--emulator WORD]... LIBRARY HOST...
Each --emulator word goes in front of every host's command (wine, for the Windows build).
"""
import http.server
import os
import subprocess
import sys
import tempfile
import threading

BODY = bytes((i * 7) % 256 for i in range(200_000))  # holds 0 bytes


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path == "/file":
            self.send_response(200)
            self.send_header("Content-Length", str(len(BODY)))
            self.end_headers()
            self.wfile.write(BODY)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.write(b"gone")

    def log_message(self, *args):
        pass


def check_exports(library):
    if library.endswith(".dll"):
        return []  # tests/windows checks the DLL's tables
    out = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True,
                         text=True, check=True).stdout
    names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    expected = ["HttpCheckUrl", "HttpCloseHandle", "HttpGetBodyCount", "HttpGetOutcome",
                "HttpOpenHandle", "HttpRequest", "HttpSetOption", "HttpWaitThread"]
    if names != expected:
        return [f"exports of {library}: {names}, expected {expected}"]
    return []


def run(emulator, host, url, env=None, check_quiet=False):
    result = subprocess.run(emulator + [host, url], capture_output=True, text=True, timeout=120,
                            env=env)
    if result.returncode != 0:
        return None, f"{host} {url}: exit {result.returncode}: {result.stderr}"
    if check_quiet and result.stderr.strip():
        return None, f"{host} {url}: wrote to standard error with the trace off: {result.stderr}"
    return result.stdout.split("\n"), None


def check_trace(emulator, host, url):
    """The trace of a host that was built without knowing of it: off, nothing anywhere; on, the
    transfer's events in the file it names."""
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "trace.log")
        for value in (None, "", "0"):
            env = {k: v for k, v in os.environ.items() if k != "BGFETCH_TRACE"}
            if value is not None:
                env["BGFETCH_TRACE"] = value
            _, error = run(emulator, host, url, env=env, check_quiet=True)
            if error:
                failures.append(error)
        if os.listdir(folder):
            failures.append(f"{host}: files appeared with the trace off: {os.listdir(folder)}")
        env = dict(os.environ, BGFETCH_TRACE=path)
        _, error = run(emulator, host, url, env=env)
        if error:
            failures.append(error)
        trace = open(path, encoding="latin-1").read() if os.path.exists(path) else ""
        for event in (": request ", ": connect ", ": < HTTP/1.", ": delivered "):
            if event not in trace:
                failures.append(f"{host}: no '{event.strip()}' line in its trace: {trace[:300]}")
    return failures


def main():
    args, emulator = sys.argv[1:], []
    while args and args[0] == "--emulator":
        emulator.append(args[1])
        args = args[2:]
    library, hosts = args[0], args[1:]
    failures = check_exports(library)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"127.0.0.1:{server.server_address[1]}"  # without a scheme: the library adds it
    for host in hosts:
        lines, error = run(emulator, host, base + "/file")
        if error:
            failures.append(error)
        else:
            lines = [l.rstrip("\r") for l in lines if l.rstrip("\r")]
            progress = [l for l in lines if l.startswith("P ")]
            expected_complete = f"C {len(BODY)} {fnv1a(BODY):08x} terminated"
            if not progress or progress[0] != "P 0 0":
                failures.append(f"{host}: first call {lines[:1]}, expected P 0 0")
            if lines[-2:] != [expected_complete, f"end {len(progress) + 1}"]:
                failures.append(f"{host}: ends {lines[-2:]}, expected {expected_complete}")
            if any(l != f"P {len(BODY)} " + l.split()[-1] for l in progress[1:]):
                failures.append(f"{host}: announced length missing in {progress[1:3]}")
        failures += check_trace(emulator, host, base + "/file")
        lines, error = run(emulator, host, base + "/missing")
        if error:
            failures.append(error)
        elif any(not l.startswith("P ") for l in lines if l and not l.startswith("end")):
            failures.append(f"{host}: a 404 made calls other than progress: {lines}")
    server.shutdown()
    for failure in failures:
        print("FAIL:", failure)
    print("hosts:", "ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

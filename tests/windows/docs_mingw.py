#!/usr/bin/env python3
"""Runs docs/building.md's mingw-w64 command for linking a host, as it stands, with the C++ example
as host.cpp and the DLL as it ships, then runs the program under wine against a one-response
loopback server: the page's recipe must build a host that downloads.

Usage: docs_mingw.py DLL_TREE     (the windows-dll tree: bgfetch.dll and its import libraries)
"""
import http.server
import os
import re
import shutil
import subprocess
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BODY = bytes(range(256)) * 40


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


def main():
    tree = os.path.abspath(sys.argv[1])
    page = open(os.path.join(ROOT, "docs", "building.md")).read()
    blocks = re.findall(r"```sh\n(.*?)```", page, re.S)
    recipe = next((b for b in blocks if b.startswith("i686-w64-mingw32-g++")), None)
    if recipe is None:
        print("docs_mingw: docs/building.md has no mingw-w64 command")
        return 1
    out = os.path.join(tree, "docs_host.exe")
    command = (recipe.replace("\\\n", " ").strip()
               .replace("build/windows-dll", os.path.relpath(tree, ROOT))
               .replace("host.cpp", "examples/cpp_host.cpp")
               .replace("-o host.exe", "-o " + out))
    built = subprocess.run(command, shell=True, cwd=ROOT)
    if built.returncode != 0:
        print("docs_mingw: FAILED: docs/building.md's command does not build: " + command)
        return 1

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "127.0.0.1:%d/f" % server.server_address[1]
    run = subprocess.run(["wine", out, url], cwd=tree, capture_output=True, timeout=120)
    server.shutdown()
    if run.returncode != 0 or run.stdout != BODY:
        print("docs_mingw: FAILED: the host it built exited %d with %d bytes (expected %d): %s"
              % (run.returncode, len(run.stdout), len(BODY), run.stderr.decode(errors="replace")))
        return 1
    print("docs_mingw: docs/building.md's command builds a host that downloads %d bytes"
          % len(BODY))
    return 0


if __name__ == "__main__":
    sys.exit(main())

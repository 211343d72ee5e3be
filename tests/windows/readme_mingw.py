#!/usr/bin/env python3
"""Runs the README's mingw-w64 command for linking a host, as it stands, with the C++ example as
host.cpp and the DLL as it ships, then runs the program under wine against a one-response
loopback server: the README's recipe must build a host that downloads.

Usage: readme_mingw.py DLL_TREE     (the windows-dll tree: bgfetch.dll and its import libraries)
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
    readme = open(os.path.join(ROOT, "README.md")).read()
    blocks = re.findall(r"```sh\n(.*?)```", readme, re.S)
    recipe = next((b for b in blocks if b.startswith("i686-w64-mingw32-g++")), None)
    if recipe is None:
        print("readme_mingw: the README has no mingw-w64 command")
        return 1
    out = os.path.join(tree, "readme_host.exe")
    command = (recipe.replace("\\\n", " ").strip()
               .replace("build/windows-dll", os.path.relpath(tree, ROOT))
               .replace("host.cpp", "examples/cpp_host.cpp")
               .replace("-o host.exe", "-o " + out))
    built = subprocess.run(command, shell=True, cwd=ROOT)
    if built.returncode != 0:
        print("readme_mingw: FAILED: the README's command does not build: " + command)
        return 1

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "127.0.0.1:%d/f" % server.server_address[1]
    run = subprocess.run(["wine", out, url], cwd=tree, capture_output=True, timeout=120)
    server.shutdown()
    if run.returncode != 0 or run.stdout != BODY:
        print("readme_mingw: FAILED: the host it built exited %d with %d bytes (expected %d): %s"
              % (run.returncode, len(run.stdout), len(BODY), run.stderr.decode(errors="replace")))
        return 1
    print("readme_mingw: the README's command builds a host that downloads %d bytes" % len(BODY))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Interop suite: downloads through the library (interop_host) from nginx, Node.js's http module
and Python's http.server, each started here on 127.0.0.1, and compares every body delivered byte
for byte with the file served. Each case also checks the listener calls: progress first (the
first call of each response 0 0, counts that only grow within a response), then at most one
OnComplete, and OnCancel only last."""
import argparse
import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from processes import free_port, stop, wait_for_port  # noqa: E402
MIB = 1024 * 1024
# name -> size: empty, tiny, around the receive block, and large; "huge" is over 100 MiB.
FILES = {
    "empty.bin": 0,
    "one.bin": 1,
    "small.bin": 100,
    "block.bin": 4096,
    "under-block.bin": 4095,
    "over-block.bin": 4097,
    "mid.bin": 65543,
    "large.bin": MIB + 3,
    "big.bin": 8 * MIB + 1,
    "huge.bin": 100 * MIB + 12345,
}
SPACED = "with space.bin"


class Case:
    def __init__(self, server, name, url, served=None, responses=1, announced=None,
                 close_after=None):
        self.server = server
        self.name = name
        self.url = url
        self.served = served          # the file whose bytes must be delivered, or None
        self.responses = responses    # responses the client reads (redirects followed)
        self.announced = announced    # the only non-zero announced lengths allowed, or None
        self.close_after = close_after


def make_files(root):
    os.chmod(root, 0o755)
    for name, size in FILES.items():
        with open(os.path.join(root, name), "wb") as f:
            left = size
            while left > 0:
                piece = min(left, 4 * MIB)
                f.write(os.urandom(piece))
                left -= piece
    # A name the client must escape (the space) and the server must unescape.
    with open(os.path.join(root, SPACED), "wb") as f:
        f.write(os.urandom(5000))
    os.mkdir(os.path.join(root, "sub"))
    with open(os.path.join(root, "sub", "index.html"), "wb") as f:
        f.write(b"<html><body>index \x00\xff of sub</body></html>\n")
    for directory, _, names in os.walk(root):
        os.chmod(directory, 0o755)
        for name in names:
            os.chmod(os.path.join(directory, name), 0o644)


def start_nginx(binary, scratch, root):
    prefix = os.path.join(scratch, "nginx")
    os.makedirs(prefix)
    os.chmod(scratch, 0o755)
    built = subprocess.run([binary, "-V"], capture_output=True, text=True).stderr
    temp_paths = ["  client_body_temp_path %s/body;" % prefix]
    for module in ("proxy", "fastcgi", "uwsgi", "scgi"):
        if "--without-http_%s_module" % module not in built:
            temp_paths.append("  %s_temp_path %s/%s;" % (module, prefix, module))
    with open(os.path.join(HERE, "nginx.conf.in")) as f:
        template = f.read()
    for attempt in range(5):
        port = free_port()
        config = (template.replace("@PREFIX@", prefix).replace("@ROOT@", root)
                  .replace("@PORT@", str(port)).replace("@TEMP_PATHS@", "\n".join(temp_paths)))
        config_path = os.path.join(prefix, "nginx.conf")
        with open(config_path, "w") as f:
            f.write(config)
        process = subprocess.Popen([binary, "-p", prefix, "-c", config_path, "-e",
                                    os.path.join(prefix, "error.log"), "-g", "daemon off;"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if wait_for_port(port, process):
            return process, port
        stop(process)
        print("interop: nginx did not start on port %d: %s" % (
            port, process.stderr.read().decode(errors="replace").strip()), file=sys.stderr)
    raise RuntimeError("nginx would not start")


def start_printing_port(command):
    """Starts a server that prints the port it listens on as its first line."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=sys.stderr, text=True)
    line = process.stdout.readline()
    if not line.strip().isdigit():
        stop(process)
        raise RuntimeError("%s printed %r instead of its port" % (command[0], line))
    port = int(line)
    if not wait_for_port(port, process):
        stop(process)
        raise RuntimeError("%s is not listening" % command[0])
    return process, port


def check_trace(case, lines, completed):
    """The listener calls of one transfer, as the host wrote them down; a list of faults."""
    faults = []
    calls = "".join(line.split()[0] for line in lines if line)
    if not re.fullmatch(r"P*C?X?", calls):
        faults.append("calls out of order: %s" % calls[-40:])
    if any(line.startswith("E") for line in lines):
        faults.extend(line for line in lines if line.startswith("E"))
    progress = [tuple(int(v) for v in line.split()[1:]) for line in lines if line.startswith("P")]
    if progress and progress[0] != (0, 0):
        faults.append("first progress %s, not 0 0" % (progress[0],))
    starts = 0
    previous = (0, 0)
    for announced, received in progress:
        if (announced, received) == (0, 0):
            starts += 1
        elif received < previous[1] or (previous[0] != 0 and announced != previous[0]):
            faults.append("progress went back: %s after %s" % ((announced, received), previous))
        if announced != 0 and case.announced is not None and announced not in case.announced:
            faults.append("announced %d, expected one of %s" % (announced, case.announced))
        previous = (announced, received)
    if case.close_after is None and starts < case.responses:
        faults.append("%d responses began, expected %d" % (starts, case.responses))
    if case.served is not None and case.close_after is None and not completed:
        faults.append("no OnComplete")
    if case.served is None and "C" in calls:
        faults.append("OnComplete for a response that must not deliver")
    if case.close_after is not None and not calls.endswith("X"):
        faults.append("stopped transfer did not end with OnCancel: ...%s" % calls[-10:])
    return faults


def run_case(host, scratch, case):
    body = os.path.join(scratch, "body")
    trace = os.path.join(scratch, "trace")
    command = [host]
    if case.close_after is not None:
        command += ["--close-after", str(case.close_after)]
    command += [case.url, body, trace]
    started = time.time()
    result = subprocess.run(command, timeout=300)
    seconds = time.time() - started
    with open(trace) as f:
        lines = f.read().splitlines()
    completed = result.returncode == 0
    faults = [] if result.returncode in (0, 3) else ["host exited with %d" % result.returncode]
    faults += check_trace(case, lines, completed)
    if completed and case.served is not None:
        length = int([line for line in lines if line.startswith("C")][0].split()[1])
        size = os.path.getsize(case.served)
        if length != size or not filecmp.cmp(body, case.served, shallow=False):
            faults.append("body of %d bytes differs from the %d bytes served" % (length, size))
    os.unlink(body)
    os.unlink(trace)
    return faults, seconds, len(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", required=True, help="the interop_host program")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()

    binaries = {
        "nginx": shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None),
        "node": shutil.which("node") or shutil.which("nodejs"),
        "python": sys.executable,
    }
    for name, path in binaries.items():
        if path is None:
            print("interop %s: SKIPPED, no %s binary (scripts/setup installs it)" % (name, name))

    scratch = tempfile.mkdtemp(prefix="bgfetch-interop-")
    root = os.path.join(scratch, "root")
    os.mkdir(root)
    servers = []
    passed = failed = 0
    try:
        make_files(root)
        files = {name: os.path.join(root, name) for name in FILES}
        cases = []
        if binaries["nginx"]:
            process, port = start_nginx(binaries["nginx"], scratch, root)
            servers.append(process)
            base = "http://127.0.0.1:%d" % port
            for name, size in FILES.items():
                cases.append(Case("nginx", "file " + name, base + "/files/" + name, files[name],
                                  announced={size}))
            for name in ("empty.bin", "small.bin", "large.bin"):
                cases.append(Case("nginx", "Connection: close " + name, base + "/close/" + name,
                                  files[name], announced={FILES[name]}))
            cases += [
                Case("nginx", "301 relative to the root", base + "/redirect/root-301",
                     files["small.bin"], responses=2),
                Case("nginx", "302 relative to the path", base + "/redirect/sibling-302",
                     files["block.bin"], responses=2),
                Case("nginx", "303 absolute", base + "/redirect/absolute-303", files["mid.bin"],
                     responses=2),
                Case("nginx", "302 then 301", base + "/redirect/chain", files["small.bin"],
                     responses=3),
                Case("nginx", "302 with Connection: close", base + "/redirect/closing",
                     files["large.bin"], responses=2),
                Case("nginx", "302 to a 404", base + "/redirect/to-missing", None, responses=2),
                Case("nginx", "redirect loop", base + "/redirect/loop", None, responses=21),
                Case("nginx", "404", base + "/files/missing.bin", None),
                Case("nginx", "escaped path", base + "/files/" + SPACED,
                     os.path.join(root, SPACED), announced={5000}),
                Case("nginx", "query and fragment", base + "/files/small.bin?x=1 2&y=%41#frag",
                     files["small.bin"], announced={100}),
                Case("nginx", "no scheme", "127.0.0.1:%d/files/mid.bin" % port, files["mid.bin"],
                     announced={FILES["mid.bin"]}),
                Case("nginx", "stopped mid-body", base + "/files/huge.bin", files["huge.bin"],
                     close_after=20),
            ]
        if binaries["node"]:
            process, port = start_printing_port(
                [binaries["node"], os.path.join(HERE, "node_server.js"), root])
            servers.append(process)
            base = "http://127.0.0.1:%d" % port
            for name in FILES:
                cases.append(Case("node", "chunked " + name, base + "/chunked/" + name,
                                  files[name], announced=set()))
            for name in ("empty.bin", "one.bin", "over-block.bin", "big.bin"):
                cases.append(Case("node", "ended by closing " + name, base + "/close/" + name,
                                  files[name], announced=set()))
            cases.append(Case("node", "404", base + "/chunked/missing.bin", None))
        if binaries["python"]:
            process, port = start_printing_port(
                [binaries["python"], os.path.join(HERE, "python_server.py"), root])
            servers.append(process)
            base = "http://127.0.0.1:%d" % port
            for name in ("empty.bin", "one.bin", "block.bin", "large.bin", "big.bin"):
                cases.append(Case("python", "HTTP/1.0 " + name, base + "/" + name, files[name],
                                  announced={FILES[name]}))
            for name in ("empty.bin", "under-block.bin", "large.bin"):
                cases.append(Case("python", "HTTP/1.0 ended by closing " + name,
                                  base + "/noclen/" + name, files[name], announced=set()))
            cases += [
                Case("python", "HTTP/1.0 301 to a directory", base + "/sub",
                     os.path.join(root, "sub", "index.html"), responses=2),
                Case("python", "HTTP/1.0 escaped path", base + "/" + SPACED,
                     os.path.join(root, SPACED), announced={5000}),
                Case("python", "HTTP/1.0 404", base + "/missing.bin", None),
            ]

        for case in cases:
            faults, seconds, calls = run_case(args.host, scratch, case)
            label = "interop %s %s" % (case.server, case.name)
            if faults:
                failed += 1
                print("%s: FAILED (%s)" % (label, "; ".join(faults[:5])))
            else:
                passed += 1
                print("%s: ok (%d calls, %.2f s)" % (label, calls, seconds))
            sys.stdout.flush()
    finally:
        for process in servers:
            stop(process)
        if args.keep:
            print("interop: scratch kept in %s" % scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    print("interop: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

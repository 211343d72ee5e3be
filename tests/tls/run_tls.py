#!/usr/bin/env python3
"""The TLS suite: makes a test PKI (make_pki.py) in a scratch directory, starts the servers of
tls_server.py and nginx on loopback, and runs a table of cases through tls_host, one process
per case. Each case checks the listener calls (progress first, 0 0 to begin each response,
counts that only grow, the announced length, at most one OnComplete), the outcome's class and a
part of its text, and for a delivered body its length and bytes.

The same driver serves every platform: --prefix puts a command before the host ("wine"),
--trust-hook runs a program once with the root's PEM path to make the host trust it (without
it the host gets SSL_CERT_FILE), and --skip leaves out cases a platform cannot do.

--soak AT_ONCE:TOTAL runs tls_soak (beside the host) against nginx as well: AT_ONCE transfers
at a time until TOTAL have ended, every one of which must deliver, with the process's private
memory flat after the first quarter; --soak-only runs nothing else."""
import argparse
import hashlib
import json
import os
import re
import shlex
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import warnings

# TLS 1.1 is deprecated: the one server and the one check that speak it mean to.
warnings.filterwarnings("ignore", category=DeprecationWarning, message=".*TLSv1")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import make_pki  # noqa: E402
from processes import free_port, stop, wait_for_port  # noqa: E402
import tls_server  # noqa: E402

MIB = 1024 * 1024
NONE, BAD_URL, CLOSED, TLS, CERTIFICATE, STOPPED = 0, 1, 5, 14, 15, 10
# The bound on a stop during the handshake: from HttpCloseHandle's start to its return.
STOP_BOUND_MS = 500
# nginx's files: empty, one byte, one past a record, and past a mebibyte.
NGINX_FILES = {"empty.bin": 0, "one.bin": 1, "record.bin": 16385, "large.bin": MIB + 3}


class Case:
    def __init__(self, name, server, path, size=None, kind="len", failure=NONE, words=None,
                 responses=1, pieces=False, close_ms=None, host="localhost", trace=None,
                 served=None, parallel=None, hosts=False, within=None, repeat=None,
                 traced=None, native_traced=None, resume=None):
        self.name = name
        self.server = server        # a port name of tls_server.py, or "nginx"
        self.path = path
        self.size = size            # the body delivered, when one is
        self.kind = kind            # its framing: len, chunked or close
        self.failure = failure      # the outcome's class
        self.words = words          # a part of the outcome's text (any case)
        self.responses = responses  # responses read, redirects followed
        self.pieces = pieces        # the last receive brings 7 bytes at most
        self.close_ms = close_ms    # the host closes the handle this long after the start
        self.host = host
        self.trace = trace          # parts of lines the library's trace must have
        self.served = served        # the delivered bytes, when they are not body(size)
        self.parallel = parallel    # this many transfers at once, each on its own handle
        self.hosts = hosts          # the host's name needs the hosts file of make_pki's table
        self.within = within        # the case ends within this many seconds
        self.repeat = repeat        # this many transfers one after another, connections kept
        self.traced = traced        # {words: how many lines of the library's trace have them}
        self.native_traced = native_traced  # the same, where OpenSSL speaks TLS (no prefix)
        self.resume = resume        # BGFETCH_RESUME for the host


def cases():
    good = [
        Case("empty", "good", "/len/0", 0),
        Case("one byte", "good", "/len/1", 1),
        Case("one past a record", "good", "/len/16385", 16385),
        Case("1 MiB + 3", "good", "/len/%d" % (MIB + 3), MIB + 3),
        Case("chunked", "good", "/chunked/100000", 100000, kind="chunked"),
        Case("ended by close_notify", "good", "/close/70001", 70001, kind="close"),
        Case("64 MiB", "good", "/len/%d" % (64 * MIB), 64 * MIB),
        Case("ipv4-literal", "good", "/len/1000", 1000, host="127.0.0.1"),
        Case("ipv6-literal", "good6", "/len/1000", 1000, host="[::1]"),
        Case("pieces Content-Length", "raw", "/pieces/len/3000", 3000, pieces=True),
        Case("pieces ended by close_notify", "raw", "/pieces/close/2000", 2000, kind="close",
             pieces=True),
        Case("pieces chunked", "raw", "/pieces/chunked/5000", 5000, kind="chunked"),
        Case("bare close after Content-Length", "raw", "/bare/len/20000", 20000),
        # Cut half-way without close_notify: resumed with a range, or failed as before.
        Case("resumed after a close without close_notify", "raw", "/cut/50000", 50000,
             resume="3", traced={"resume 1 in": 1, "resume: 206 from body byte": 1}),
        Case("not resumed without the setting", "raw", "/cut/50000", failure=CLOSED,
             words="connection closed before the response was whole"),
        Case("bare close ends the body", "raw", "/bare/close/20000", failure=CLOSED,
             words="close_notify", responses=1),
        Case("http to https", "plain", "/to-https/5000", 5000, responses=2),
        Case("https to http", "good", "/to-http/5000", failure=BAD_URL,
             words="from https to http refused", responses=1),
        Case("parallel", "good", "/len/200000", 200000, parallel=8),
        # With kept connections: one connection and one handshake for the three, and where the
        # server ends each connection, a session resumed for the second and third (Schannel
        # under wine resumes none).
        Case("kept connection", "good", "/len/3000", 3000, repeat=3,
             traced={"reused": 2, "connection 2 to": 0, "TLS session": 0}),
        Case("kept connection, TLS 1.2", "tls12", "/len/3000", 3000, repeat=3,
             traced={"reused": 2, "connection 2 to": 0}),
        Case("resumed sessions", "good", "/close/3000", 3000, kind="close", repeat=3,
             traced={"reused": 0, "connection 3 to": 1},
             native_traced={"TLS session resumed": 2}),
        Case("resumed sessions, TLS 1.2", "tls12", "/close/3000", 3000, kind="close", repeat=3,
             traced={"reused": 0, "connection 3 to": 1},
             native_traced={"TLS session resumed": 2}),
        Case("TLS 1.2", "tls12", "/len/100000", 100000, trace=["TLS 1.2 "]),
        Case("TLS 1.2 ended by close_notify", "tls12", "/close/3000", 3000, kind="close"),
        Case("trace", "good", "/len/10", 10,
             trace=["ALPN http/1.1", "certificate: subject CN=localhost", "certificate verified"]),
    ]
    refused = [
        Case("expired", "expired", "/len/10", failure=CERTIFICATE, words="expired", responses=0),
        Case("name mismatch", "other-name", "/len/10", failure=CERTIFICATE,
             words="not for localhost", responses=0),
        Case("ip-name-mismatch", "other-name", "/len/10", failure=CERTIFICATE,
             words="127.0.0.1 has no IP address among its subject alternative names",
             responses=0, host="127.0.0.1"),
        # A host that only a resolver reads as an address is a name for SNI and the name check,
        # on both platforms: the certificate's IP address does not stand for it.
        Case("a name that resolves as an address", "good", "/len/10", failure=CERTIFICATE,
             words="not for 127.1", responses=0, host="127.1"),
        Case("self-signed", "self-signed", "/len/10", failure=CERTIFICATE, words="self-signed",
             responses=0),
        Case("unknown issuer", "untrusted", "/len/10", failure=CERTIFICATE,
             words="unknown issuer", responses=0),
        Case("missing intermediate", "missing-intermediate", "/len/10", failure=CERTIFICATE,
             words="unknown issuer", responses=0),
        Case("TLS 1.1 only", "tls11", "/len/10", failure=TLS, words="TLS 1.1 or older",
             responses=0),
        Case("trace of a refusal", "expired", "/len/10", failure=CERTIFICATE, responses=0,
             trace=["certificate: subject CN=localhost, issuer CN=bgfetch test intermediate",
                    "certificate refused: certificate has expired"]),
        Case("stop in the handshake", "silent", "/len/10", failure=STOPPED, responses=0,
             close_ms=300),
        # A TLS 1.2 server that asks for a new handshake once the request is in: refused at
        # once, rather than a certificate taken unchecked or a wait that never ends.
        Case("renegotiation", "renegotiate", "/", failure=TLS, words="renegotiate",
             responses=0, within=5),
    ]
    # The rules every backend enforces, whatever its TLS library takes (make_pki.py's table).
    rules = [
        Case("rule: no subject alternative name", "no-san", "/len/10", failure=CERTIFICATE,
             words="has no DNS name", responses=0),
        Case("rule: IP addresses alone for a name", "ip-only", "/len/10", failure=CERTIFICATE,
             words="has no DNS name", responses=0),
        Case("rule: partial wildcards", "partial-wildcard", "/len/10", failure=CERTIFICATE,
             words="not for localhost", responses=0),
        Case("rule: a wildcard for one label", "wildcard", "/len/10", 10,
             host="ok.example.test", hosts=True),
        Case("rule: a wildcard for two labels", "wildcard", "/len/10", failure=CERTIFICATE,
             words="not for a.b.example.test", responses=0, host="a.b.example.test",
             hosts=True),
        Case("rule: a wildcard over a top-level domain", "wildcard", "/len/10",
             failure=CERTIFICATE, words="not for a.test", responses=0, host="a.test", hosts=True),
        Case("rule: a trailing dot", "dotted", "/len/10", 10, host="ok.example.test.",
             hosts=True),
        Case("rule: MD5", "md5", "/len/10", failure=CERTIFICATE, words="signed with MD5 or SHA-1",
             responses=0),
        Case("rule: SHA-1", "sha1", "/len/10", failure=CERTIFICATE,
             words="signed with MD5 or SHA-1", responses=0),
        Case("rule: a trusted root's own SHA-1", "under-sha1-root", "/len/10", 10),
        Case("rule: a 1024-bit key", "rsa1024", "/len/10", failure=CERTIFICATE,
             words="key too weak", responses=0),
        Case("rule: a 1024-bit root", "under-rsa1024-root", "/len/10", failure=CERTIFICATE,
             words="key too weak", responses=0),
        Case("rule: an empty issuer", "empty-issuer", "/len/10", failure=CERTIFICATE,
             words="names no issuer", responses=0),
        Case("rule: name constraints beyond the bound", "constrained", "/len/10",
             failure=CERTIFICATE, words="name-constraint checks", responses=0, within=3),
        Case("rule: a trusted intermediate as the anchor", "partial-chain", "/len/10", 10),
    ]
    nginx = [Case("nginx " + name, "nginx", "/files/" + name, size, served=name)
             for name, size in NGINX_FILES.items()]
    nginx.append(Case("nginx keep-alive", "nginx", "/redirect/kept", 1, responses=2,
                      served="one.bin"))
    return good + refused + rules + nginx


def slug(name):
    return re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")


def start_nginx(binary, scratch, root, chain, key):
    """nginx with TLS on a free port; (process, port), or (None, reason)."""
    built = subprocess.run([binary, "-V"], capture_output=True, text=True).stderr
    if "--with-http_ssl_module" not in built:
        return None, "this nginx has no TLS"
    prefix = os.path.join(scratch, "nginx")
    os.makedirs(prefix)
    temp_paths = ["  client_body_temp_path %s/body;" % prefix]
    for module in ("proxy", "fastcgi", "uwsgi", "scgi"):
        if "--without-http_%s_module" % module not in built:
            temp_paths.append("  %s_temp_path %s/%s;" % (module, prefix, module))
    with open(os.path.join(HERE, "nginx.conf.in")) as f:
        template = f.read()
    for _ in range(5):
        port = free_port()
        config = (template.replace("@PREFIX@", prefix).replace("@ROOT@", root)
                  .replace("@PORT@", str(port)).replace("@CHAIN@", chain).replace("@KEY@", key)
                  .replace("@TEMP_PATHS@", "\n".join(temp_paths)))
        path = os.path.join(prefix, "nginx.conf")
        with open(path, "w") as f:
            f.write(config)
        process = subprocess.Popen([binary, "-p", prefix, "-c", path, "-e",
                                    os.path.join(prefix, "error.log"), "-g", "daemon off;"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if wait_for_port(port, process):
            return process, port
        stop(process)
    return None, "nginx would not start"


def served_bytes(case, root):
    if case.served is not None:
        with open(os.path.join(root, case.served), "rb") as f:
            return f.read()
    return tls_server.body(case.size)


def head_size(case):
    """The bytes of the last response's head, for our own servers."""
    if case.server == "nginx" or case.path.startswith("/cut/"):
        return None  # nginx's own; a resumed response's count holds two heads
    return len(tls_server.head(case.kind, case.size))


def check_calls(case, lines):
    """The listener calls, as the host wrote them down; a list of faults."""
    faults = [line for line in lines if line.startswith("E")]
    calls = "".join(line[0] for line in lines if line[:1] in ("P", "C", "X"))
    if not re.fullmatch(r"P*C?X?", calls):
        faults.append("calls out of order: ...%s" % calls[-40:])
    progress = [tuple(int(v) for v in line.split()[1:3]) for line in lines if line[:1] == "P"]
    if progress and progress[0] != (0, 0):
        faults.append("first progress %s, not 0 0" % (progress[0],))
    starts = 0
    previous = (0, 0)
    for announced, received in progress:
        if (announced, received) == (0, 0):
            starts += 1
        elif received < previous[1] or (previous[0] != 0 and announced != previous[0]):
            faults.append("progress went back: %s after %s" % ((announced, received), previous))
        previous = (announced, received)
    if case.close_ms is None and starts != case.responses:
        faults.append("%d responses began, expected %d" % (starts, case.responses))
    if case.failure == NONE and progress:
        # The last response's numbers: its length announced, and its count of bytes, which
        # ends at head + body. Progress comes before each receive is counted, and once more
        # after a body ended by the close; the last receive of pieces brings 7 bytes at most.
        announced = {a for a, r in progress[-1:] if a}
        if case.kind == "len" and announced and announced != {case.size}:
            faults.append("announced %s, not %d" % (sorted(announced), case.size))
        head = head_size(case)
        last = progress[-1][1]
        if head is not None and case.kind != "chunked":
            total = head + case.size
            if case.kind == "close" and last != total:
                faults.append("final count %d, not head + body %d" % (last, total))
            if case.kind == "len" and not last < total:
                faults.append("count %d before the last receive, of %d in all" % (last, total))
            if case.pieces and case.kind == "len" and last < total - 7:
                faults.append("count %d before the last receive, of %d in 7-byte records" %
                              (last, total))
    return faults


class RenegotiatingServer:
    """openssl s_server, TLS 1.2 only, for one connection: once a request is in, it asks for a
    new handshake (its "r" command)."""

    def __init__(self, chain, key):
        self.process = None
        self.port = None
        for _ in range(5):
            port = free_port()
            process = subprocess.Popen(
                ["openssl", "s_server", "-accept", str(port), "-cert", chain, "-cert_chain",
                 chain, "-key", key, "-tls1_2", "-naccept", "1", "-ign_eof"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            # It says ACCEPT once it listens; a probe connection would be its one connection.
            listening = threading.Event()
            threading.Thread(target=self._serve, args=(process, listening), daemon=True).start()
            if listening.wait(10) and process.poll() is None:
                self.process, self.port = process, port
                return
            stop(process)

    @staticmethod
    def _serve(process, listening):
        for line in process.stdout:
            if line.startswith(b"ACCEPT"):
                listening.set()
            elif line.startswith(b"GET "):
                process.stdin.write(b"r\n")
                process.stdin.flush()

    def close(self):
        if self.process is not None:
            stop(self.process)


def run_case(case, args, env, ports, scratch, root, pki=None):
    """Runs one case; (faults, note)."""
    if case.server == "renegotiate" and "renegotiate" not in ports:
        server = RenegotiatingServer(*pki["good"])
        if server.port is None:
            return ["openssl s_server would not start"], ""
        try:
            return run_case(case, args, env, dict(ports, renegotiate=server.port), scratch,
                            root)
        finally:
            server.close()
    if case.server not in ports:
        return ["no %s server" % case.server], ""
    url = "%s://%s:%d%s" % ("http" if case.server == "plain" else "https", case.host,
                            ports[case.server], case.path)
    command = shlex.split(args.prefix) if args.prefix else []
    command.append(args.host)
    if case.hosts:
        # A private mount namespace whose /etc/hosts names the table's hosts.
        command = ["unshare", "-rm", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"',
                   os.path.join(scratch, "hosts")] + command
    if case.close_ms is not None:
        command += ["--close-ms", str(case.close_ms)]
    if case.parallel is not None:
        command += ["--parallel", str(case.parallel)]
    if case.repeat is not None:
        command += ["--repeat", str(case.repeat)]
    command += [url, "body", "trace"]
    case_env = dict(env)
    trace_file = os.path.join(scratch, "library-trace")
    counted = dict(case.traced or {})
    if not args.prefix:
        counted.update(case.native_traced or {})
    if case.trace or counted:
        case_env["BGFETCH_TRACE"] = "library-trace"
    if case.repeat is not None:
        case_env["BGFETCH_KEEP_CONNECTIONS"] = "60"
    if case.resume is not None:
        case_env["BGFETCH_RESUME"] = case.resume
    for name in ("body", "trace", "library-trace"):
        if os.path.exists(os.path.join(scratch, name)):
            os.unlink(os.path.join(scratch, name))
    started = time.time()
    try:
        result = subprocess.run(command, cwd=scratch, env=case_env, timeout=120,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    except subprocess.TimeoutExpired:
        return ["the host did not end within 120 s"], ""
    seconds = time.time() - started
    note = "%.2f s" % seconds
    if case.within is not None and seconds > case.within:
        return ["took %.1f s, %d s allowed" % (seconds, case.within)], note
    try:
        with open(os.path.join(scratch, "trace")) as f:
            lines = f.read().splitlines()
    except OSError:
        lines = []
    faults = []
    if result.returncode not in (0, 3):
        faults.append("host exited with %d: %s" % (result.returncode,
                                                   result.stderr.decode(errors="replace")[-300:]))
    outcome = [line for line in lines if line.startswith("O ")]
    several = case.parallel or case.repeat
    if several is not None:
        # Only each transfer's length and outcome: the first body is compared below.
        faults += [line for line in lines if line.startswith("E")]
        lengths = [line for line in lines if line.startswith("C ")]
        if lengths != ["C %d" % case.size] * several:
            faults.append("%d of %d transfers delivered" % (len(lengths), several))
        faults += ["outcome %r" % line for line in outcome if not line.startswith("O 0 ")]
        outcome = outcome[-1:]
    else:
        faults += check_calls(case, lines)
    if case.close_ms is not None:
        stops = [int(line.split()[1]) for line in lines if line.startswith("S ")]
        if not stops:
            faults.append("no stop time written")
        else:
            note = "HttpCloseHandle took %d ms" % stops[0]
            if stops[0] >= STOP_BOUND_MS:
                faults.append("the stop took %d ms, %d allowed" % (stops[0], STOP_BOUND_MS))
        if not lines or lines[-2:-1] != ["X"]:
            faults.append("the stopped transfer did not end with OnCancel")
    elif not outcome:
        faults.append("no outcome written")
    else:
        parts = outcome[-1].split(" ", 2)
        failure, text = int(parts[1]), parts[2] if len(parts) > 2 else ""
        note += ", %d %s" % (failure, text) if failure != NONE else ""
        if failure != case.failure:
            faults.append("outcome %d %r, expected class %d" % (failure, text, case.failure))
        elif case.words and case.words.lower() not in text.lower():
            faults.append("outcome %r lacks %r" % (text, case.words))
    if case.failure == NONE and result.returncode == 0:
        expected = served_bytes(case, root)
        with open(os.path.join(scratch, "body"), "rb") as f:
            got = f.read()
        if hashlib.sha256(got).digest() != hashlib.sha256(expected).digest():
            faults.append("body of %d bytes differs from the %d bytes served" %
                          (len(got), len(expected)))
    elif case.failure == NONE:
        faults.append("no OnComplete")
    elif any(line.startswith("C ") for line in lines):
        faults.append("OnComplete for a transfer that must fail")
    if case.trace:
        try:
            with open(trace_file, errors="replace") as f:
                traced = f.read()
        except OSError:
            traced = ""
        faults += ["the trace lacks %r" % words for words in case.trace if words not in traced]
    if counted:
        try:
            with open(trace_file, errors="replace") as f:
                traced_lines = f.read().splitlines()
        except OSError:
            traced_lines = []
        for words, count in sorted(counted.items()):
            found = sum(words in line for line in traced_lines)
            if found != count:
                faults.append("%d trace lines with %r, %d expected" % (found, words, count))
    return faults, note


# How much the soak's private memory may grow from its first quarter to its end.
SOAK_GROWTH_KIB = 8 * 1024


def run_soak(soak, args, env, port):
    """One soak against nginx's record-sized file; (faults, note)."""
    parts = soak.split(":")
    at_once, total = int(parts[0]), int(parts[1])
    if parts[2:] == ["keep"]:
        # Connections kept between the transfers, 16 at most idle at a time.
        env = dict(env, BGFETCH_KEEP_CONNECTIONS="60")
    host = args.soak_host or os.path.join(
        os.path.dirname(args.host), "tls_soak" + (".exe" if args.host.endswith(".exe") else ""))
    command = shlex.split(args.prefix) if args.prefix else []
    command += [host, str(at_once), str(total),
                "https://localhost:%d/files/record.bin" % port, str(NGINX_FILES["record.bin"])]
    try:
        result = subprocess.run(command, env=env, timeout=1200, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
    except subprocess.TimeoutExpired:
        return ["the soak did not end within 1200 s"], ""
    lines = result.stdout.decode(errors="replace").splitlines()
    faults = [line for line in lines if line.startswith("F ")]
    summary = [line for line in lines if line.startswith("soak: ")]
    if result.returncode != 0 and not faults:
        faults.append("the soak exited with %d: %s" % (
            result.returncode, result.stderr.decode(errors="replace")[-300:]))
    memory = [int(line.split()[2]) for line in lines if line.startswith("M ")]
    if (not args.soak_any_memory and len(memory) >= 2 and
            memory[-1] - memory[0] > max(SOAK_GROWTH_KIB, memory[0] // 10)):
        faults.append("private memory grew from %d to %d KiB" % (memory[0], memory[-1]))
    note = summary[-1][len("soak: "):] if summary else ""
    if memory:
        note += ", private memory %s KiB" % " ".join(str(m) for m in memory)
    if faults:
        faults.insert(0, "%d failed transfers" % len([f for f in faults if f.startswith("F ")]))
    return faults, note


def run_unload(args, env, port, rounds=30):
    """The unload host's HTTPS rounds: each must hold, and secur32 go with the DLL, also when the
    DLL goes with an idle connection kept."""
    command = (shlex.split(args.prefix) if args.prefix else []) + [
        os.path.abspath(args.unload_host), "https://localhost:%d/len/10" % port, str(rounds)]
    try:
        result = subprocess.run(command, env=env, timeout=300, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=os.path.dirname(
                                    os.path.abspath(args.unload_host)))
    except subprocess.TimeoutExpired:
        return ["the unload host did not end within 300 s"]
    lines = result.stdout.decode(errors="replace").splitlines()
    if lines[-1:] != ["unload_host: all %d rounds held" % rounds]:
        return ["unload host: %s" % (result.stderr.decode(errors="replace").strip()[-300:] or
                                     (lines[-1:] or ["no output"])[0])]
    return []


def check_tls11(port):
    """Whether the TLS 1.1 server really speaks TLS 1.1 (and nothing newer)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.minimum_version = ssl.TLSVersion.TLSv1
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with context.wrap_socket(raw) as connection:
                version = connection.version()
    except (OSError, ssl.SSLError) as error:
        return ["no TLS 1.1 handshake: %s" % error]
    return [] if version == "TLSv1.1" else ["the server spoke %s" % version]


def check_keep_alive(scratch):
    """nginx's access log: the redirect and its target on one connection."""
    try:
        with open(os.path.join(scratch, "nginx", "access.log")) as f:
            entries = [line.split() for line in f.read().splitlines()]
    except OSError:
        return ["no access log"]
    redirect = [e for e in entries if e[2] == "/redirect/kept"]
    target = [e for e in entries if e[0] == (redirect[-1][0] if redirect else None) and
              e[2] == "/files/one.bin"]
    if not redirect or not target or target[-1][1] != "2":
        return ["the redirect's target was not request 2 of its connection: %s" % entries[-3:]]
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", required=True, help="the tls_host program")
    parser.add_argument("--prefix", default="", help="a command put before the host (wine)")
    parser.add_argument("--trust-hook", default="",
                        help="a command run once with the root's PEM path to trust it")
    parser.add_argument("--untrust-hook", default="",
                        help="a command run at the end with the root's PEM path to forget it")
    parser.add_argument("--skip", nargs="*", default=[], help="cases left out, by name")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    parser.add_argument("--soak", nargs="*", default=[], metavar="AT_ONCE:TOTAL[:keep]",
                        help="soaks of many transfers at once against nginx (:keep with "
                             "connections kept)")
    parser.add_argument("--soak-only", action="store_true", help="run the soaks alone")
    parser.add_argument("--soak-host", default="", help="the tls_soak program")
    parser.add_argument("--soak-any-memory", action="store_true",
                        help="no check of the soak's memory (AddressSanitizer holds what is freed)")
    parser.add_argument("--unload-host", default="",
                        help="tests/windows/unload_host: HTTPS rounds of load, fetch, unload")
    args = parser.parse_args()
    if os.path.exists(args.host):
        args.host = os.path.abspath(args.host)  # the host runs in the scratch directory
    if shutil.which("openssl") is None:
        print("tls: SKIPPED, no openssl command (scripts/setup installs it)")
        return 0

    scratch = tempfile.mkdtemp(prefix="bgfetch-tls-")
    root = os.path.join(scratch, "root")
    os.mkdir(root)
    processes = []
    trusted = None
    passed = failed = 0
    try:
        started = time.time()
        pki = make_pki.make(os.path.join(scratch, "pki"))
        env = dict(os.environ)
        env.pop("BGFETCH_TRACE", None)
        trusted = make_pki.trust(pki["trusted"], args.trust_hook, env, pki["trusted-bundle"])
        with open(os.path.join(scratch, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n::1 localhost\n127.0.0.1 %s\n" %
                    " ".join(make_pki.TABLE_HOSTS))
        if subprocess.run(["unshare", "-rm", "true"], stderr=subprocess.DEVNULL).returncode != 0:
            print("tls: no private mount namespace (unshare -rm): the cases of named hosts are "
                  "skipped")
            skipped_hosts = True
        else:
            skipped_hosts = False
        server = subprocess.Popen([sys.executable, os.path.join(HERE, "tls_server.py"),
                                   os.path.dirname(pki["root"])],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        processes.append(server)
        ports = json.loads(server.stdout.readline())
        for name, size in NGINX_FILES.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(os.urandom(size))
        os.chmod(scratch, 0o755)
        nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                          else None)
        skipped = set(args.skip)
        if skipped_hosts:
            skipped.update(c.name for c in cases() if c.hosts)
        if nginx is None:
            print("tls nginx: SKIPPED, no nginx binary")
            skipped.update(c.name for c in cases() if c.server == "nginx")
        else:
            process, port = start_nginx(nginx, scratch, root, *pki["good"])
            if process is None:
                print("tls nginx: SKIPPED, %s" % port)
                skipped.update(c.name for c in cases() if c.server == "nginx")
            else:
                processes.append(process)
                ports["nginx"] = port
        print("tls: certificates and servers ready in %.2f s" % (time.time() - started))

        def report(name, faults, note):
            nonlocal passed, failed
            if faults:
                failed += 1
                print("tls %s: FAILED (%s)" % (name, "; ".join(faults[:4])))
            else:
                passed += 1
                print("tls %s: ok%s" % (name, " (%s)" % note if note else ""))
            sys.stdout.flush()

        for soak in args.soak:
            if "nginx" not in ports:
                print("tls soak %s: SKIPPED, no nginx" % soak)
                continue
            faults, note = run_soak(soak, args, env, ports["nginx"])
            report("soak %s" % soak, faults, note)
        if args.unload_host:
            report("unload after HTTPS", run_unload(args, env, ports["good"]), "")
            report("unload with a kept HTTPS connection",
                   run_unload(args, dict(env, BGFETCH_KEEP_CONNECTIONS="60"), ports["good"]), "")
        if not args.soak_only:
            report("TLS 1.1 server speaks TLS 1.1", check_tls11(ports["tls11"]), "")
            for case in cases():
                if case.name in skipped or slug(case.name) in skipped:
                    print("tls %s: skipped" % case.name)
                    continue
                faults, note = run_case(case, args, env, ports, scratch, root, pki)
                if not faults and case.name == "nginx keep-alive":
                    faults = check_keep_alive(scratch)
                report(case.name, faults, note)
    finally:
        for process in processes:
            stop(process)
        make_pki.untrust(trusted, args.untrust_hook)
        if args.keep:
            print("tls: scratch kept in %s" % scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    print("tls: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

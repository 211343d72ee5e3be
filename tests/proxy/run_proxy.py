#!/usr/bin/env python3
"""The proxy suite: origins on loopback (plain HTTP, and TLS with a test PKI from
tests/tls/make_pki.py), forward proxies of our own (forward_proxy.py) and, when it is installed,
tinyproxy; a table of cases run through tls_host (the library through its exports), one process
per case, with the proxy variables of the case and none of the caller's. Each case checks the
outcome's class and a part of its text, the delivered body, and the request line the proxy saw
(or that it saw none).

--prefix puts a command before the host ("wine"); --trust-hook runs a program once with the
root's PEM path to make the host trust it (without it the host gets SSL_CERT_FILE), and
--untrust-hook the same at the end to forget it; --no-tls
leaves out the https cases; --registry adds the cases of Windows' Internet Settings, set with
`<prefix> reg add` under HKCU and deleted afterwards."""
import argparse
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tls"))
import forward_proxy  # noqa: E402
import make_pki  # noqa: E402
import tls_server  # noqa: E402

NONE, BAD_URL, NOT_RESOLVED, CONNECT_FAILED, STATUS_NOT_200, MALFORMED = 0, 1, 2, 3, 9, 6
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                   "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "REQUEST_METHOD")
SETTINGS_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"


class Case:
    def __init__(self, name, url, env=None, failure=NONE, words=None, size=None, seen=None,
                 proxy="forward", registry=None, tls=False):
        self.name = name
        self.url = url            # with {plain}, {tls} for the origins' ports
        self.env = env or {}      # variables, with {proxy} for the proxy's "127.0.0.1:port"
        self.failure = failure    # the outcome's class
        self.words = words        # a part of the outcome's text
        self.size = size          # the body delivered, when one is
        self.seen = seen          # the start of the request line the proxy saw; "" for none
        self.proxy = proxy        # which proxy {proxy} names
        self.registry = registry  # (ProxyEnable, ProxyServer, ProxyOverride) for Windows
        self.tls = tls


def cases(tinyproxy):
    plain = "http://127.0.0.1:{plain}/len/%d"
    secure = "https://localhost:{tls}/len/%d"
    table = [
        Case("absolute form", plain % 5000, {"http_proxy": "http://{proxy}"}, size=5000,
             seen="GET http://127.0.0.1:{plain}/len/5000 HTTP/1.1"),
        Case("all_proxy", plain % 10, {"all_proxy": "{proxy}"}, size=10,
             seen="GET http://127.0.0.1:{plain}/len/10 HTTP/1.1"),
        Case("no_proxy passes it by", plain % 10,
             {"http_proxy": "{proxy}", "no_proxy": "localhost, 127.0.0.0/8"}, size=10, seen=""),
        Case("HTTP_PROXY in a CGI program", plain % 10,
             {"HTTP_PROXY": "{proxy}", "REQUEST_METHOD": "GET"}, size=10, seen=""),
        Case("redirect decides again", "http://127.0.0.1:{plain}/to-https/700",
             {"http_proxy": "{proxy}", "https_proxy": "{proxy}"}, size=700, tls=True,
             seen="GET http://127.0.0.1:{plain}/to-https/700 HTTP/1.1|CONNECT localhost:{tls}"),
        Case("407 to a plain request", plain % 10, {"http_proxy": "{proxy}"},
             failure=STATUS_NOT_200, words="proxy {proxy} asks for authentication (407",
             proxy="auth", seen="GET http://"),
        Case("refused connection", plain % 10, {"http_proxy": "{proxy}"},
             failure=CONNECT_FAILED, words="proxy {proxy} refused the connection",
             proxy="closed"),
        Case("password never shown", plain % 10, {"http_proxy": "http://me:s3cret@{proxy}"},
             failure=BAD_URL, words="has user information", seen=""),
        Case("socks refused", plain % 10, {"all_proxy": "socks5://{proxy}"}, failure=BAD_URL,
             words="socks5:// proxies are not supported", seen=""),
        Case("tunnel", secure % 70001, {"https_proxy": "{proxy}"}, size=70001, tls=True,
             seen="CONNECT localhost:{tls} HTTP/1.1"),
        Case("tunnel, 407", secure % 10, {"https_proxy": "{proxy}"}, failure=STATUS_NOT_200,
             words="proxy {proxy} asks for authentication (407", proxy="auth", tls=True,
             seen="CONNECT localhost:{tls}"),
        Case("tunnel refused", secure % 10, {"https_proxy": "{proxy}"}, failure=CONNECT_FAILED,
             words="proxy {proxy} refused the tunnel to localhost: 403 Forbidden", proxy="deny",
             tls=True, seen="CONNECT localhost:{tls}"),
        Case("tunnel, bytes after the answer", secure % 10, {"https_proxy": "{proxy}"},
             failure=MALFORMED, words="sent bytes after its answer to CONNECT", proxy="chatty",
             tls=True, seen="CONNECT localhost:{tls}"),
        Case("tunnel, refused connection", secure % 10, {"https_proxy": "{proxy}"},
             failure=CONNECT_FAILED, words="proxy {proxy} refused the connection",
             proxy="closed", tls=True),
    ]
    if tinyproxy:
        table += [
            Case("tinyproxy, plain", plain % 100000, {"http_proxy": "{proxy}"}, size=100000,
                 proxy="tinyproxy"),
            Case("tinyproxy, chunked", "http://127.0.0.1:{plain}/chunked/30000",
                 {"http_proxy": "{proxy}"}, size=30000, proxy="tinyproxy"),
            Case("tinyproxy, tunnel", secure % 100000, {"https_proxy": "{proxy}"}, size=100000,
                 proxy="tinyproxy", tls=True),
        ]
    return table


def registry_cases():
    plain = "http://127.0.0.1:{plain}/len/%d"
    seen = "GET http://127.0.0.1:{plain}/len/10 HTTP/1.1"
    # The origin is on loopback, which the system's proxy never sees without <-loopback>.
    return [
        Case("registry, one proxy", plain % 10, registry=(1, "{proxy}", "<-loopback>"), size=10,
             seen=seen),
        Case("registry, per scheme", plain % 10,
             registry=(1, "https=127.0.0.1:1;http={proxy}", "<-loopback>"), size=10, seen=seen),
        Case("registry, disabled", plain % 10, registry=(0, "{proxy}", "<-loopback>"), size=10,
             seen=""),
        Case("registry, override", plain % 10,
             registry=(1, "{proxy}", "<-loopback>;<local>;127.0.0.*"), size=10, seen=""),
        Case("registry, loopback", plain % 10, registry=(1, "{proxy}", "<local>"), size=10,
             seen=""),
        Case("registry, the environment first", plain % 10, {"no_proxy": "*",
                                                             "http_proxy": "{proxy}"},
             registry=(1, "{proxy}", "<-loopback>"), size=10, seen=""),
        Case("registry, 407", plain % 10, registry=(1, "{proxy}", "<-loopback>"),
             failure=STATUS_NOT_200, words="proxy {proxy} asks for authentication", proxy="auth",
             seen="GET http://"),
    ]


def start_tinyproxy(binary, scratch):
    """tinyproxy in the foreground on a free loopback port; (process, port), or (None, why)."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    config = os.path.join(scratch, "tinyproxy.conf")
    # No ConnectPort line: a CONNECT to any port is taken.
    with open(config, "w") as f:
        f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                "LogLevel Warning\nLogFile \"%s\"\nPidFile \"%s\"\n"
                % (port, os.path.join(scratch, "tinyproxy.log"),
                   os.path.join(scratch, "tinyproxy.pid")))
    process = subprocess.Popen([binary, "-d", "-c", config], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while time.time() < deadline:
        if process.poll() is not None:
            return None, "tinyproxy ended at once (%d)" % process.returncode
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process, port
        except OSError:
            time.sleep(0.05)
    process.kill()
    return None, "tinyproxy did not listen"


def closed_port():
    """A loopback port where nothing listens."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def set_registry(prefix, env, values):
    enable, server, bypass = values
    run = lambda *args: subprocess.run(prefix + ["reg", *args], env=env, check=True,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("add", SETTINGS_KEY, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", str(enable), "/f")
    run("add", SETTINGS_KEY, "/v", "ProxyServer", "/t", "REG_SZ", "/d", server, "/f")
    run("add", SETTINGS_KEY, "/v", "ProxyOverride", "/t", "REG_SZ", "/d", bypass or " ", "/f")


def clear_registry(prefix, env):
    for name in ("ProxyEnable", "ProxyServer", "ProxyOverride"):
        subprocess.run(prefix + ["reg", "delete", SETTINGS_KEY, "/v", name, "/f"], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--prefix", default="")
    parser.add_argument("--trust-hook", default="")
    parser.add_argument("--untrust-hook", default="")
    parser.add_argument("--no-tls", action="store_true")
    parser.add_argument("--registry", action="store_true")
    parser.add_argument("--tinyproxy", default="auto", help="its path, auto, or none")
    args = parser.parse_args()
    prefix = shlex.split(args.prefix)
    scratch = tempfile.mkdtemp(prefix="bgfetch-proxy-")
    processes = []
    trusted = None
    passed = failed = 0
    try:
        pki = make_pki.make(os.path.join(scratch, "pki"))
        env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
        env.pop("BGFETCH_TRACE", None)
        trusted = make_pki.trust(pki["root"], args.trust_hook, env)
        ports = {}
        listener = tls_server.listen()
        ports["plain"] = listener.getsockname()[1]
        threading.Thread(target=tls_server.serve_plain, args=(listener, ports),
                         daemon=True).start()
        listener = tls_server.listen()
        ports["good"] = ports["tls"] = listener.getsockname()[1]
        context = tls_server.server_context(*pki["good"])
        threading.Thread(target=tls_server.serve_tls, args=(context, listener, ports),
                         daemon=True).start()
        proxies = {mode: forward_proxy.ForwardProxy(mode)
                   for mode in ("forward", "auth", "deny", "chatty")}
        proxy_ports = {mode: p.port for mode, p in proxies.items()}
        proxy_ports["closed"] = closed_port()
        tinyproxy = None
        if args.tinyproxy != "none":
            binary = (shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
                      if args.tinyproxy == "auto" else args.tinyproxy)
            if binary and os.path.exists(binary):
                process, port = start_tinyproxy(binary, scratch)
                if process is None:
                    print("proxy tinyproxy: left out, %s" % port)
                else:
                    processes.append(process)
                    proxy_ports["tinyproxy"] = port
                    tinyproxy = binary
            else:
                print("proxy tinyproxy: left out, not installed (apt-get install tinyproxy)")
        table = cases(tinyproxy) + (registry_cases() if args.registry else [])
        if args.registry:
            clear_registry(prefix, env)
        for case in table:
            if case.tls and args.no_tls:
                continue
            fill = lambda text: text.format(proxy="127.0.0.1:%d" % proxy_ports[case.proxy],
                                            plain=ports["plain"], tls=ports["tls"])
            faults = []
            case_env = dict(env)
            for name, value in case.env.items():
                case_env[name] = fill(value)
            if case.registry:
                enable, server, bypass = case.registry
                set_registry(prefix, env, (enable, fill(server), bypass))
            for p in proxies.values():
                p.take_lines()
            body_file = os.path.join(scratch, "body")
            trace_file = os.path.join(scratch, "trace")
            try:
                subprocess.run(prefix + [args.host, fill(case.url), body_file, trace_file],
                               env=case_env, timeout=60, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                faults.append("timed out")
            if case.registry:
                clear_registry(prefix, env)
            trace = open(trace_file).read() if os.path.exists(trace_file) else ""
            outcome = re.search(r"^O (\d+) (.*)$", trace, re.M)
            if outcome is None:
                faults.append("no outcome line (%r)" % trace[-200:])
            else:
                failure, text = int(outcome.group(1)), outcome.group(2)
                if failure != case.failure:
                    faults.append("class %d, not %d (%s)" % (failure, case.failure, text))
                if case.words and fill(case.words).lower() not in text.lower():
                    faults.append("text %r lacks %r" % (text, fill(case.words)))
                if "s3cret" in text:
                    faults.append("the password shows: %r" % text)
            if case.size is not None:
                data = open(body_file, "rb").read() if os.path.exists(body_file) else b""
                if data != tls_server.body(case.size):
                    faults.append("body of %d bytes, not the %d expected" %
                                  (len(data), case.size))
            if case.seen is not None and case.proxy in proxies:
                lines = proxies[case.proxy].take_lines()
                if case.seen == "" and lines:
                    faults.append("the proxy was asked %r" % lines)
                for want in (fill(case.seen).split("|") if case.seen else []):
                    if not any(line.startswith(want) for line in lines):
                        faults.append("the proxy saw %r, not %r" % (lines, want))
            if faults:
                failed += 1
                print("proxy %s: FAILED (%s)" % (case.name, "; ".join(faults[:4])))
            else:
                passed += 1
                print("proxy %s: ok" % case.name)
            sys.stdout.flush()
    finally:
        if args.registry:
            clear_registry(prefix, dict(os.environ))
        make_pki.untrust(trusted, args.untrust_hook)
        for process in processes:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(scratch, ignore_errors=True)
    print("proxy: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""TLS servers for the TLS tests, all in one process, each on a port of its own on 127.0.0.1
(and ::1 for "good"). Started with the directory that make_pki.py filled; prints one JSON line
{name: port} when every port listens, then serves until it is ended.

  good, expired, other-name, self-signed, untrusted, missing-intermediate
                 one per certificate (Python's ssl sockets): the responses below
  the rules' table   one per certificate of make_pki.py's table (servers.json), the same
                 responses; at OpenSSL's lowest security level, so that weak keys and
                 signatures can be served at all
  raw            the good certificate, every byte under our control (ssl.MemoryBIO): the
                 handshake goes out in 1-7 byte TCP writes, then by path
                   /pieces/<response>  plaintext in 1-7 byte records, each in 1-7 byte writes
                   /bare/<response>    the response, then a close without close_notify
                   /cut/<n>            body(n) with an ETag, cut half-way by a close without
                                       close_notify; a range for the rest (If-Range: that
                                       ETag) is answered with a 206 and close_notify
  tls12          the good certificate, TLS 1.2 at most
  tls11          the good certificate, TLS 1.1 and nothing newer
  silent         takes connections and never answers (a stop during the handshake)
  plain          plain HTTP, the same responses, and /to-https/<n>

Responses, by path: /len/<n> (Content-Length), /chunked/<n>, /close/<n> (ended by the close,
after close_notify), /to-http/<n> (302 to the plain server's /len/<n>), /to-https/<n> (302 to
the good server's /len/<n>). The n bytes of a body are body(n): the same for every server, so
the runner knows them without a file."""
import json
import os
import random
import socket
import ssl
import sys
import threading
import warnings

# TLS 1.1 is deprecated: the one server that speaks it means to.
warnings.filterwarnings("ignore", category=DeprecationWarning, message=".*TLSv1")
BODIES = {}
BODIES_LOCK = threading.Lock()


def body(size):
    """The bytes every server sends for a body of `size`, deterministic and without repeats."""
    with BODIES_LOCK:
        if size not in BODIES:
            BODIES[size] = random.Random(size).randbytes(size)
        return BODIES[size]


def head(kind, size=0, location=None):
    """The head of each kind of response: the runner counts its bytes."""
    if kind == "len":
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size
    if kind == "chunked":
        return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    if kind == "close":
        return b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
    if kind == "redirect":
        return (b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n" %
                location.encode())
    return b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"


def chunked(data):
    """Chunks of changing sizes, then the last chunk."""
    out = []
    offset = 0
    step = 1
    while offset < len(data):
        piece = data[offset:offset + step]
        out.append(b"%x\r\n%s\r\n" % (len(piece), piece))
        offset += len(piece)
        step = step * 3 + 1 if step < 20000 else 1
    out.append(b"0\r\n\r\n")
    return b"".join(out)


class Response:
    def __init__(self, data, close):
        self.data = data      # the whole response
        self.close = close    # the connection ends after it


def respond(path, ports):
    """The response to a GET of `path`."""
    parts = path.split("/")
    if len(parts) != 3 or not parts[2].isdigit():
        return Response(head("missing"), False)
    kind, size = parts[1], int(parts[2])
    if kind == "len":
        return Response(head("len", size) + body(size), False)
    if kind == "chunked":
        return Response(head("chunked") + chunked(body(size)), False)
    if kind == "close":
        return Response(head("close") + body(size), True)
    if kind == "to-http":
        return Response(head("redirect", location="http://127.0.0.1:%d/len/%d" %
                             (ports["plain"], size)), False)
    if kind == "to-https":
        return Response(head("redirect", location="https://localhost:%d/len/%d" %
                             (ports["good"], size)), False)
    return Response(head("missing"), False)


def request_path(block):
    """The target of a request's head, or None."""
    line = block.split(b"\r\n", 1)[0].split()
    if len(line) != 3 or line[0] != b"GET":
        return None
    target = line[1].decode("latin-1")
    if target.startswith("http"):
        target = "/" + target.split("/", 3)[3]
    return target


def read_head(receive, held):
    """Receives until a whole request head is held; (head, rest), or (None, b"") at the end."""
    while b"\r\n\r\n" not in held:
        data = receive()
        if not data:
            return None, b""
        held += data
    end = held.index(b"\r\n\r\n") + 4
    return held[:end], held[end:]


def serve_stream(connection, ports, end):
    """Requests on one connection (a TLS or a plain socket) until a response ends it; then
    `end(connection)` closes it."""
    held = b""
    try:
        while True:
            block, held = read_head(lambda: connection.recv(65536), held)
            if block is None:
                break
            path = request_path(block)
            response = respond(path or "/", ports)
            connection.sendall(response.data)
            if response.close or path is None:
                break
        end(connection)
    except (OSError, ssl.SSLError):
        pass
    finally:
        connection.close()


def tls_end(connection):
    # close_notify, and the client's if it comes soon.
    try:
        connection.settimeout(2)
        connection.unwrap()
    except (OSError, ssl.SSLError, ValueError):
        pass


def serve_tls(context, listener, ports):
    while True:
        raw, _ = listener.accept()
        raw.settimeout(30)
        # The session tickets, then a small response: Nagle's algorithm would hold the
        # response until the client's delayed acknowledgement of the tickets.
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def run(raw=raw):
            try:
                connection = context.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                raw.close()  # the client refused us, as it should
                return
            serve_stream(connection, ports, tls_end)

        threading.Thread(target=run, daemon=True).start()


def serve_plain(listener, ports):
    while True:
        connection, _ = listener.accept()
        connection.settimeout(30)
        threading.Thread(target=serve_stream, args=(connection, ports, lambda c: None),
                         daemon=True).start()


def serve_silent(listener, held):
    while True:
        connection, _ = listener.accept()
        held.append(connection)  # open, unanswered, until the process ends


class RawTls:
    """A TLS server connection whose every TCP write is chosen here."""

    def __init__(self, context, sock):
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.sizes = random.Random(7)

    def flush(self, pieces):
        data = self.outgoing.read()
        if not pieces:
            self.sock.sendall(data)
            return
        offset = 0
        while offset < len(data):
            step = self.sizes.randint(1, 7)
            self.sock.sendall(data[offset:offset + step])
            offset += step

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError()
        self.incoming.write(data)

    def handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                self.flush(True)
                return
            except ssl.SSLWantReadError:
                self.flush(True)
                self.fill()

    def recv(self, size):
        while True:
            try:
                return self.tls.read(size)
            except ssl.SSLWantReadError:
                self.flush(True)
                self.fill()
            except ssl.SSLZeroReturnError:
                return b""

    def send(self, data, pieces):
        if not pieces:
            self.tls.write(data)
            self.flush(False)
            return
        offset = 0
        while offset < len(data):
            step = self.sizes.randint(1, 7)
            self.tls.write(data[offset:offset + step])  # one record each
            self.flush(True)
            offset += step

    def close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass  # the client's close_notify is not waited for
        self.flush(False)


def cut_response(block, size):
    """(response, mode) for /cut/<size>: half of the body, cut by a bare close; or the rest."""
    tag = b'"cut-%d"' % size
    lines = block.split(b"\r\n")
    wanted = [line[len(b"range: bytes="):] for line in lines
              if line.lower().startswith(b"range: bytes=")]
    matches = any(line.lower() == b"if-range: " + tag for line in lines)
    if wanted and matches and wanted[0].endswith(b"-") and wanted[0][:-1].isdigit():
        first = int(wanted[0][:-1])
        head = (b"HTTP/1.1 206 Partial Content\r\nETag: %s\r\nContent-Range: bytes %d-%d/%d\r\n"
                b"Content-Length: %d\r\n\r\n" % (tag, first, size - 1, size, size - first))
        return Response(head + body(size)[first:], False), ""
    head = b"HTTP/1.1 200 OK\r\nETag: %s\r\nContent-Length: %d\r\n\r\n" % (tag, size)
    return Response(head + body(size)[:size // 2], False), "bare"


def serve_raw_connection(context, sock, ports):
    try:
        tls = RawTls(context, sock)
        tls.handshake()
        block, _ = read_head(lambda: tls.recv(65536), b"")
        if block is None:
            return
        path = request_path(block) or "/"
        parts = path.split("/", 2)
        mode = parts[1] if len(parts) == 3 else ""
        if mode == "cut" and parts[2].isdigit():
            response, mode = cut_response(block, int(parts[2]))
        else:
            response = respond("/" + parts[2] if len(parts) == 3 else "/", ports)
        tls.send(response.data, pieces=(mode == "pieces"))
        if mode != "bare":
            tls.close_notify()
        # A bare close: the TCP connection ends with no close_notify before it.
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(2)
        while sock.recv(65536):
            pass
    except (OSError, ssl.SSLError, EOFError):
        pass
    finally:
        sock.close()


def serve_raw(context, listener, ports):
    while True:
        sock, _ = listener.accept()
        sock.settimeout(30)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve_raw_connection, args=(context, sock, ports),
                         daemon=True).start()


def listen(family=socket.AF_INET, address="127.0.0.1"):
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 0))
    listener.listen(64)
    return listener


def server_context(chain, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(chain, key)
    context.set_alpn_protocols(["http/1.1"])
    return context


def weak_context(chain, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # Before the certificate: the default level refuses to load a weak one.
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.load_cert_chain(chain, key)
    context.set_alpn_protocols(["http/1.1"])
    return context


def tls12_context(chain, key):
    context = server_context(chain, key)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    return context


def tls11_context(chain, key):
    context = server_context(chain, key)
    # OpenSSL 3 refuses TLS 1.1 at its default security level.
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.minimum_version = ssl.TLSVersion.TLSv1_1
    context.maximum_version = ssl.TLSVersion.TLSv1_1
    return context


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: tls_server.py <pki directory>")
    pki = sys.argv[1]

    def files(chain, key):
        return os.path.join(pki, chain + "-chain.pem"), os.path.join(pki, key + ".key")

    certificates = {
        "good": files("good", "good"),
        "expired": files("expired", "expired"),
        "other-name": files("other-name", "other-name"),
        "self-signed": files("self-signed", "self-signed"),
        "untrusted": files("untrusted", "untrusted"),
        "missing-intermediate": files("missing-intermediate", "good"),
    }
    ports = {}
    threads = []
    held = []
    for name, (chain, key) in certificates.items():
        listener = listen()
        ports[name] = listener.getsockname()[1]
        threads.append((serve_tls, (server_context(chain, key), listener, ports)))
    with open(os.path.join(pki, "servers.json")) as f:
        table = {name: paths for name, paths in json.load(f).items() if name not in certificates}
    for name, (chain, key) in table.items():
        listener = listen()
        ports[name] = listener.getsockname()[1]
        threads.append((serve_tls, (weak_context(chain, key), listener, ports)))
    try:
        listener6 = listen(socket.AF_INET6, "::1")
        ports["good6"] = listener6.getsockname()[1]
        threads.append((serve_tls, (server_context(*certificates["good"]), listener6, ports)))
    except OSError:
        pass  # no IPv6 on this host: the runner skips its case
    for name, serve, context in (("raw", serve_raw, server_context),
                                 ("tls12", serve_tls, tls12_context),
                                 ("tls11", serve_tls, tls11_context)):
        listener = listen()
        ports[name] = listener.getsockname()[1]
        threads.append((serve, (context(*certificates["good"]), listener, ports)))
    listener = listen()
    ports["silent"] = listener.getsockname()[1]
    threads.append((serve_silent, (listener, held)))
    listener = listen()
    ports["plain"] = listener.getsockname()[1]
    threads.append((serve_plain, (listener, ports)))

    for target, args in threads:
        threading.Thread(target=target, args=args, daemon=True).start()
    print(json.dumps(ports), flush=True)
    try:
        sys.stdin.read()  # until the runner closes our input, or ends us
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

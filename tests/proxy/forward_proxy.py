#!/usr/bin/env python3
"""A forward proxy for the proxy tests, on a port of its own on 127.0.0.1, in a thread of the
test's process. It writes down the request line of everything it is asked and, by its mode:

  forward   plain HTTP in absolute form is sent on to the origin in origin form (one request per
            connection, the response relayed until the origin closes); CONNECT opens a tunnel
            and relays both ways
  auth      407 Proxy Authentication Required to everything
  deny      403 Forbidden to a CONNECT; plain HTTP as `forward`
  chatty    a CONNECT's 200 comes with bytes after its head, as no proxy may send"""
import socket
import threading
from urllib.parse import urlsplit


def read_head(connection):
    held = b""
    while b"\r\n\r\n" not in held:
        data = connection.recv(65536)
        if not data:
            return None, b""
        held += data
    end = held.index(b"\r\n\r\n") + 4
    return held[:end], held[end:]


def relay(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        try:
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class ForwardProxy:
    def __init__(self, mode="forward"):
        self.mode = mode
        self.lines = []  # the request line of each request, as it came
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def take_lines(self):
        with self.lock:
            lines, self.lines = self.lines, []
        return lines

    def _accept(self):
        while True:
            connection, _ = self.listener.accept()
            connection.settimeout(30)
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection):
        try:
            head, rest = read_head(connection)
            if head is None:
                return
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            with self.lock:
                self.lines.append(line)
            method, target, _ = line.split(" ", 2)
            if self.mode == "auth":
                connection.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                   b"Proxy-Authenticate: Basic realm=\"test\"\r\n"
                                   b"Content-Length: 0\r\nConnection: close\r\n\r\n")
            elif method == "CONNECT":
                self._tunnel(connection, target, rest)
            else:
                self._forward(connection, head, target, rest)
        except (OSError, ValueError):
            pass
        finally:
            connection.close()

    def _tunnel(self, connection, target, rest):
        if self.mode == "deny":
            connection.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        host, _, port = target.rpartition(":")
        origin = socket.create_connection((host.strip("[]"), int(port)), timeout=30)
        answer = b"HTTP/1.1 200 Connection established\r\n\r\n"
        if self.mode == "chatty":
            answer += b"hello"
        connection.sendall(answer)
        if rest:
            origin.sendall(rest)
        back = threading.Thread(target=relay, args=(origin, connection), daemon=True)
        back.start()
        relay(connection, origin)
        back.join(30)
        origin.close()

    def _forward(self, connection, head, target, rest):
        url = urlsplit(target)
        if url.scheme != "http" or not url.hostname:
            connection.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return
        lines = head.split(b"\r\n")
        method = lines[0].split(b" ", 1)[0]
        path = (url.path or "/") + ("?" + url.query if url.query else "")
        headers = [h for h in lines[1:] if h and not h.lower().startswith(b"connection:")]
        request = b"\r\n".join([method + b" " + path.encode("latin-1") + b" HTTP/1.1"] +
                               headers + [b"Connection: close", b"", b""])
        origin = socket.create_connection((url.hostname, url.port or 80), timeout=30)
        origin.sendall(request + rest)
        relay(origin, connection)
        origin.close()

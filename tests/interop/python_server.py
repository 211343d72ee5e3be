"""Python's http.server for the interop suite: HTTP/1.0 responses for the files of the directory
given first, with Content-Length, and under /noclen/ without one, ended by closing. Prints its
port."""
import functools
import http.server
import shutil
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        if not self.path.startswith("/noclen/"):
            super().do_GET()
            return
        try:
            served = open(self.translate_path(self.path[len("/noclen"):]), "rb")
        except OSError:
            self.send_error(404)
            return
        with served:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            shutil.copyfileobj(served, self.wfile)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(
    ("127.0.0.1", 0), functools.partial(Handler, directory=sys.argv[1]))
print(server.server_address[1], flush=True)
server.serve_forever()

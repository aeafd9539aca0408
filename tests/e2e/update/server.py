#!/usr/bin/env python3
"""A small HTTPS file server for the self-update test.

usage: server.py ROOT CERT KEY PORT_FILE

Serves the files under ROOT on 127.0.0.1 (a free port, written to PORT_FILE).
Besides plain files it knows these path prefixes:
  /redirect/X  answers 302 with Location /X
  /hang/X      never answers (until the test ends it)
  /stall/X     sends the headers and a few bytes of a large body, then nothing more
  /drip/X      sends X one byte every half second
  /gzip/X      sends X gzip-compressed (Content-Encoding: gzip), asked or not
  /nolength/X  sends X without Content-Length, ending it by closing the connection
With "file" added to the prefix (/stallfile/, /dripfile/, /gzipfile/, ...) only
the release files are served that way, and version.json as a plain file.
"""
import gzip
import http.server
import os
import ssl
import sys
import time

ROOT, CERT, KEY, PORT_FILE = sys.argv[1:5]
MODES = ("redirect", "hang", "stall", "drip", "gzip", "nolength")


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=ROOT, **kwargs)

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        prefix, _, rest = self.path[1:].partition("/")
        mode = prefix.removesuffix("file")
        if mode not in MODES:
            mode = "plain"
        else:
            self.path = "/" + rest
            if prefix != mode and rest.endswith("version.json"):
                mode = "plain"
        getattr(self, "send_" + mode)()

    def send_plain(self):
        super().do_GET()

    def send_redirect(self):
        self.send_response(302)
        self.send_header("Location", self.path)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def send_hang(self):
        time.sleep(120)

    def send_stall(self):
        self.send_response(200)
        self.send_header("Content-Length", str(10 * 1024 * 1024))
        self.end_headers()
        self.wfile.write(b"\x7fELF")
        self.wfile.flush()
        time.sleep(120)

    def send_drip(self):
        body = self.file_body()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        for i in range(len(body)):
            self.wfile.write(body[i : i + 1])
            self.wfile.flush()
            time.sleep(0.5)

    def send_gzip(self):
        body = gzip.compress(self.file_body())
        self.send_response(200)
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_nolength(self):
        body = self.file_body()
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def file_body(self):
        with open(self.translate_path(self.path), "rb") as f:
            return f.read()


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # The program hangs up on answers it refuses (too large, too slow): expected.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            super().handle_error(request, client_address)


server = Server(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
